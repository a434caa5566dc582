// Fuzzes the whole typed dialogue of shfw against the simulated hub: the
// first input byte picks one of a few hub scenarios, the rest is what the
// user types. Runs in a scratch folder of its own with two image files in it;
// every '/' and '.' typed is turned into '_', so that the file names the
// input makes up stay inside that folder.
#include "app/menu/bus.h"
#include "app/menu/startup.h"
#include "sim/vortan_sim.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::array<const char *, 8> scenarios = {
    "",
    "hub_bus = spi\n",
    "irq = never\n",
    "irq = low\nrefuse = 17 3\n",
    "fail = 2 -32\nfail = 5 -1\nfail = 7 0\ncorrupt_at = 3\n",
    "corrupt = 16\ncorrupt = 50\nirq_never_after = 40\n",
    "dravex = 0\ntolmer = 1\ndevice_info = no\n",
    "hub_bus = i2c\nfail = 1 -6\n",
};

std::filesystem::path folder;

std::int64_t fake_now = 0;
std::int64_t fake_clock() {
    return ++fake_now;
}

void write(const std::filesystem::path &path, std::size_t size) {
    std::ofstream file(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) {
        file.put(static_cast<char>(i * 31 + 7));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    folder =
        std::filesystem::temp_directory_path() / ("shfw-dialogue-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The scenarios are set up in that folder, which gives the simulated
    // bridge a device path and so a lock of its own, away from other runs.
    std::filesystem::current_path(folder);
    write(folder / "a", 1500);
    write(folder / "b", 112 * 512);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > 4096) {
        return -1;
    }
    if (!vortan_sim::reset(scenarios[data[0] % scenarios.size()], folder).empty()) {
        std::abort();
    }
    std::vector<char> typed(data + 1, data + size);
    for (char &c : typed) {
        if (c == '/' || c == '.') {
            c = '_';
        }
    }
    std::FILE *in =
        typed.empty() ? std::fopen("/dev/null", "rb") : fmemopen(typed.data(), typed.size(), "rb");
    std::FILE *out = std::fopen("/dev/null", "wb");
    shfw::sh_clock = fake_clock;
    const int code = shfw::shfw_main(in, out);
    std::fclose(in);
    std::fclose(out);
    if (code != 0 && code != 1) {
        std::abort();
    }
    // Keep the folder to the two images: drop whatever the input created.
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "a" && name != "b") {
            std::filesystem::remove_all(entry.path());
        }
    }
    return 0;
}
