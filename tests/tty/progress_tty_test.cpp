// The progress line of the image update and the read-back as a person at a
// terminal sees it. The built shfw runs in a tmux pane against a simulated
// bridge made slow enough to watch; the pane is read while the transfer runs
// and once the program has ended. The screen it leaves must be exactly the
// dialogue: the text the same run writes when its output goes to a file,
// shown the way a terminal shows it.
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string program = shfw_test::program_under_test();
const std::string tmux_program = SHFW_TTY_TMUX;

// How long a run may take before the test gives up on it; the slowest case
// takes about 2.5 s.
constexpr auto run_limit = 30s;
// How long the pane may lag behind the program's exit.
constexpr auto settle_limit = 5s;
constexpr auto poll_interval = 20ms;

std::string sh_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

using shfw_test::read_text;
using shfw_test::write_text;

// An image of `blocks` blocks of a fixed pattern.
void write_image(const fs::path &path, std::size_t blocks) {
    const std::vector<std::uint8_t> bytes = shfw_test::pattern(blocks * 512, 7);
    write_text(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

void drop_trailing_blanks(std::string &line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
}

void drop_trailing_empty_lines(std::vector<std::string> &lines) {
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
}

// The screen a terminal shows for text written to it: a line feed starts a
// new line at the left edge (the terminal driver adds the carriage return), a
// carriage return goes back to the left edge, and what follows overwrites
// what is there. Lines are kept whole, as capture-pane -J joins wrapped rows,
// without trailing blanks and without empty lines at the end.
std::vector<std::string> screen_of(std::string_view text) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : text) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            std::string &line = lines.back();
            if (column >= line.size()) {
                line.resize(column, ' ');
                line += c;
            } else {
                line[column] = c;
            }
            ++column;
        }
    }
    for (std::string &line : lines) {
        drop_trailing_blanks(line);
    }
    drop_trailing_empty_lines(lines);
    return lines;
}

std::vector<std::string> lines_of(const std::string &capture) {
    std::vector<std::string> lines;
    std::istringstream in(capture);
    for (std::string line; std::getline(in, line);) {
        drop_trailing_blanks(line);
        lines.push_back(line);
    }
    drop_trailing_empty_lines(lines);
    return lines;
}

std::string shown(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &line : lines) {
        out += shfw_test::escaped(line) + "\n";
    }
    return out;
}

// The test's scratch folder, where both runs of the program work, and a
// short folder of this process's own for the tmux sockets.
class TtyTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = shfw_test::scratch_dir();
        sockets_ = fs::temp_directory_path() / ("shfw-tty-" + std::to_string(getpid()));
        fs::create_directories(sockets_);
    }

    void TearDown() override { fs::remove_all(sockets_); }

    fs::path dir_;
    fs::path sockets_;
};

// A detached tmux session on a server of its own, running one shell command
// in a pane of the given size; the server ends with the object. Its socket
// lies in `folder`, so that it goes with the test's scratch files (a socket
// path must stay short: a folder of the test's own name could be too long).
class Pane {
public:
    Pane(const fs::path &folder, int width, int height, const std::string &command) {
        static std::atomic<int> count{0};
        socket_ = (folder / ("tmux-" + std::to_string(count++))).string();
        // The pane's command waits after the program so that its screen can
        // still be read once the program has ended.
        started_ =
            tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
                 " -s run " + sh_quoted(command + "; exec sleep 120")) == 0;
    }

    ~Pane() { tmux("kill-server"); }

    Pane(const Pane &) = delete;
    Pane &operator=(const Pane &) = delete;

    bool started() const { return started_; }

    // The whole pane, its scrolled-off history included, wrapped rows joined.
    std::vector<std::string> screen() const {
        return lines_of(shfw_test::run_shell(base() + " capture-pane -p -J -S - -t run").out);
    }

    // The pane as the terminal draws it, colours as escape sequences.
    std::string drawn() const {
        return shfw_test::run_shell(base() + " capture-pane -p -e -J -S - -t run").out;
    }

    // Types text and Enter, as a person at the keyboard.
    void type(const std::string &text) const {
        tmux("send-keys -t run -l " + sh_quoted(text));
        tmux("send-keys -t run Enter");
    }

private:
    std::string base() const {
        return "env -u TMUX " + sh_quoted(tmux_program) + " -S " + sh_quoted(socket_) +
               " -f /dev/null";
    }

    int tmux(const std::string &arguments) const {
        return std::system((base() + " " + arguments + " >/dev/null 2>&1").c_str());
    }

    std::string socket_;
    bool started_ = false;
};

// The shell command a pane runs: shfw in `dir` with the pane's scenario,
// then its exit code written to rc.txt.
std::string pane_command(const fs::path &dir, const std::string &redirections) {
    return "cd " + sh_quoted(dir.string()) + " && VORTAN_SIM=pane_scenario.txt " +
           sh_quoted(program) + redirections + "; echo $? > rc.txt";
}

// What a progress line says.
struct Progress {
    std::size_t done = 0;
    std::size_t total = 0;
    bool has_bytes = false;
    std::size_t bytes = 0;
};

bool parse_progress(const std::string &line, Progress *p) {
    static const std::regex form(R"(\[(?:write|read) (\d+)/(\d+) blocks(?:, (\d+) bytes)?)");
    std::smatch m;
    if (!std::regex_search(line, m, form)) {
        return false;
    }
    p->done = std::stoul(m[1].str());
    p->total = std::stoul(m[2].str());
    p->has_bytes = m[3].matched;
    p->bytes = p->has_bytes ? std::stoul(m[3].str()) : 0;
    return true;
}

// What the pane showed: the progress lines seen while the program ran (the
// last line of the pane whenever it held one), and its screen once it ended.
struct Watched {
    bool ended = false;
    int exit_code = -1;
    std::vector<std::string> progress_lines;
    std::vector<std::string> screen;
};

// Reads the pane until the program has ended and the screen equals
// `expected`, or the time limits run out.
Watched watch(const Pane &pane, const fs::path &dir, const std::vector<std::string> &expected) {
    Watched w;
    const fs::path rc = dir / "rc.txt";
    const auto run_deadline = Clock::now() + run_limit;
    while (Clock::now() < run_deadline && !fs::exists(rc)) {
        const std::vector<std::string> screen = pane.screen();
        Progress p;
        if (!screen.empty() && parse_progress(screen.back(), &p)) {
            w.progress_lines.push_back(screen.back());
        }
        std::this_thread::sleep_for(poll_interval);
    }
    if (!fs::exists(rc)) {
        w.screen = pane.screen();
        return w;
    }
    w.ended = true;
    // The exit code file may exist a moment before its text is written.
    const auto settle_deadline = Clock::now() + settle_limit;
    std::string code = read_text(rc);
    while (code.find('\n') == std::string::npos && Clock::now() < settle_deadline) {
        std::this_thread::sleep_for(poll_interval);
        code = read_text(rc);
    }
    w.exit_code = code.empty() ? -1 : std::atoi(code.c_str());
    // The pane shows the program's last output a moment after it ended.
    w.screen = pane.screen();
    while (w.screen != expected && Clock::now() < settle_deadline) {
        std::this_thread::sleep_for(poll_interval);
        w.screen = pane.screen();
    }
    return w;
}

// ---- Scripted input: the pane shows output only ------------------------------

struct TtyCase {
    const char *name;
    std::string scenario;     // faults, if any; the pane's run adds request_us
    unsigned request_us;      // time of each USB request in the pane's run
    std::size_t image_blocks; // size of image.bin in 512-byte blocks
    std::string typed;
    int width;
    int height;
    std::string progress_form; // every progress line seen matches this whole
    bool fits_row;             // the progress line shares its row with a prompt only
    std::size_t redraws;       // distinct counts of blocks done, above 0, seen at least
    bool stderr_to_file;       // standard error goes to stderr.txt, not to the pane
};

void PrintTo(const TtyCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string update_typed = "0\n1\nimage.bin\nq\n";
const std::string write_form =
    R"(Input file name: \[write (\d+)/112 blocks(, (\d+) bytes, \d+\.\d KiB/s, \d+ s left)?\])";
const std::string crc_text = "CRC error: Received:0x[0-9a-f]{8} expected:0x[0-9a-f]{8}";

// Scenario lines that give `count` blocks from `first` on a wrong CRC.
std::string corrupt_blocks(int first, int count) {
    std::string lines;
    for (int block = first; block < first + count; ++block) {
        lines += "corrupt = " + std::to_string(block) + "\n";
    }
    return lines;
}

class ScriptedTty : public TtyTest, public testing::WithParamInterface<TtyCase> {};

TEST_P(ScriptedTty, ShowsProgressWhileRunningAndLeavesExactlyTheDialogue) {
    const TtyCase &c = GetParam();
    if (c.image_blocks > 0) {
        write_image(dir_ / "image.bin", c.image_blocks);
    }

    // The dialogue: the same input and faults with output to files, at full
    // speed. Standard error, not a terminal, gets nothing. The scenario is a
    // file as the pane's is, even when it sets nothing (without one the
    // default hub would say where it keeps its flash).
    const shfw_test::ProgramRun file = shfw_test::run_program(c.scenario + "\n", c.typed);
    EXPECT_EQ(file.err, "");
    ASSERT_NE(file.out, "");
    EXPECT_EQ(file.out.find('\033'), std::string::npos) << "escape in the dialogue";
    const std::vector<std::string> expected = screen_of(file.out);

    write_text(dir_ / "pane_scenario.txt",
               c.scenario + "\nrequest_us = " + std::to_string(c.request_us) + "\n");
    write_text(dir_ / "pane_stdin.txt", c.typed);
    const Pane pane(sockets_, c.width, c.height,
                    pane_command(dir_, c.stderr_to_file ? " < pane_stdin.txt 2> stderr.txt"
                                                        : " < pane_stdin.txt"));
    ASSERT_TRUE(pane.started());
    const Watched w = watch(pane, dir_, expected);

    ASSERT_TRUE(w.ended) << "still running; the pane shows:\n" << shown(w.screen);
    EXPECT_EQ(w.exit_code, file.exit_code);
    EXPECT_EQ(w.screen, expected) << "pane:\n"
                                  << shown(w.screen) << "dialogue:\n"
                                  << shown(expected);

    if (c.stderr_to_file) {
        EXPECT_EQ(read_text(dir_ / "stderr.txt"), "");
        EXPECT_TRUE(w.progress_lines.empty()) << shown(w.progress_lines);
        return;
    }
    ASSERT_FALSE(w.progress_lines.empty()) << "no progress line was seen";
    const std::regex form(c.progress_form);
    std::set<std::size_t> counts;
    std::size_t last_done = 0;
    for (const std::string &line : w.progress_lines) {
        EXPECT_TRUE(std::regex_match(line, form)) << shfw_test::escaped(line);
        if (c.fits_row) {
            EXPECT_LE(line.size(), static_cast<std::size_t>(c.width)) << line;
        }
        Progress p;
        ASSERT_TRUE(parse_progress(line, &p));
        EXPECT_GE(p.done, last_done) << line;
        EXPECT_LE(p.done, p.total) << line;
        if (p.has_bytes) {
            EXPECT_EQ(p.bytes, p.done * 512) << line;
        }
        last_done = p.done;
        if (p.done > 0) {
            counts.insert(p.done);
        }
    }
    EXPECT_GE(counts.size(), c.redraws) << "progress lines seen:\n" << shown(w.progress_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ScriptedTty,
    testing::Values(
        // 112 frames of one request each: about 2.3 s.
        TtyCase{"update_i2c", "", 20000, 112, update_typed, 200, 60, write_form, true, 2, false},
        // Seven requests a block on SPI (two transfers, the IRQ line sampled):
        // about 2 s.
        TtyCase{
            "read_back_spi", "", 5000, 0, "1\n2\n1\nreadfw.bin\nq\n", 200, 60,
            R"(Input target file name: \[read (\d+)/56 blocks(, (\d+) bytes, \d+\.\d KiB/s, \d+ s left)?\])",
            true, 2, false},
        // The third frame is refused; the complaint replaces the line.
        TtyCase{"refused_write", "refuse = 18 7", 150000, 112, update_typed, 200, 60, write_form,
                true, 1, false},
        // The fifth transfer fails; the bus's error line replaces the line.
        TtyCase{"failed_transfer", "fail = 5 -6", 100000, 112, update_typed, 200, 60, write_form,
                true, 1, false},
        // The first 15 blocks' CRCs are wrong: their complaints run on in one
        // line over four rows of a pane already scrolling, and the progress
        // line of the other 41 blocks is drawn after them at column 159,
        // where it does not fit.
        TtyCase{"crc_errors_at_the_bottom", corrupt_blocks(16, 15), 20000, 0,
                "0\n2\n1\nreadfw.bin\nq\n", 200, 30,
                "Input target file name: (" + crc_text + ")*\\[read \\d+/56 blocks.*", false, 2,
                false},
        // The prompt and two CRC complaints (24 + 2 x 50 characters, after
        // 14 good blocks with the line shown) fill two rows of 62 exactly: the cursor waits to wrap
        // at the margin when the progress line is due, and the row's last character must survive
        // (the line then waits for output that moves the cursor on).
        TtyCase{"row_filled_to_the_margin", corrupt_blocks(30, 2), 20000, 0,
                "0\n2\n1\nreadfw.bin\nq\n", 62, 30,
                "(Input target file name: )?(" + crc_text + ")*\\[read \\d+/56 blocks.*", false, 0,
                false},
        // A pane narrower than prompt and progress line together.
        TtyCase{"narrow_pane", "", 20000, 40, update_typed, 60, 24,
                R"(Input file name: \[write \d+/40 blocks.*)", true, 2, false},
        // Standard output on the terminal, standard error to a file: an update
        // then a read-back, and nothing at all in the file.
        TtyCase{"stderr_to_a_file", "", 5000, 112, "0\n1\nimage.bin\n2\n1\nreadfw.bin\nq\n", 200,
                60, "", true, 0, true}),
    [](const testing::TestParamInfo<TtyCase> &run) { return std::string(run.param.name); });

// ---- Typed at the keyboard: the pane shows the echo too ----------------------

// The dialogue with each typed line shown where the terminal echoes it: right
// after the text that the program printed before waiting for it.
std::string with_echo(std::string dialogue,
                      const std::vector<std::pair<std::string, std::string>> &steps) {
    std::size_t at = 0;
    for (const auto &[after, typed] : steps) {
        const std::size_t found = dialogue.find(after, at);
        if (found == std::string::npos) {
            return "(no '" + after + "' in the dialogue)";
        }
        at = found + after.size();
        dialogue.insert(at, typed + "\n");
        at += typed.size() + 1;
    }
    return dialogue;
}

// Whether the pane's last line shows `text` (compared without trailing blanks).
bool shows_at_end(const Pane &pane, std::string text) {
    drop_trailing_blanks(text);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
        drop_trailing_blanks(text);
    }
    const std::vector<std::string> screen = pane.screen();
    return !screen.empty() && screen.back().size() >= text.size() &&
           screen.back().compare(screen.back().size() - text.size(), text.size(), text) == 0;
}

TEST_F(TtyTest, TypedUpdateDrawsOnTheLineAfterTheEchoAndLeavesTheDialogue) {
    write_image(dir_ / "image.bin", 40);
    // What the program prints before it waits for each line, and the line.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"Press 0 - I2C, 1 - SPI\n", "0"},
        {"? - Show help menu\r\n", "1"},
        {"Input file name: ", "image.bin"},
        {"done!\r\n", "q"},
    };
    std::string typed;
    for (const auto &step : steps) {
        typed += step.second + "\n";
    }
    const shfw_test::ProgramRun file = shfw_test::run_program("\n", typed);
    EXPECT_EQ(file.err, "");
    const std::vector<std::string> expected = screen_of(with_echo(file.out, steps));

    write_text(dir_ / "pane_scenario.txt", "request_us = 20000\n");
    const Pane pane(sockets_, 200, 60, pane_command(dir_, ""));
    ASSERT_TRUE(pane.started());
    const fs::path rc = dir_ / "rc.txt";
    std::vector<std::string> progress_lines;
    for (const auto &[after, line] : steps) {
        const auto deadline = Clock::now() + run_limit;
        while (!shows_at_end(pane, after) && !fs::exists(rc) && Clock::now() < deadline) {
            // While the update runs, its line stands alone on the row below
            // the typed file name.
            const std::vector<std::string> screen = pane.screen();
            Progress p;
            if (!screen.empty() && parse_progress(screen.back(), &p)) {
                progress_lines.push_back(screen.back());
            }
            std::this_thread::sleep_for(poll_interval);
        }
        ASSERT_TRUE(shows_at_end(pane, after))
            << "waiting for '" << shfw_test::escaped(after) << "'; the pane shows:\n"
            << shown(pane.screen());
        pane.type(line);
    }
    const Watched w = watch(pane, dir_, expected);
    ASSERT_TRUE(w.ended) << shown(w.screen);
    EXPECT_EQ(w.exit_code, 0);
    EXPECT_EQ(w.screen, expected) << "pane:\n"
                                  << shown(w.screen) << "dialogue:\n"
                                  << shown(expected);
    ASSERT_FALSE(progress_lines.empty());
    const std::regex alone(
        R"(\[write (\d+)/40 blocks(, (\d+) bytes, \d+\.\d KiB/s, \d+ s left)?\])");
    for (const std::string &line : progress_lines) {
        EXPECT_TRUE(std::regex_match(line, alone)) << shfw_test::escaped(line);
    }
}

// The station's board on a terminal: a header and a row a slot, drawn
// again in place as the units are programmed, PASS in colour but with
// NO_COLOR; the last screen shows every slot's outcome and the summary.
TEST_F(TtyTest, TheStationBoardHasARowASlot) {
    write_image(dir_ / "fw.bin", 8);
    write_text(dir_ / "pane_scenario.txt", "dravex = 2\nplug = plug.txt\nbus_timing = yes\n");
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "NO_COLOR");
        fs::remove(dir_ / "rc.txt");
        write_text(dir_ / "plug.txt", "0 unit-a.bin\n1 unit-b.bin\n");
        fs::remove(dir_ / "unit-a.bin");
        fs::remove(dir_ / "unit-b.bin");
        const Pane pane(sockets_, 120, 30,
                        (colour ? std::string() : std::string("export NO_COLOR=1; ")) +
                            pane_command(dir_, " station fw.bin --units 2 --no-report"));
        ASSERT_TRUE(pane.started());
        std::set<std::string> states;
        const auto deadline = Clock::now() + run_limit;
        while (!fs::exists(dir_ / "rc.txt") && Clock::now() < deadline) {
            for (const std::string &line : pane.screen()) {
                if (line.rfind("SIM0000", 0) == 0) {
                    std::istringstream words(line.substr(16));
                    std::string state;
                    words >> state;
                    states.insert(state);
                }
            }
            std::this_thread::sleep_for(poll_interval);
        }
        ASSERT_TRUE(fs::exists(dir_ / "rc.txt")) << shown(pane.screen());
        std::this_thread::sleep_for(200ms);
        const std::vector<std::string> screen = pane.screen();
        EXPECT_TRUE(states.count("programming") == 1) << shown(screen);
        const std::regex header(
            R"(station: 2 slots, 2 units: 2 passed, 0 failed, yield 100\.0%.*)");
        const std::regex row(R"(SIM0000[12] #[01] +PASS +unit [12] in .*)");
        std::size_t headers = 0;
        std::size_t rows = 0;
        for (const std::string &line : screen) {
            headers += std::regex_match(line, header) ? 1U : 0U;
            rows += std::regex_match(line, row) ? 1U : 0U;
        }
        // Drawn in place: one header and a row a slot stand on the screen.
        EXPECT_EQ(headers, 1U) << shown(screen);
        EXPECT_EQ(rows, 2U) << shown(screen);
        const std::string drawn = pane.drawn();
        EXPECT_EQ(drawn.find("\x1b[32mPASS") != std::string::npos, colour)
            << shfw_test::escaped(drawn);
    }
}

// On an 80-column terminal: every row is cut to the width (a long reason
// does not wrap), the board is drawn in place (one header, in the history
// too), and each slot keeps its verdict with its unit's number after the
// unit stops answering: a unit booted into its application still shows
// PASS, one that failed FAIL.
TEST_F(TtyTest, TheStationBoardFitsItsTerminalAndKeepsTheVerdict) {
    write_image(dir_ / "fw.bin", 8);
    write_text(dir_ / "pane_scenario.txt",
               "dravex = 2\nplug = plug.txt\nbus_timing = yes\nrefuse@1 = 18 5\n");
    write_text(dir_ / "plug.txt", "0 unit-a.bin\n1 unit-b.bin\n");
    const Pane pane(sockets_, 80, 12,
                    pane_command(dir_, " --retries 0 station fw.bin --after boot --no-report"));
    ASSERT_TRUE(pane.started());
    const std::regex pass(R"(SIM00001 #0 +PASS +unit \d+ in .*)");
    const std::regex fail(R"(SIM00002 #1 +FAIL +unit \d+: the loader refused block 18 .*)");
    const auto verdicts = [&] {
        std::size_t found = 0;
        for (const std::string &line : pane.screen()) {
            found += std::regex_match(line, pass) || std::regex_match(line, fail) ? 1U : 0U;
        }
        return found;
    };
    const auto deadline = Clock::now() + run_limit;
    while (verdicts() < 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(poll_interval);
    }
    ASSERT_EQ(verdicts(), 2U) << shown(pane.screen());
    // The booted unit no longer answers its loader, and the failed one has
    // stopped being probed as placed: both verdicts stay in view.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(verdicts(), 2U) << shown(pane.screen());
    // A row that wrapped is one line here (rows joined again): none is
    // longer than the terminal is wide.
    std::size_t headers = 0;
    for (const std::string &line : pane.screen()) {
        EXPECT_LE(line.size(), 80U) << line;
        headers += line.rfind("station: ", 0) == 0 ? 1U : 0U;
    }
    EXPECT_EQ(headers, 1U) << shown(pane.screen());
}

// A command's final line on a terminal: green for a success, red for a
// failure, neither with NO_COLOR.
TEST_F(TtyTest, TheFinalLineIsInColourOnlyWithoutNoColor) {
    write_image(dir_ / "fw.bin", 8);
    struct ColourCase {
        const char *name;
        const char *scenario;
        bool no_colour;
        const char *colour; // the escape expected, or null for none
        int exit_code;
    };
    const std::vector<ColourCase> cases{
        {"success", "", false, "\x1b[32m", 0},
        {"failure", "fail = 3 -6\n", false, "\x1b[31m", 1},
        {"NO_COLOR", "fail = 3 -6\n", true, nullptr, 1},
    };
    for (const ColourCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "rc.txt");
        write_text(dir_ / "pane_scenario.txt", c.scenario);
        const Pane pane(sockets_, 160, 30,
                        (c.no_colour ? std::string("export NO_COLOR=1; ") : std::string()) +
                            pane_command(dir_, " --retries 0 write fw.bin"));
        ASSERT_TRUE(pane.started());
        const auto deadline = Clock::now() + run_limit;
        while (!fs::exists(dir_ / "rc.txt") && Clock::now() < deadline) {
            std::this_thread::sleep_for(poll_interval);
        }
        ASSERT_TRUE(fs::exists(dir_ / "rc.txt")) << shown(pane.screen());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(std::stoi(read_text(dir_ / "rc.txt")), c.exit_code) << shown(pane.screen());
        const std::string drawn = pane.drawn();
        for (const char *escape : {"\x1b[32m", "\x1b[31m"}) {
            const bool wanted = c.colour != nullptr && std::string(escape) == c.colour;
            EXPECT_EQ(drawn.find(escape) != std::string::npos, wanted)
                << shfw_test::escaped(escape) << " in " << shfw_test::escaped(drawn);
        }
    }
}

} // namespace
