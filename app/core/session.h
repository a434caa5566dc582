// One session with one bridge: its lock taken, the bridge opened, the bus
// port opened on it, and all of it closed again on every path out (the
// destructor closes what open() took). The session owns the open bus of its
// bridge (bridge/bus.h): the handles, the bus chosen, how the chip select is
// prepared and where a failed transfer is reported all live in it, so two
// sessions are two bridges that share nothing.
#pragma once

#include "app/core/bridges.h"
#include "app/core/exit.h"
#include "bridge/bus.h"
#include "platform/lock.h"

#include <cstdint>
#include <string>

namespace shfw::core {

// How the bus port is opened.
struct BusSettings {
    bool spi = false;
    std::uint32_t i2c_clock_hz = 0;
    std::uint32_t spi_clock_hz = 0;

    std::uint32_t clock_hz() const { return spi ? spi_clock_hz : i2c_clock_hz; }
};

// "I2C" or "SPI".
const char *bus_label(bool spi);

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Takes the bridge's lock, opens it and opens the bus port. Exit::ok, or
    // exit 3 with message() saying what was tried and what to check (and
    // nothing left open).
    Exit open(const BridgeEntry &bridge, const BusSettings &bus);

    // Closes the bridge and releases the lock; nothing when none is open.
    void close();

    // The bridge's bus: its handles once open() has succeeded, none before
    // or after. Whoever talks to the hub installs its reporter and chip
    // select preparation here (HubLink); the session keeps them across an
    // open and a close.
    Bus &bus() { return bus_; }

    const std::string &message() const { return message_; }
    // The bridge's firmware version text.
    const std::string &version() const { return version_; }
    // Whether the bridge sets the bus clock it was asked for. A bridge whose
    // version text says that the adapter sets the I2C clock (the Linux
    // bridge over i2c-dev) does not set it on I2C.
    bool sets_clock() const { return sets_clock_; }

private:
    Exit fail(const std::string &message);

    BridgeLock lock_;
    Bus bus_;
    bool open_ = false;
    bool sets_clock_ = true;
    std::string message_;
    std::string version_;
};

} // namespace shfw::core
