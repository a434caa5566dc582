// ELF images: which segments give bytes and where, and every refusal of a
// header, a program header table or a segment that the file cannot hold.
#include "tests/formats/formats_test.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace shfw_test;
using shfw::ImageFormat;
using shfw::ImageLoad;

namespace {

// Builds small ELF files in memory with to_elf32 and to_elf64, spoils some of them with patched or
// cut, runs parse on them and compares either the resulting image or the exact error text. The
// first half uses files with program headers only, where the segments decide what is loaded. The
// second half adds section headers, which then decide it, with the segments serving to turn a
// section's place into a load address. The expected messages quote file offsets and sizes, so they
// hold only for the layout the builders give these particular segments and sections.
constexpr std::uint32_t pt_note = 4;

// Sets a little-endian field of n bytes in an ELF file.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> file, std::size_t at,
                                  std::uint64_t value, int n) {
    // Lowest byte first: value 0x1000 with n = 4 writes 00 10 00 00. n may be at most 8, since a
    // shift by 64 bits is undefined, and at + n must lie within the file, as the indexing is
    // unchecked. The file is taken by value, so the intact original stays usable for the next
    // case.
    for (int i = 0; i < n; ++i) {
        file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return file;
}

// Keeps the first size bytes. The size has to be below the file's own, because resize would
// otherwise append zeros instead of truncating.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> file, std::size_t size) {
    file.resize(size);
    return file;
}

// The length is part of the expected messages: 52 + 32 + 16 gives the 100 bytes of the 32-bit
// file, 64 + 56 + 16 the 136 bytes of the 64-bit one.
const std::vector<std::uint8_t> sixteen = pattern(16, 30);

} // namespace

TEST(Elf, LoadableFileBytesByPhysicalAddress) {
    const std::vector<std::uint8_t> a = pattern(300, 31);
    const std::vector<std::uint8_t> b = pattern(64, 32);
    // In the overlap case the second segment repeats bytes 16 to 47 of the first at 0x2010, which
    // is where the first already puts them. The two agree, so the file loads, and the 32 shared
    // bytes are counted once: 300, not 332.
    const struct {
        const char *name;
        std::vector<Segment> segments;
        // One entry per case: the byte counts below are compared with the size of the first entry
        // alone, so a second one would make them fail.
        std::vector<Segment> expected;
    } cases[] = {
        {"the physical address, not the virtual one",
         {{0x5000, a, /*vaddr=*/0x3000}},
         {{0x5000, a}}},
        {"memory beyond the file bytes (.bss) gives nothing",
         {{0x5000, a, 0x5000, /*extra_memsz=*/0x2000}},
         {{0x5000, a}}},
        {"a segment of memory only and a segment that is not loadable give nothing",
         {{0x4000, {}, 0x4000, 0x800}, {0x6000, b, 0x6000, 0, pt_note}, {0x7000, b}},
         {{0x7000, b}}},
        {"two segments giving one address the same bytes",
         {{0x2000, a}, {0x2010, {a.begin() + 16, a.begin() + 48}}},
         {{0x2000, a}}},
    };
    for (const auto &c : cases) {
        // The two classes order and size their program header fields differently, so each case has
        // to give the same image from both.
        for (const bool is64 : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            const ImageLoad load = parse(is64 ? to_elf64(c.segments) : to_elf32(c.segments));
            ASSERT_TRUE(load.ok) << load.error;
            // The call above names no format, unlike the refusal tests, so this also checks that
            // the file is taken for ELF.
            EXPECT_EQ(load.image.format, ImageFormat::elf);
            EXPECT_EQ(load.image.bytes, flash_of(c.expected));
            EXPECT_EQ(load.image.data_bytes, c.expected[0].bytes.size());
            EXPECT_EQ(present_count(load.image), c.expected[0].bytes.size());
        }
    }
}

// Each refusal names the offset of the field or bytes at fault. The 32-bit
// header is 52 bytes, a program header 32 (64 and 56 in 64-bit files).
TEST(Elf, EachBadFileHasItsMessage) {
    // In the 32-bit file the program header is at 0x34 and the segment's bytes at 0x54; in the
    // 64-bit file they are at 0x40 and 0x78. The patches and the expected offsets below are
    // reckoned from these.
    const std::vector<std::uint8_t> one32 = to_elf32({{0x2000, sixteen}});
    const std::vector<std::uint8_t> one64 = to_elf64({{0x2000, sixteen}});
    // The overflow cases use offsets whose end wraps to a small number: 0xfffffffffffffff0 + 56
    // becomes 0x28, which would pass a plain comparison with the file's 136 bytes. The oversized
    // segment has its file size and memory size patched together, or the refusal could be the one
    // for a file size above the memory size. In the conflict case address 0x2004 gets 5 from both
    // segments, so the fault is first seen at 0x2005, one byte into segment 1, at file offset
    // 0x7b.
    const struct {
        const char *name;
        std::vector<std::uint8_t> file;
        std::string error;
    } cases[] = {
        {"big-endian", patched(one32, 5, 2, 1),
         "img: offset 0x5: big-endian ELF is not supported: only little-endian files are read"},
        {"big-endian, 64-bit", patched(one64, 5, 2, 1),
         "img: offset 0x5: big-endian ELF is not supported: only little-endian files are read"},
        {"no data encoding", patched(one32, 5, 0, 1),
         "img: offset 0x5: unknown ELF data encoding 0x00 (1 is little-endian, 2 big-endian)"},
        {"unknown class", patched(one32, 4, 3, 1),
         "img: offset 0x4: unknown ELF class 0x03 (1 is 32-bit, 2 is 64-bit)"},
        {"no magic (a binary forced as ELF)",
         {0x7F, 'E', 'L', 'G', 1, 1},
         "img: offset 0x3: not an ELF file: no ELF magic (0x7f 'E' 'L' 'F')"},
        {"part of the magic",
         {0x7F, 'E', 'L'},
         "img: offset 0x3: truncated ELF header: the file has 3 bytes"},
        {"the magic and a class",
         {0x7F, 'E', 'L', 'F', 1},
         "img: offset 0x5: truncated ELF header: the file has 5 bytes"},
        {"a header cut short", cut(one32, 40),
         "img: offset 0x28: truncated ELF header: the file has 40 bytes, a 32-bit ELF header 52"},
        {"a 64-bit header cut short", cut(one64, 60),
         "img: offset 0x3c: truncated ELF header: the file has 60 bytes, a 64-bit ELF header 64"},
        {"no program headers", patched(one32, 44, 0, 2),
         "img: offset 0x2c: no loadable bytes: the file has no program headers and no section "
         "headers"},
        {"extended numbering", patched(one64, 56, 0xFFFF, 2),
         "img: offset 0x38: extended program header numbering (e_phnum 0xffff) is not supported"},
        {"program headers too small", patched(one32, 42, 16, 2),
         "img: offset 0x2a: program header size 16 is less than the 32 of a 32-bit program "
         "header"},
        {"a table past the end", patched(one32, 28, 0x1000, 4),
         "img: offset 0x1c: the program header table (1 entry of 32 bytes at offset 0x1000) "
         "runs past the end of the file (100 bytes)"},
        {"a table at an offset that overflows", patched(one64, 32, 0xFFFFFFFFFFFFFFF0u, 8),
         "img: offset 0x20: the program header table (1 entry of 56 bytes at offset "
         "0xfffffffffffffff0) runs past the end of the file (136 bytes)"},
        {"more program headers than the file holds", patched(one64, 56, 3, 2),
         "img: offset 0x20: the program header table (3 entries of 56 bytes at offset 0x40) "
         "runs past the end of the file (136 bytes)"},
        {"segment bytes cut short", cut(one64, 135),
         "img: offset 0x40: segment 0: its file bytes (0x10 at offset 0x78) run past the end of "
         "the file (135 bytes)"},
        {"segment bytes at an offset that overflows", patched(one64, 64 + 8, ~std::uint64_t{0}, 8),
         "img: offset 0x40: segment 0: its file bytes (0x10 at offset 0xffffffffffffffff) run "
         "past the end of the file (136 bytes)"},
        {"a segment size beyond the file",
         patched(patched(one32, 52 + 16, 0x7FFFFFFF, 4), 52 + 20, 0x7FFFFFFF, 4),
         "img: offset 0x34: segment 0: its file bytes (0x7fffffff at offset 0x54) run past the "
         "end of the file (100 bytes)"},
        {"file size beyond memory size", patched(one64, 64 + 40, 8, 8),
         "img: offset 0x40: segment 0: its file size 0x10 exceeds its memory size 0x8"},
        {"only a segment that is not loadable", to_elf32({{0x2000, sixteen, 0, 0, pt_note}}),
         "img: offset 0x34: no loadable bytes: no PT_LOAD segment has file bytes"},
        {"only memory (.bss)", to_elf64({{0x2000, {}, 0x2000, 0x400}}),
         "img: offset 0x40: no loadable bytes: no PT_LOAD segment has file bytes"},
        {"two segments giving one address different bytes",
         to_elf32({{0x2000, {1, 2, 3, 4, 5, 6}}, {0x2004, {5, 9}}}),
         "img: offset 0x7b: segment 1: address 0x2005 is given 0x09 here but 0x06 by segment 0 "
         "(file offset 0x74)"},
        {"addresses past the end of the address space", to_elf64({{0xFFFFFFFFFFFFFFF8u, sixteen}}),
         "img: offset 0x78: segment 0: addresses from 0xfffffffffffffff8 on run past the end of "
         "the address space"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The format is forced because a file without the right magic would not otherwise have to
        // be judged as ELF, and its ELF message could not be expected.
        const ImageLoad load = parse(c.file, ImageFormat::elf);
        EXPECT_FALSE(load.ok);
        EXPECT_EQ(load.error, c.error);
    }
    // The intact files are read: each case above is the one field it changes.
    EXPECT_TRUE(parse(one32).ok);
    EXPECT_TRUE(parse(one64).ok);
}

// ---- Sections ------------------------------------------------------------------

namespace {

constexpr std::uint32_t sht_nobits = 8;
// SHF_ALLOC (2) and SHF_EXECINSTR (4) together. Writable sections below pass 3 instead: SHF_WRITE
// (1) and SHF_ALLOC (2).
constexpr std::uint64_t shf_alloc_exec = 6;

// A segment as ld makes one for a flash origin that is not page-aligned:
// its file bytes start 0x800 before the first section (where the ELF and
// program headers would be), and a gap of padding lies between the two
// sections it holds.
const std::vector<std::uint8_t> segment_bytes = pattern(0x1100, 33);

// Describes a section whose contents already lie in a segment, so it carries no bytes of its own.
// The offset counts from the start of that segment's file bytes, not from the start of the file,
// and segment is the index in the list given to the builder; .bss passes -1, as it lies in none.
Section in_segment(const char *name, std::uint64_t addr, std::uint64_t offset, std::uint64_t size,
                   int segment = 0, std::uint64_t flags = shf_alloc_exec) {
    Section s;
    s.name = name;
    s.flags = flags;
    s.addr = addr;
    s.segment = segment;
    s.offset = offset;
    s.size = size;
    return s;
}

// Copies a slice of the shared segment bytes, for use as a segment's contents or as the bytes
// expected from a section. offset + size must not exceed 0x1100, since nothing checks the range.
std::vector<std::uint8_t> part(std::uint64_t offset, std::uint64_t size) {
    return {segment_bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            segment_bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

} // namespace

// The contents of the sections that occupy memory, at the segment's
// physical address plus their offset within it; what else the segment holds
// is no part of the image.
TEST(ElfSections, SectionContentsAtTheirLoadAddresses) {
    Section bss = in_segment(".bss", 0x20000100, 0, 0x100, -1, 3);
    // With this type the 0x100 bytes of size are memory only. The section has SHF_ALLOC, so the
    // type alone must keep it out of the image.
    bss.type = sht_nobits;
    // The opposite of .bss: it has 40 bytes of contents but no SHF_ALLOC, so only the flags keep
    // it out.
    Section comment;
    comment.name = ".comment";
    comment.flags = 0;
    comment.bytes = pattern(40, 34);
    // Brings its own bytes and names no segment, so there is no physical address to derive and
    // 0x9000 itself is where it loads.
    Section own;
    own.name = ".own";
    own.addr = 0x9000;
    own.bytes = pattern(20, 35);
    // The load address is the segment's physical address plus the section's offset in it: .later
    // goes to 0x5000 + 0x1000 = 0x6000. For .data that is 0x2100 + 0, not its RAM address
    // 0x20000000. It follows directly on the 0x100 bytes of .text, so one run of 0x140 bytes is
    // expected.
    const struct {
        const char *name;
        std::vector<Segment> segments;
        std::vector<Section> sections;
        std::vector<Segment> expected;
    } cases[] = {
        {"headers ahead of the first section and padding between two are not loaded",
         {{0x5000, segment_bytes, 0x5000}},
         {in_segment(".vectors", 0x5800, 0x800, 0x10), in_segment(".later", 0x6000, 0x1000, 0x18)},
         {{0x5800, part(0x800, 0x10)}, {0x6000, part(0x1000, 0x18)}}},
        {"initialised data: its address in RAM, loaded after the text in flash",
         {{0x2000, part(0, 0x100), 0x2000}, {0x2100, part(0x100, 0x40), 0x20000000, 0x100}},
         {in_segment(".text", 0x2000, 0, 0x100), in_segment(".data", 0x20000000, 0, 0x40, 1, 3),
          bss},
         {{0x2000, part(0, 0x140)}}},
        {"no memory (not SHF_ALLOC), no contents (SHT_NOBITS) or empty: nothing",
         {{0x3000, part(0, 0x20), 0x3000}},
         {in_segment(".text", 0x3000, 0, 0x20), comment, bss,
          in_segment(".empty", 0x3010, 0x10, 0)},
         {{0x3000, part(0, 0x20)}}},
        {"a section in no segment loads at its own address",
         {{0x3000, part(0, 0x20), 0x3000}},
         {in_segment(".text", 0x3000, 0, 0x20), own},
         {{0x3000, part(0, 0x20)}, {0x9000, own.bytes}}},
        {"no program headers: sections at their own addresses", {}, {own}, {{0x9000, own.bytes}}},
    };
    for (const auto &c : cases) {
        for (const bool is64 : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (is64 ? " (64-bit)" : " (32-bit)"));
            const ImageLoad load =
                parse(is64 ? to_elf64(c.segments, c.sections) : to_elf32(c.segments, c.sections));
            ASSERT_TRUE(load.ok) << load.error;
            expect_placed(load, c.expected);
        }
    }
}

TEST(ElfSections, EachBadSectionTableHasItsMessage) {
    const std::vector<Segment> one = {{0x2000, part(0, 0x40), 0x2000}};
    const std::vector<std::uint8_t> good = to_elf32(one, {in_segment(".text", 0x2000, 0, 0x40)});
    // The 32-bit file: header 52 bytes, a program header 32, the segment's
    // 0x40 bytes at 0x54, the names (".text", ".shstrtab") at 0x94, the
    // section header table of 3 entries of 40 bytes at 0xa5.
    const std::size_t shoff = 0xA5;
    // Lies in no segment and puts 9 at 0x2002, where section .a of the last case has already given
    // 3.
    Section conflicting;
    conflicting.name = ".b";
    conflicting.addr = 0x2002;
    conflicting.bytes = {9};
    // Entry 0 of the table is the null section, so .text is entry 1 at 0xa5 + 40 = 0xcd; within it
    // the flags are at 8, the offset at 16 and the size at 20. The case outside the application
    // area moves the segment's physical address (52 + 12 = 64) to 0x1000, and the section follows
    // it there. Its name table index 7 is beyond the 3 entries, so the message has no name to
    // give.
    const struct {
        const char *name;
        std::vector<std::uint8_t> file;
        std::string error;
    } cases[] = {
        {"contents past the end of the file", patched(good, shoff + 40 + 20, 0x1000, 4),
         "img: offset 0xcd: section 1 (.text): its contents (0x1000 bytes at offset 0x54) run "
         "past the end of the file (285 bytes)"},
        {"contents at an offset that overflows", patched(good, shoff + 40 + 16, 0xFFFFFFF0, 4),
         "img: offset 0xcd: section 1 (.text): its contents (0x40 bytes at offset 0xfffffff0) "
         "run past the end of the file (285 bytes)"},
        {"a table past the end of the file", patched(good, 32, 0x1000, 4),
         "img: offset 0x20: the section header table (3 entries of 40 bytes at offset 0x1000) "
         "runs past the end of the file (285 bytes)"},
        {"more entries than the file holds", patched(good, 48, 9, 2),
         "img: offset 0x20: the section header table (9 entries of 40 bytes at offset 0xa5) "
         "runs past the end of the file (285 bytes)"},
        {"entries too small", patched(good, 46, 20, 2),
         "img: offset 0x2e: section header size 20 is less than the 40 of a 32-bit section "
         "header"},
        {"extended numbering", patched(good, 48, 0, 2),
         "img: offset 0x30: extended section numbering (e_shnum 0 with a section header table) "
         "is not supported"},
        {"no section occupies memory", patched(good, shoff + 40 + 8, 0, 4),
         "img: offset 0xa5: no loadable bytes: no section occupies memory with contents "
         "(SHF_ALLOC, not SHT_NOBITS)"},
        // Without the name table a section is named by its index alone.
        {"outside the application area, no name table",
         patched(patched(good, 50, 7, 2), 64, 0x1000, 4),
         "img: offset 0x54: section 1: data outside the application area: addresses "
         "0x1000-0x103f, allowed 0x2000-0xffff"},
        {"two sections giving one address different bytes",
         to_elf32({{0x2000, {1, 2, 3, 4}, 0x2000}}, {in_segment(".a", 0x2000, 0, 4), conflicting}),
         "img: offset 0x58: section 2 (.b): address 0x2002 is given 0x09 here but 0x03 by "
         "section 1 (.a)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ImageLoad load = parse(c.file, ImageFormat::elf);
        EXPECT_FALSE(load.ok);
        EXPECT_EQ(load.error, c.error);
    }
    // The unpatched file has to load, or the refusals above might come from the fixture and not
    // from the patched field.
    EXPECT_TRUE(parse(good).ok);
}

// The segments are looked up for each section: a file with sections may
// have 1024 loadable segments, not more.
TEST(ElfSections, AtMost1024LoadableSegments) {
    for (const std::size_t n : {std::size_t{1024}, std::size_t{1025}}) {
        // Every segment gives the same byte at the same address. Equal duplicates are no conflict,
        // so only their number can cause a refusal.
        const std::vector<Segment> segments(n, Segment{0x2000, {7}, 0x2000});
        const ImageLoad load = parse(to_elf64(segments, {in_segment(".text", 0x2000, 0, 1)}));
        if (n == 1024) {
            ASSERT_TRUE(load.ok) << load.error;
            // 1024 segments, but a single address filled.
            EXPECT_EQ(load.image.data_bytes, 1u);
        } else {
            // 0x38 is the place of the program header count in a 64-bit header, the field that the
            // refusal points to.
            EXPECT_EQ(load.error,
                      "img: offset 0x38: more than 1024 loadable segments with file bytes");
        }
    }
}
