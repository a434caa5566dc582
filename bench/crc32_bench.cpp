// CRC-32 of the frame sizes the program checks (68 and 516 bytes) and of a
// larger buffer, the program's own paths side by side with zlib's crc32.
#include "protocol/crc32.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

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
        benchmark::DoNotOptimize(shfw::crc32_bytewise(bytes.data(), bytes.size()));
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
