// CRC-32 of the frame sizes the program checks (68 and 516 bytes) and of a
// larger buffer: the program's path (slicing by 16) side by side with the
// plain byte-wise table method it replaces and with zlib's crc32.
#include "protocol/crc32.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// The byte-wise table method: one table look-up a byte.
struct ByteTable {
    std::array<std::uint32_t, 256> entries{};
    ByteTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            }
            entries[i] = c;
        }
    }
};
const ByteTable byte_table;

std::uint32_t crc32_by_bytes(const std::uint8_t *data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ byte_table.entries[(crc ^ data[i]) & 0xFFu];
    }
    return ~crc;
}

// The seed is fixed and the arithmetic wraps at 32 bits, so a given size has the same bytes in
// each benchmark and run. The top byte is taken because the low bits of such a generator repeat
// quickly.
std::vector<std::uint8_t> buffer(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t state = 12345;
    for (auto &b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

void crc32_calc(benchmark::State &state) {
    const auto bytes = buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop a call whose result is unused.
        benchmark::DoNotOptimize(shfw::crc32_calc(bytes.data(), bytes.size()));
    }
    // Iterations times buffer size lets the library print a throughput, comparable across sizes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void crc32_bytewise(benchmark::State &state) {
    const auto bytes = buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_by_bytes(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void zlib_crc32(benchmark::State &state) {
    const auto bytes = buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // zlib takes the running checksum first; 0 starts a new one.
        benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

} // namespace

// The three lists of sizes must match for the results to stand side by side.
BENCHMARK(crc32_calc)->Arg(68)->Arg(516)->Arg(4096);
BENCHMARK(crc32_bytewise)->Arg(68)->Arg(516)->Arg(4096);
BENCHMARK(zlib_crc32)->Arg(68)->Arg(516)->Arg(4096);

BENCHMARK_MAIN();
