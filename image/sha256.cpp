// SHA-256 of a file's content, from the platform's cryptographic library:
// OpenSSL's libcrypto, or on Windows the system's CNG (BCrypt).
#include "image/image_file.h"

#ifdef _WIN32
// clang-format off
#  include <windows.h>
#  include <bcrypt.h>
// clang-format on
#else
#  include <openssl/evp.h>
#endif

#include <array>
#include <cstdlib>

namespace shfw {

namespace {

using Digest = std::array<unsigned char, 32>;

#ifdef _WIN32
// BCrypt takes ULONG sizes: the content goes in in pieces that fit one.
bool digest_of(std::span<const std::uint8_t> bytes, Digest &digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1u << 30);
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done),
                                           static_cast<ULONG>(piece), 0));
        done += piece;
    }
    ok = ok && BCRYPT_SUCCESS(
                   BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}
#else
bool digest_of(std::span<const std::uint8_t> bytes, Digest &digest) {
    unsigned int size = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) ==
               1 &&
           size == digest.size();
}
#endif

} // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    if (!digest_of(bytes, digest)) {
        // Only a broken installation of the library fails here.
        std::abort();
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const unsigned char b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

} // namespace shfw
