// SHA-256 of bytes given piece by piece, so that a file is hashed as it is
// read instead of being held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace shfw {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Adds the next bytes.
    void update(std::span<const std::uint8_t> bytes);
    // The digest of every byte added, as 64 lower-case hex digits (as
    // sha256sum prints it). Once only: the object is spent afterwards.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace shfw
