// Shared fixture of the simulator's tests: a scenario installed in-process,
// the bridge opened with both ports, and helpers that speak the loader's
// frames on either bus.
#ifndef SHFW_TESTS_SIM_SIM_TEST_SUPPORT_H
#define SHFW_TESTS_SIM_SIM_TEST_SUPPORT_H

#include "bridge/vortan.h"
#include "sim/crc32.h"
#include "sim/vortan_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

enum class Bus { i2c, spi };

inline const char *bus_name(Bus bus) {
    return bus == Bus::i2c ? "I2C" : "SPI";
}

inline std::uint32_t le32(const Bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

inline void put32(Bytes &b, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Command header: code, 0, number (little-endian).
inline Bytes header(std::uint8_t code, std::uint16_t number) {
    return {code, 0x00, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8)};
}

// A data frame as the tool sends it: header, data, CRC-32 of both.
inline Bytes data_frame(std::uint8_t code, std::uint16_t number, const Bytes &data) {
    // Built in one reserved buffer: growing the 4-byte header in place trips a
    // false array-bounds warning of g++ 12 at -O2.
    const Bytes head = header(code, number);
    Bytes frame;
    frame.reserve(head.size() + data.size() + 4);
    frame.insert(frame.end(), head.begin(), head.end());
    frame.insert(frame.end(), data.begin(), data.end());
    put32(frame, vortan_sim::crc32(frame));
    return frame;
}

// Data that differs from byte to byte and from unit to unit.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return out;
}

// The 8-byte write reply the loader should give.
inline Bytes write_reply(std::uint8_t code, std::uint16_t number, std::uint32_t result) {
    Bytes out;
    put32(out, code | static_cast<std::uint32_t>(number) << 16);
    put32(out, result);
    return out;
}

inline Bytes read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path &path) {
    const Bytes b = read_file(path);
    return {b.begin(), b.end()};
}

inline void write_file(const std::filesystem::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path &path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A 16-bit text of the library, up to its terminating 0.
inline std::u16string wide(const VORTAN_WCHAR *text) {
    std::u16string out;
    for (; *text != 0; ++text) {
        out.push_back(static_cast<char16_t>(*text));
    }
    return out;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        vortan_sim::pace_real_time(false);
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char &c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        // Named after the test alone, so that a death test's child process,
        // which runs the set-up again, finds the same folder.
        dir_ = std::filesystem::temp_directory_path() / ("vortan-sim-test-" + name);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        std::filesystem::create_directories(dir_);
    }

    void TearDown() override {
        // Leave no trace or stats file open behind the next test.
        (void)vortan_sim::reset("");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path &dir() const { return dir_; }

    // Installs the scenario (relative paths against the test's folder) and
    // opens the first Dravex bridge with both ports.
    void start(std::string_view scenario = "") {
        ASSERT_EQ(vortan_sim::reset(scenario, dir_), "");
        ASSERT_EQ(QELVORTAN_GetNumPorts(0x1209, 0x0001), 1);
        dev_ = QELVORTAN_Open(0);
        ASSERT_NE(dev_, nullptr);
        const I2cPortConfig i2c_config{100000, 0};
        i2c_ = I2C_Open(dev_, &i2c_config, 0);
        ASSERT_NE(i2c_, nullptr);
        const SpiPortConfig spi_config{1000000, 0};
        spi_ = SPI_Open(dev_, &spi_config, 0);
        ASSERT_NE(spi_, nullptr);
    }

    // Writes bytes to the hub: an I2C write, or an SPI transfer (whose
    // clocked-in bytes are returned in `clocked_in` when given).
    std::int32_t send(Bus bus, const Bytes &bytes, Bytes *clocked_in = nullptr) {
        if (bus == Bus::i2c) {
            I2cXferParam x{
                static_cast<std::uint16_t>(bytes.size()), 0, 0, 0x18, bytes.data(), nullptr};
            return I2C_FastXfer(i2c_, &x);
        }
        Bytes rx(bytes.size(), 0xEE);
        SpiXferParam x{static_cast<std::uint16_t>(bytes.size()), 0, 0x14, bytes.data(), rx.data()};
        const std::int32_t result = SPI_Transfer(spi_, &x);
        if (clocked_in != nullptr) {
            *clocked_in = rx;
        }
        return result;
    }

    // Reads n bytes of the hub's reply: an I2C read, or an SPI transfer of
    // filler bytes.
    Bytes read(Bus bus, std::size_t n, std::int32_t *result = nullptr) {
        Bytes rx(n, 0xEE);
        std::int32_t r = 0;
        if (bus == Bus::i2c) {
            I2cXferParam x{0, static_cast<std::uint16_t>(n), 0, 0x18, nullptr, rx.data()};
            r = I2C_FastXfer(i2c_, &x);
        } else {
            const Bytes filler(n, 0x00);
            SpiXferParam x{static_cast<std::uint16_t>(n), 0, 0x14, filler.data(), rx.data()};
            r = SPI_Transfer(spi_, &x);
        }
        if (result != nullptr) {
            *result = r;
        }
        return rx;
    }

    // A command and the read of its reply.
    Bytes exchange(Bus bus, const Bytes &command, std::size_t reply_size) {
        EXPECT_EQ(send(bus, command), static_cast<std::int32_t>(command.size()));
        return read(bus, reply_size);
    }

    std::uint32_t port() {
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(GPIO_ReadPort(dev_, 0, &value), VORTAN_OK);
        return value;
    }

    bool irq_low() { return (port() & 0x40U) == 0; }

    std::u16string error_text(VORTAN_HANDLE h) { return wide(QELVORTAN_Error(h)); }

    VORTAN_HANDLE dev_ = nullptr;
    VORTAN_HANDLE i2c_ = nullptr;
    VORTAN_HANDLE spi_ = nullptr;

private:
    std::filesystem::path dir_;
};

// The same fixture run once per bus.
class SimBusTest : public SimTest, public ::testing::WithParamInterface<Bus> {
protected:
    Bus bus() const { return GetParam(); }
};

inline std::string bus_param_name(const ::testing::TestParamInfo<Bus> &info) {
    return bus_name(info.param);
}

} // namespace simtest

#endif
