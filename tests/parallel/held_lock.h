// A bridge lock held by another process for as long as the test needs it:
// the lock a second program on the bridge must find held.
#pragma once

#include <string>
#include <sys/types.h>

namespace shfw_test {

// Holds the lock of the bridge of `index` in the scenario, with this serial,
// placed by the device path the program lists for it (and the ordinal
// `ordinal`), from a process of its own started as the program is (in the
// test's folder, with the scenario the listing wrote there). taken() says
// whether it holds it; pid() is that process.
class HeldLock {
public:
    HeldLock(const std::string &serial, int index, const std::string &scenario,
             unsigned ordinal = 0);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    bool taken() const { return taken_; }
    pid_t pid() const { return pid_; }
    // What the holder said when it did not take the lock.
    const std::string &said() const { return said_; }

private:
    pid_t pid_ = -1;
    int input_ = -1; // the holder's standard input: closing it lets go
    bool taken_ = false;
    std::string said_;
};

} // namespace shfw_test
