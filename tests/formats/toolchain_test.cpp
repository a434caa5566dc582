// Image files exactly as the real toolchain writes them. A small Cortex-M
// program (vectors, code, read-only data, initialised data loaded from
// flash, .bss) is assembled and linked by GNU as and ld for several flash
// layouts, then written by objcopy and srec_cat in each format and variant,
// here in the test's scratch folder. Each file goes to the built shfw: its
// dry-run plan must be that of objcopy's Intel HEX of the same link (which
// must hold the blocks the link's sections occupy), and writing it must
// leave the flash that objcopy's binary of the link describes. Without the
// tools (binutils-arm-none-eabi, srecord) these tests fail.
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace shfw_test;

namespace {

// The program, one source for every link. .later is the section that a
// link may place after a gap; the read-only table makes the image span
// blocks.
const char *const program_source = R"(    .syntax unified
    .cpu cortex-m0
    .thumb

    .section .vectors, "a"
    .word _stack_top
    .word reset + 1
    .word fault + 1
    .word fault + 1

    .section .later, "ax"
    .thumb_func
later:
    bx lr
    .balign 4
    .ascii "placed after the vectors"

    .text
    .thumb_func
    .global reset
reset:
    ldr r0, =_data_load
    ldr r1, =_data_start
    ldr r2, =_data_end
copy:
    cmp r1, r2
    beq done
    ldr r3, [r0]
    str r3, [r1]
    adds r0, #4
    adds r1, #4
    b copy
done:
    bl later
    b .
    .thumb_func
fault:
    b .
    .pool

    .section .rodata
    .rept 48
    .ascii "a read-only table of the image. "
    .endr

    .data
    .word 0x12345678, 0x9abcdef0, 0xcafef00d

    .bss
    .space 256
)";

// A link: where its flash starts, the --base that places it, whether .later
// follows the vectors at the next 0x800 boundary (ld pads the gap within
// one loadable segment), and the blocks its sections occupy.
struct Link {
    const char *id; // the test's name
    const char *name;
    std::uint64_t origin;
    std::uint64_t base;
    bool gap;
    std::vector<std::uint16_t> blocks;
};

std::string link_script(const Link &link) {
    char memory[200];
    std::snprintf(memory, sizeof memory,
                  "MEMORY {\n  FLASH (rx) : ORIGIN = 0x%llx, LENGTH = 0x4000\n"
                  "  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x2000\n}\n",
                  static_cast<unsigned long long>(link.origin));
    return std::string(memory) + "ENTRY(reset)\nSECTIONS {\n" +
           "  .vectors : { KEEP(*(.vectors)) } > FLASH\n" +
           (link.gap ? "  .later ALIGN(0x800) : { *(.later) } > FLASH\n"
                     : "  .later : { *(.later) } > FLASH\n") +
           "  .text : { *(.text*) *(.rodata*) } > FLASH\n"
           "  .data : { _data_start = .; *(.data*) . = ALIGN(4); _data_end = .; } > RAM AT > "
           "FLASH\n"
           "  _data_load = LOADADDR(.data);\n"
           "  .bss (NOLOAD) : { *(.bss*) } > RAM\n"
           "  _stack_top = ORIGIN(RAM) + LENGTH(RAM);\n}\n";
}

const Link links[] = {
    {"App1", "application 1 at 0x2000", 0x2000, 0, false, {16, 17, 18, 19}},
    {"Gap", "a section placed after a gap", 0x2000, 0, true, {16, 20, 21, 22, 23}},
    {"App2Unaligned",
     "application 2 at 0x5800, an origin that is not page-aligned",
     0x5800,
     0,
     false,
     {44, 45, 46, 47}},
    {"Mapped",
     "linked at 0x08002000, written with --base 0x08000000",
     0x08002000,
     0x08000000,
     false,
     {16, 17, 18, 19}},
};

// The result of a shell command run in the scratch folder.
struct Command {
    int status = -1;
    std::string output; // standard output and error
};

Command sh(const std::string &command) {
    Command run;
    const std::string line = "cd '" + scratch_dir().string() + "' && { " + command + " ; } 2>&1";
    std::FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        run.output.append(chunk, got);
    }
    run.status = pclose(pipe);
    return run;
}

// The tools, or a failure that says how to install them.
void require_tools() {
    const Command found = sh("for t in arm-none-eabi-as arm-none-eabi-ld arm-none-eabi-objcopy "
                             "arm-none-eabi-strip srec_cat; do command -v $t >/dev/null || echo "
                             "$t; done");
    ASSERT_EQ(found.output, "")
        << "missing: " << found.output
        << "these tests need binutils-arm-none-eabi and srecord: run tools/install-deps";
}

// Runs a command that must succeed.
void run_tool(const std::string &command) {
    const Command run = sh(command);
    ASSERT_EQ(run.status, 0) << command << "\n" << run.output;
}

// One file made from a link: by a command ({elf}, {origin} and {out} in it
// are the linked program, its flash origin and the file to write), then
// perhaps changed as text.
struct Output {
    const char *name;
    const char *file;
    const char *format; // as the plan names it
    const char *command;
    std::string (*change)(std::string) = nullptr;
    // Made from objcopy's binary, whose gap (filled with 0xFF, the erased
    // value) becomes image bytes: the same flash, but not the same plan
    // where the link has a gap.
    bool from_binary = false;
    // The widest address the records can hold.
    std::uint64_t address_limit = 0xFFFFFFFF;
    // A raw binary, placed at 0x2000: only for links whose image starts there.
    bool raw = false;
};

std::string crlf(std::string text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return out;
}

std::string lower_case(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A byte-order mark and a blank line first, each record indented.
std::string mark_blank_and_indent(std::string text) {
    std::string out = "\xEF\xBB\xBF\n";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        out += "  " + line + "\n";
    }
    return out;
}

const Output outputs[] = {
    {"ld's ELF", "app.elf", "elf", ""},
    {"stripped ELF", "stripped.axf", "elf", "arm-none-eabi-strip -o {out} {elf}"},
    {"objcopy Intel HEX", "objcopy.hex", "hex", "arm-none-eabi-objcopy -O ihex {elf} {out}"},
    {"objcopy S-record", "objcopy.srec", "srec", "arm-none-eabi-objcopy -O srec {elf} {out}"},
    {"objcopy S3 records of 64 bytes", "objcopy.s37", "srec",
     "arm-none-eabi-objcopy -O srec --srec-forceS3 --srec-len=64 {elf} {out}"},
    {"objcopy Intel HEX with CR LF", "crlf.hex", "hex", "arm-none-eabi-objcopy -O ihex {elf} {out}",
     crlf},
    {"objcopy Intel HEX after a byte-order mark and a blank line, indented", "marked.ihex", "hex",
     "arm-none-eabi-objcopy -O ihex {elf} {out}", mark_blank_and_indent},
    {"objcopy S-record in lower case", "lower.mot", "srec",
     "arm-none-eabi-objcopy -O srec {elf} {out}", lower_case},
    {"srec_cat S1 records of 16 bytes", "cat.s19", "srec",
     "srec_cat objcopy.hex -intel -o {out} -motorola -address-length=2 -obs=16", nullptr, false,
     0xFFFF},
    {"srec_cat S2 records of 32 bytes with CR LF", "cat.s28", "srec",
     "srec_cat objcopy.hex -intel -o {out} -motorola -address-length=3 -obs=32 -crlf", nullptr,
     false, 0xFFFFFF},
    {"srec_cat S3 records of 128 bytes", "cat.s37", "srec",
     "srec_cat objcopy.hex -intel -o {out} -motorola -address-length=4 -obs=128"},
    {"srec_cat without a termination record: a count record last", "count.srec", "srec",
     "srec_cat objcopy.hex -intel -o {out} -motorola -disable=exec-start-address"},
    {"srec_cat Intel HEX of 32-byte records with CR LF", "cat.ihx", "hex",
     "srec_cat objcopy.hex -intel -o {out} -intel -obs=32 -crlf"},
    {"srec_cat of objcopy's binary at the origin (a count record last)", "binary.srec", "srec",
     "srec_cat app.bin -binary -offset {origin} -o {out}", nullptr, true},
    {"objcopy's binary", "app.bin", "bin", "", nullptr, true, 0xFFFFFFFF, true},
};

std::string substituted(std::string command, const Link &link, const Output &output) {
    const auto replace = [&](const std::string &key, const std::string &value) {
        for (std::size_t at = command.find(key); at != std::string::npos;
             at = command.find(key, at + value.size())) {
            command.replace(at, key.size(), value);
        }
    };
    replace("{elf}", "app.elf");
    replace("{out}", output.file);
    replace("{origin}", std::to_string(link.origin));
    return command;
}

// shfw's arguments for an image of the link.
std::vector<std::string> image_args(std::vector<std::string> args, const Link &link,
                                    const Output &output) {
    args.emplace_back(output.file);
    if (link.base != 0 && !output.raw) {
        args.insert(args.end(), {"--base", std::to_string(link.base)});
    }
    return args;
}

std::string describe(const ProgramRun &run) {
    return "exit " + std::to_string(run.exit_code) + "\nstdout:\n" + run.out + "stderr:\n" +
           run.err;
}

// The plan event of a dry run.
nlohmann::json plan_of(const ProgramRun &run) {
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "plan") {
            return event;
        }
    }
    ADD_FAILURE() << "no plan event\n" << describe(run);
    return {};
}

// The blocks a plan's ranges hold.
std::vector<std::uint16_t> blocks_of(const nlohmann::json &plan) {
    std::vector<std::uint16_t> blocks;
    for (const nlohmann::json &range : plan.value("ranges", nlohmann::json::array())) {
        for (unsigned b = range.value("first", 0u); b <= range.value("last", 0u); ++b) {
            blocks.push_back(static_cast<std::uint16_t>(b));
        }
    }
    return blocks;
}

class Toolchain : public ::testing::TestWithParam<Link> {
protected:
    // Assembles and links the program, writes objcopy's Intel HEX and
    // binary of it, and the flash the binary describes.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(require_tools());
        const Link &link = GetParam();
        write_file("app.s", to_bytes(program_source));
        write_file("link.ld", to_bytes(link_script(link)));
        ASSERT_NO_FATAL_FAILURE(run_tool("arm-none-eabi-as -o app.o app.s"));
        ASSERT_NO_FATAL_FAILURE(run_tool("arm-none-eabi-ld -T link.ld -o app.elf app.o"));
        ASSERT_NO_FATAL_FAILURE(run_tool("arm-none-eabi-objcopy -O ihex app.elf objcopy.hex"));
        ASSERT_NO_FATAL_FAILURE(
            run_tool("arm-none-eabi-objcopy -O binary --gap-fill 0xff app.elf app.bin"));
        const std::vector<std::uint8_t> binary = read_file(scratch_dir() / "app.bin");
        image_size_ = binary.size();
        flash_.assign(0x10000, 0xFF);
        ASSERT_LE(link.origin - link.base + binary.size(), flash_.size());
        std::copy(binary.begin(), binary.end(),
                  flash_.begin() + static_cast<std::ptrdiff_t>(link.origin - link.base));
    }

    static std::vector<std::uint8_t> to_bytes(const std::string &text) {
        return {text.begin(), text.end()};
    }

    std::vector<std::uint8_t> flash_;
    std::size_t image_size_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Links, Toolchain, ::testing::ValuesIn(links),
                         [](const ::testing::TestParamInfo<Link> &param) {
                             return std::string(param.param.id);
                         });

// Every output of the link gives the plan of objcopy's Intel HEX and the
// flash of objcopy's binary.
TEST_P(Toolchain, EveryOutputGivesTheSamePlanAndFlash) {
    const Link &link = GetParam();
    SCOPED_TRACE(link.name);
    const ProgramRun hex_run = run_program_with_args(
        "# no bridge\n", image_args({"write", "--dry-run", "--json"}, link, outputs[2]));
    ASSERT_EQ(hex_run.exit_code, 0) << describe(hex_run);
    const nlohmann::json hex_plan = plan_of(hex_run);
    ASSERT_EQ(blocks_of(hex_plan), link.blocks) << hex_plan.dump();

    for (const Output &output : outputs) {
        SCOPED_TRACE(output.name);
        if (link.origin + image_size_ - 1 > output.address_limit ||
            (output.raw && link.origin - link.base != 0x2000)) {
            continue; // the records or the raw placement cannot hold this link
        }
        if (*output.command != '\0') {
            ASSERT_NO_FATAL_FAILURE(run_tool(substituted(output.command, link, output)));
        }
        if (output.change != nullptr) {
            const std::vector<std::uint8_t> made = read_file(scratch_dir() / output.file);
            write_file(output.file, to_bytes(output.change(std::string(made.begin(), made.end()))));
        }

        const ProgramRun dry = run_program_with_args(
            "# no bridge\n", image_args({"write", "--dry-run", "--json"}, link, output));
        ASSERT_EQ(dry.exit_code, 0) << describe(dry);
        const nlohmann::json plan = plan_of(dry);
        EXPECT_EQ(plan.value("format", ""), output.format);
        if (!(output.from_binary && link.gap)) {
            EXPECT_EQ(plan["ranges"], hex_plan["ranges"]) << plan.dump();
            EXPECT_EQ(plan["data_bytes"], hex_plan["data_bytes"]);
        }

        std::filesystem::remove(scratch_dir() / "flash.bin");
        const ProgramRun write =
            run_program_with_args("flash = flash.bin\n", image_args({"write"}, link, output));
        ASSERT_EQ(write.exit_code, 0) << describe(write);
        EXPECT_EQ(read_file(scratch_dir() / "flash.bin"), flash_);
    }
}

// srec_cat's data records alone, without a count or a termination record:
// a file that may have been cut off, refused before anything is sent.
TEST_P(Toolchain, DataRecordsAloneAreRefusedAsTruncated) {
    const Link &link = GetParam();
    const Output data_only = {"srec_cat data records only", "data.srec", "srec", ""};
    ASSERT_NO_FATAL_FAILURE(
        run_tool("srec_cat objcopy.hex -intel -o data.srec -motorola -data-only"));
    const ProgramRun write =
        run_program_with_args("flash = flash.bin\n", image_args({"write"}, link, data_only));
    EXPECT_EQ(write.exit_code, 5) << describe(write);
    EXPECT_NE(write.err.find("data.srec: line "), std::string::npos) << write.err;
    EXPECT_NE(write.err.find("the file ends without a termination record"), std::string::npos)
        << write.err;
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "flash.bin"));
}

// A file under another format's name is refused at the command line (exit
// 5) naming both, before anything is sent; --format decides. Text under a
// name that says nothing is no raw binary either.
TEST_P(Toolchain, AFileUnderAnotherFormatsNameIsRefusedUnlessTheFormatIsGiven) {
    const Link &link = GetParam();
    const std::vector<std::uint8_t> elf = read_file(scratch_dir() / "app.elf");
    write_file("app.hex", elf);
    const Output misnamed = {"ld's ELF named .hex", "app.hex", "elf", ""};
    const ProgramRun refused =
        run_program_with_args("flash = flash.bin\n", image_args({"write"}, link, misnamed));
    EXPECT_EQ(refused.exit_code, 5) << describe(refused);
    EXPECT_NE(refused.err.find("app.hex: its name (.hex) says Intel HEX but its content is ELF"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "flash.bin"));

    std::vector<std::string> args = image_args({"write"}, link, misnamed);
    args.insert(args.end(), {"--format", "elf"});
    const ProgramRun forced = run_program_with_args("flash = flash.bin\n", args);
    ASSERT_EQ(forced.exit_code, 0) << describe(forced);
    EXPECT_EQ(read_file(scratch_dir() / "flash.bin"), flash_);

    // objcopy's HEX with its first record's ':' lost, under a name that
    // says nothing: text, not sent as raw bytes.
    const std::vector<std::uint8_t> hex = read_file(scratch_dir() / "objcopy.hex");
    write_file("image", {hex.begin() + 1, hex.end()});
    std::filesystem::remove(scratch_dir() / "flash.bin");
    const ProgramRun text = run_program_with_args("flash = flash.bin\n", {"write", "image"});
    EXPECT_EQ(text.exit_code, 5) << describe(text);
    EXPECT_NE(text.err.find("image: the file is text, not a raw binary"), std::string::npos)
        << text.err;
    EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "flash.bin"));
}

// Without --base, an image linked at 0x08002000 is refused with the base
// that would place it.
TEST(ToolchainBase, ALinkAtThe0x08000000MappingGetsTheBaseToGive) {
    ASSERT_NO_FATAL_FAILURE(require_tools());
    const Link &link = links[3];
    write_file("app.s", {program_source, program_source + std::string(program_source).size()});
    const std::string script = link_script(link);
    write_file("link.ld", {script.begin(), script.end()});
    ASSERT_NO_FATAL_FAILURE(run_tool("arm-none-eabi-as -o app.o app.s"));
    ASSERT_NO_FATAL_FAILURE(run_tool("arm-none-eabi-ld -T link.ld -o app.elf app.o"));
    ASSERT_NO_FATAL_FAILURE(run_tool("arm-none-eabi-objcopy -O ihex app.elf app.hex"));
    for (const char *file : {"app.elf", "app.hex"}) {
        const ProgramRun write = run_program_with_args("flash = flash.bin\n", {"write", file});
        EXPECT_EQ(write.exit_code, 5) << describe(write);
        EXPECT_NE(write.err.find("would all fit with --base 0x8000000 (hub bytes 0x2000-"),
                  std::string::npos)
            << write.err;
        EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "flash.bin"));
    }
}

} // namespace
