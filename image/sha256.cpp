// SHA-256 of image files: Nettle's (a small library with no start-up cost
// of its own), or on Windows the system's CNG (BCrypt).
#include "image/sha256.h"

#include "image/image_file.h"

#ifdef _WIN32
// clang-format off
#  include <windows.h>
#  include <bcrypt.h>
// clang-format on
#else
#  include <nettle/sha2.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>

namespace shfw {

namespace {

using Digest = std::array<unsigned char, 32>;

std::string hex_of(const Digest &digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const unsigned char b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

} // namespace

#ifdef _WIN32
namespace {

// Only a broken installation of the system's library fails.
void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    require(BCRYPT_SUCCESS(
        BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)));
    require(BCRYPT_SUCCESS(
        BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // BCrypt takes ULONG sizes: the bytes go in in pieces that fit one.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1u << 30);
        require(BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data() + done),
                                              static_cast<ULONG>(piece), 0)));
        done += piece;
    }
}

std::string Sha256::hex_digest() {
    Digest digest{};
    require(BCRYPT_SUCCESS(
        BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0)));
    return hex_of(digest);
}
#else
struct Sha256::State {
    sha256_ctx context{};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    sha256_init(&state_->context);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    sha256_update(&state_->context, bytes.size(), bytes.data());
}

std::string Sha256::hex_digest() {
    Digest digest{};
    sha256_digest(&state_->context, digest.size(), digest.data());
    return hex_of(digest);
}
#endif

Sha256::~Sha256() = default;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex_digest();
}

} // namespace shfw
