// Intel HEX and S-record: what each record type does, the line ends and
// blank lines accepted, and every malformed record with its message.
#include "tests/formats/formats_test.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace shfw_test;
using shfw::ImageFormat;
using shfw::ImageLoad;

namespace {

// One accepted text image and where its bytes must land. The tests fill tables of these and hand
// each entry to expect_good, which parses the content and compares the result with the expected
// segments. Trailing fields may be left out of an initialiser, so a case without a base gets 0.
struct Good {
    const char *name;
    // Raw bytes, not a string, because the line ends, the blanks and the byte-order mark are part
    // of what is tested.
    std::vector<std::uint8_t> content;
    std::vector<Segment> expected; // at hub addresses
    // Taken off the addresses in the records to give hub addresses: a record at 0x08004000 with
    // base 0x08000000 is expected at 0x4000.
    std::uint64_t base = 0;
};

// One refused input with the full text of its error. It has no base, so the addresses in the
// messages are those the records themselves give.
struct Bad {
    const char *name;
    // May hold bytes that are no text at all, such as 0x00 or 0xFF, or nothing, which stands for
    // an empty file.
    std::vector<std::uint8_t> content;
    std::string error;
};

// Parses one case with its own base and compares the placed bytes. The format is passed in, so
// both record formats share this helper.
void expect_good(const Good &c, ImageFormat format) {
    // Adds the case's name to a failure; the line number alone would be the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    const ImageLoad load = parse(c.content, format, c.base);
    // A fatal assertion leaves this function but not the loop that called it: a failed load skips
    // the placement check, shows the parser's error, and the next case still runs.
    ASSERT_TRUE(load.ok) << load.error;
    expect_placed(load, c.expected);
}

// Checks that a case is refused, with which message and with what left in the image. The checks
// are non-fatal, so a wrong message and leftover data are both reported in one run.
void expect_bad(const Bad &c, ImageFormat format) {
    SCOPED_TRACE(c.name);
    const ImageLoad load = parse(c.content, format);
    EXPECT_FALSE(load.ok);
    // Compares the whole text, so a change to the wording, the line number or the column of a
    // message must be made in these tables too.
    EXPECT_EQ(load.error, c.error);
    EXPECT_EQ(load.image.data_bytes, 0u);
}

// Names the byte vector inside the nested braces of a Segment, where a bare list would be harder
// to read and to match to a constructor.
std::vector<std::uint8_t> bytes_of(std::initializer_list<std::uint8_t> b) {
    // Converts to a vector that holds its own copy of the bytes, so the result outlives the
    // temporary list.
    return b;
}

// ihex_record(0, 0x2000, {1, 2, 3}): its checksum is 0xD7.
const std::string data_2000 = ":03200000010203D7";
// No data, address 0, type 01: the bytes add up to 1, and the checksum is the two's complement of
// that, 0xFF. It carries no line end, so a case can add its own or none.
const std::string ihex_end = ":00000001FF";

} // namespace

// ---- Intel HEX -----------------------------------------------------------------

TEST(IntelHex, RecordTypesLineEndsAndBlankLines) {
    // Used both as record data and as the expected bytes, so the cases depend on placement and not
    // on the values.
    const std::vector<std::uint8_t> four = pattern(4, 20);
    // Worked addresses: the linear record 0x0800 with offset 0x4000 gives 0x08004000, less the
    // base 0x4000. Segment 0x0200 times 16 is 0x2000, plus 0x0010 is 0x2010. In the 64 KiB case
    // the data starts at 0x0800FFFE, less the base 0x7FFE, and its last two bytes carry on at
    // 0x08010000 instead of wrapping. In the last case 0x2001 and 0x2002 are given twice with
    // equal values, which is no conflict.
    const Good cases[] = {
        {"CR LF line ends, lower-case digits, a trailing blank line",
         to_bytes(":03200000010203d7\r\n:00000001ff\r\n\r\n"),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"blank lines between records, no line end at the end",
         to_bytes("\n" + data_2000 + "\n\n" + ihex_end),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"a byte-order mark, blank lines and blanks before the first record",
         to_bytes("\xEF\xBB\xBF\r\n \n \t" + data_2000 + "\n  " + ihex_end + "\n"),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"extended linear address: the upper 16 bits, with the base",
         lines({ihex_record(4, 0, {0x08, 0x00}), ihex_record(0, 0x4000, four), ihex_end}),
         {{0x4000, four}},
         0x08000000},
        {"extended segment address: 16 times the segment",
         lines({ihex_record(2, 0, {0x02, 0x00}), ihex_record(0, 0x0010, four), ihex_end}),
         {{0x2010, four}}},
        {"a linear record that passes a 64 KiB edge goes on beyond it",
         lines({ihex_record(4, 0, {0x08, 0x00}), ihex_record(0, 0xFFFE, four), ihex_end}),
         {{0x7FFE, four}},
         0x08008000},
        {"start-address records are accepted and change nothing",
         lines({ihex_record(3, 0, {0x00, 0x00, 0x20, 0x00}), data_2000,
                ihex_record(5, 0, {0x08, 0x00, 0x20, 0x01}), ihex_end}),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"two records giving one address the same byte",
         lines({data_2000, ihex_record(0, 0x2001, {2, 3, 4}), ihex_end}),
         {{0x2000, bytes_of({1, 2, 3, 4})}}},
    };
    for (const Good &c : cases) {
        expect_good(c, ImageFormat::hex);
    }
}

// Covers faults within a record (digits, lengths, checksum, type) and faults of the file as a
// whole (order, end, emptiness, conflicts, range). Lines and columns count from 1, and a column
// includes the indentation: 'G' moves from column 12 to 14 behind two blanks.
TEST(IntelHex, EachBadRecordHasItsMessage) {
    const std::vector<std::uint8_t> four = {1, 2, 3, 4};
    // The record cut short also has a wrong checksum, so the length must be judged first; the one
    // that is too long has a correct checksum (0xD8), leaving the length as its sole fault. The
    // control character's literal is split because "\x01" would otherwise take the hex digits
    // after it into the escape. Under a segment record the offset wraps within 64 KiB: four bytes
    // at 0xFFFE fill 0xFFFE-0xFFFF, then 0x0-0x1, and the message names just the wrapped part.
    const Bad cases[] = {
        {"checksum", lines({":03200000010203D8", ihex_end}),
         "img: line 1: checksum mismatch: expected 0xd7, found 0xd8"},
        {"checksum of a later record", lines({data_2000, ":00000001FE"}),
         "img: line 2: checksum mismatch: expected 0xff, found 0xfe"},
        {"no hex digit", lines({":0320000001G203D7", ihex_end}),
         "img: line 1: malformed record: 'G' at column 12 is not a hex digit"},
        {"no hex digit in an indented record", lines({"  :0320000001G203D7", ihex_end}),
         "img: line 1: malformed record: 'G' at column 14 is not a hex digit"},
        {"a control character",
         to_bytes(":03200000\x01"
                  "10203D7\n" +
                  ihex_end + "\n"),
         "img: line 1: malformed record: byte 0x01 at column 10 is not a hex digit"},
        {"odd number of digits", lines({":03200000010203D", ihex_end}),
         "img: line 1: malformed record: an odd number of hex digits (15)"},
        {"no start code", lines({data_2000, "03200000010203D7", ihex_end}),
         "img: line 2: malformed record: it does not start with ':'"},
        {"shorter than a record", lines({":0000", ihex_end}),
         "img: line 1: truncated record: 2 bytes, a record has at least 5 (length, address, "
         "type, checksum)"},
        {"cut short", lines({":10200000010203", ihex_end}),
         "img: line 1: truncated record: its length byte says 16 data bytes, it holds 2"},
        {"longer than its length", lines({":0220000001020300D8", ihex_end}),
         "img: line 1: malformed record: its length byte says 2 data bytes, it holds 4"},
        {"unknown type", lines({ihex_record(6, 0x2000, four), ihex_end}),
         "img: line 1: unknown record type 0x06"},
        {"extended address of the wrong length", lines({ihex_record(4, 0, {1}), ihex_end}),
         "img: line 1: malformed extended linear address record: 1 data byte, 2 expected"},
        {"segment address of the wrong length", lines({ihex_record(2, 0, {1, 2, 3}), ihex_end}),
         "img: line 1: malformed extended segment address record: 3 data bytes, 2 expected"},
        {"start address of the wrong length", lines({ihex_record(5, 0, {1, 2}), ihex_end}),
         "img: line 1: malformed start linear address record: 2 data bytes, 4 expected"},
        {"end of file with data", lines({data_2000, ihex_record(1, 0, {0})}),
         "img: line 2: malformed end-of-file record: 1 data byte, 0 expected"},
        {"a record after the end", lines({data_2000, ihex_end, data_2000}),
         "img: line 3: a record after the end-of-file record of line 2"},
        {"no end-of-file record (a truncated file)", lines({data_2000, data_2000}),
         "img: line 2: the file ends without an end-of-file record (type 01)"},
        {"nothing at all",
         {},
         "img: line 1: the file ends without an end-of-file record (type 01)"},
        {"only the end", lines({ihex_end}),
         "img: line 1: the image is empty: no data before the end-of-file record"},
        {"only empty data records", lines({ihex_record(0, 0x2000, {}), ihex_end}),
         "img: line 2: the image is empty: no data before the end-of-file record"},
        {"two records giving one address different bytes",
         lines({data_2000, ihex_record(4, 0, {0, 0}), ihex_record(0, 0x2001, {2, 9}), ihex_end}),
         "img: line 3: address 0x2002 is given 0x09 here but 0x03 by line 1"},
        {"a segmented record wraps at 64 KiB, to below the application area",
         lines({ihex_record(2, 0, {0, 0}), ihex_record(0, 0xFFFE, four), ihex_end}),
         "img: line 2: data outside the application area: addresses 0x0-0x1, allowed "
         "0x2000-0xffff"},
        {"a binary forced as Intel HEX",
         {0x00, 0x01, 0x02},
         "img: line 1: malformed record: it does not start with ':'"},
    };
    for (const Bad &c : cases) {
        // The format is given, not detected, so the three binary bytes must fail as Intel HEX and
        // not pass as a raw image.
        expect_bad(c, ImageFormat::hex);
    }
}

// ---- S-record ------------------------------------------------------------------

namespace {

// srec_record('1', 0x2000, 2, {1, 2, 3}): its checksum is 0xD3.
const std::string s1_2000 = "S1062000010203D3";
// Count 3 covers the two address bytes and the checksum. S-record checksums are the ones'
// complement of the sum, so 0x03 gives 0xFC, where Intel HEX would take the two's complement,
// 0xFD.
const std::string s9 = "S9030000FC";

} // namespace

// The third argument of srec_record is the address width in bytes: 2 for S1, 3 for S2 and 4 for
// S3. The cases also fix how a file may end: with a termination record, or with a count record in
// last place.
TEST(SRecord, RecordTypesLineEndsAndBlankLines) {
    const std::vector<std::uint8_t> four = pattern(4, 21);
    // A count covers the data records before it, not headers, other counts or distinct addresses.
    // The same S1 record twice therefore needs an S6 of 2, and in the case with two counts the S5
    // says 1 and the later S6 says 2, as one S3 record came between them.
    const Good cases[] = {
        {"S1 with no header, no count, CR LF, lower case, a trailing blank line",
         to_bytes("S1062000010203d3\r\nS9030000fc\r\n\r\n"),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"S2: 24-bit addresses, with the base",
         lines({srec_record('2', 0x104000, 3, four), srec_record('8', 0, 3, {})}),
         {{0x4000, four}},
         0x100000},
        {"S3: 32-bit addresses, with the base",
         lines({srec_record('0', 0, 2, {'h', 'd', 'r'}), srec_record('3', 0x08004000, 4, four),
                srec_record('5', 1, 2, {}), srec_record('7', 0x08004000, 4, {})}),
         {{0x4000, four}},
         0x08000000},
        {"S6: a 24-bit count",
         lines({s1_2000, s1_2000, srec_record('6', 2, 3, {}), s9}),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"a count record as the last record, no termination (as srec_cat writes data without "
         "a start address)",
         lines({srec_record('0', 0, 2, {'h'}), s1_2000, srec_record('5', 1, 2, {}), ""}),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"an S6 count as the last record, after another count",
         lines({s1_2000, srec_record('5', 1, 2, {}), srec_record('3', 0x3000, 4, four),
                srec_record('6', 2, 3, {})}),
         {{0x2000, bytes_of({1, 2, 3})}, {0x3000, four}}},
        {"lower-case record letters, blanks before records, a byte-order mark and blank lines "
         "first",
         to_bytes("\xEF\xBB\xBF\n\r\n  s1062000010203d3\n\ts9030000fc\n"),
         {{0x2000, bytes_of({1, 2, 3})}}},
        {"records of every width in one file",
         lines({s1_2000, srec_record('2', 0x3000, 3, four), srec_record('3', 0x4000, 4, four), s9}),
         {{0x2000, bytes_of({1, 2, 3})}, {0x3000, four}, {0x4000, four}}},
        {"two records giving one address the same byte",
         lines({s1_2000, srec_record('1', 0x2002, 2, {3, 4}), s9}),
         {{0x2000, bytes_of({1, 2, 3, 4})}}},
    };
    for (const Good &c : cases) {
        // A failing case here reports its name through expect_good, and the cases after it are
        // still run.
        expect_good(c, ImageFormat::srec);
    }
}

// The S-record counterpart of the Intel HEX table, with the rules this format adds: record counts
// must match, and a file needs a termination record or a count in last place, so that a cut-off
// file is noticed.
TEST(SRecord, EachBadRecordHasItsMessage) {
    const Bad cases[] = {
        {"checksum", lines({"S1062000010203D4", s9}),
         "img: line 1: checksum mismatch: expected 0xd3, found 0xd4"},
        {"checksum of the termination", lines({s1_2000, "S9030000FD"}),
         "img: line 2: checksum mismatch: expected 0xfc, found 0xfd"},
        {"no hex digit", lines({"S10620000102x3D3", s9}),
         "img: line 1: malformed record: 'x' at column 13 is not a hex digit"},
        {"no hex digit in an indented record", lines({"\tS10620000102x3D3", s9}),
         "img: line 1: malformed record: 'x' at column 14 is not a hex digit"},
        {"odd number of digits", lines({"S1062000010203D", s9}),
         "img: line 1: malformed record: an odd number of hex digits (13)"},
        {"no 'S'", lines({s1_2000, ":00000001FF", s9}),
         "img: line 2: malformed record: it does not start with 'S'"},
        {"only 'S'", lines({"S", s9}), "img: line 1: truncated record: no record type after 'S'"},
        {"no count", lines({"S1", s9}), "img: line 1: truncated record: no count byte"},
        {"the reserved S4", lines({srec_record('4', 0x2000, 2, {1}), s9}),
         "img: line 1: unknown record type S4"},
        {"no type digit", lines({"SX062000010203D3", s9}), "img: line 1: unknown record type SX"},
        {"cut short", lines({"S1102000010203", s9}),
         "img: line 1: truncated record: its count byte is 16, but 5 bytes follow it"},
        {"longer than its count", lines({"S1032000010203D3", s9}),
         "img: line 1: malformed record: its count byte is 3, but 6 bytes follow it"},
        {"a count too small for the address", lines({"S10220DD", s9}),
         "img: line 1: malformed record: count 2 is less than its 2-byte address and a checksum"},
        {"a record count that does not match", lines({s1_2000, srec_record('5', 2, 2, {}), s9}),
         "img: line 2: record count mismatch: the S5 record counts 2 data records, the file "
         "has 1 before it"},
        {"a record after the termination", lines({s1_2000, s9, s1_2000}),
         "img: line 3: a record after the termination record of line 2"},
        {"no termination (a truncated file)", lines({srec_record('0', 0, 2, {}), s1_2000}),
         "img: line 2: the file ends without a termination record (S7, S8 or S9) or a count "
         "record (S5 or S6) as its last record"},
        {"a count record that is not the last",
         lines({s1_2000, srec_record('5', 1, 2, {}), s1_2000}),
         "img: line 3: the file ends without a termination record (S7, S8 or S9) or a count "
         "record (S5 or S6) as its last record"},
        {"the last count record's count does not match",
         lines({s1_2000, srec_record('5', 1, 2, {}), s1_2000, srec_record('5', 1, 2, {})}),
         "img: line 4: record count mismatch: the S5 record counts 1 data records, the file has "
         "2 before it"},
        {"only a count of none", lines({srec_record('0', 0, 2, {'x'}), srec_record('5', 0, 2, {})}),
         "img: line 2: the image is empty: no data before the count record"},
        {"only a header and the termination", lines({srec_record('0', 0, 2, {'x'}), s9}),
         "img: line 2: the image is empty: no data before the termination record"},
        {"a record reaching below the application area",
         lines({s1_2000, srec_record('3', 0x1FFF, 4, {0, 1, 7}), s9}),
         "img: line 2: data outside the application area: addresses 0x1fff-0x2001, allowed "
         "0x2000-0xffff"},
        {"two records giving one address different bytes",
         lines({s1_2000, srec_record('3', 0x2001, 4, {2, 7}), s9}),
         "img: line 2: address 0x2002 is given 0x07 here but 0x03 by line 1"},
        {"a binary forced as S-record",
         {0x53, 0x31, 0xFF},
         "img: line 1: malformed record: byte 0xff at column 3 is not a hex digit"},
    };
    for (const Bad &c : cases) {
        // With the format forced, the bytes 0x53 0x31 read as "S1", so the binary case gets past
        // the start and type checks and fails at its third byte.
        expect_bad(c, ImageFormat::srec);
    }
}
