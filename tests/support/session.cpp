#include "tests/support/session.h"

#include "app/menu/bus.h"
#include "app/menu/startup.h"
#include "platform/clock.h"
#include "sim/vortan_sim.h"
#include "tests/support/console_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace shfw_test {

namespace {

// Carries on from one session to the next, unlike reads, so the clock never goes back.
std::int64_t fast_now = 0;
int reads = 0;

std::int64_t fast_clock() {
    ++reads;
    return ++fast_now;
}

} // namespace

Session run_session(std::string_view scenario, std::string_view typed) {
    Session session;
    const std::string fault = vortan_sim::reset(scenario, scratch_dir());
    EXPECT_EQ(fault, "") << "scenario refused";
    std::FILE *in = input_file(typed);
    std::FILE *out = std::tmpfile();
    reads = 0;
    // The scenario's folder, the test's own, gives the simulated bridge a
    // device path and so a lock of its own, away from tests running at once.
    shfw::sh_clock = fast_clock;
    session.exit_code = shfw::shfw_main(in, out);
    shfw::sh_clock = shfw::platform_seconds;
    session.clock_reads = reads;
    session.out = read_all(out);
    std::fclose(in);
    std::fclose(out);
    session.trace = vortan_sim::trace_text();
    session.flash = vortan_sim::flash_image();
    return session;
}

} // namespace shfw_test
