// The unit-data list and the plan: the CSV read as spreadsheets write it,
// every fault named by its file, line, row and field; the places checked
// against each other and the image; a unit's values patched in, and what a
// unit keeps read back.
#include "app/identity/csv.h"
#include "app/identity/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace shfw::identity;
using shfw::HubImage;

namespace {

// Unlike a recorded test failure, value() throws on a bad format. The constants mac and key call
// this while the program starts, so a bad name there ends it before any test runs.
Format format_of(const std::string &text) {
    std::string error;
    return parse_format(text, error).value();
}

// A failed parse is recorded and gives a table without rows, so check the number of rows before
// indexing where that matters.
CsvTable table_of(const std::string &text) {
    std::string error;
    const auto table = parse_csv(text, "units.csv", error);
    EXPECT_TRUE(table) << error;
    return table.value_or(CsvTable{});
}

TEST(Csv, ReadsWhatSpreadsheetsWrite) {
    // Four spellings of one table: LF ends, CRLF ends, a byte order mark with no final newline,
    // and blank lines with a quoted field. Blank lines must not become rows.
    const std::vector<std::string> texts{
        "serial,mac\n1,00:11\n2,00:12\n",
        "serial,mac\r\n1,00:11\r\n2,00:12\r\n",
        "\xEF\xBB\xBFserial,mac\n1,00:11\n2,00:12",
        "serial,mac\n\n1,\"00:11\"\n\r\n2,00:12\n\n",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        const CsvTable table = table_of(text);
        EXPECT_EQ(table.header, (std::vector<std::string>{"serial", "mac"}));
        ASSERT_EQ(table.rows.size(), 2U);
        EXPECT_EQ(table.rows[0].fields, (std::vector<std::string>{"1", "00:11"}));
        EXPECT_EQ(table.rows[1].fields, (std::vector<std::string>{"2", "00:12"}));
    }
    // Inside quotes a comma is text and a doubled quote is one quote, so the first note reads a,
    // "b". The second is a pair of quotes with nothing between, which is an empty field and not a
    // missing one.
    const CsvTable quoted = table_of("serial,note\n7,\"a, \"\"b\"\"\"\n8,\"\"\n");
    EXPECT_EQ(quoted.rows[0].fields[1], "a, \"b\"");
    EXPECT_EQ(quoted.rows[1].fields[1], "");
    EXPECT_EQ(quoted.rows[1].line, 3U);
}

TEST(Csv, NamesTheLineTheRowAndTheFieldOfAFault) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"serial,mac\n1,00:11\n2\n", "units.csv line 3 (row 2): the field mac is missing"},
        {"serial,mac\n1,00,11\n", "units.csv line 2 (row 1): 3 fields, but the header names 2"},
        {"serial,mac\n1,\"00:11\n", "units.csv line 2 (row 1), field mac: a quoted field holds"},
        {"serial,mac\n1,\"00:11", "line 2 (row 1), field mac: a quoted field is not closed"},
        {"serial,mac\n1,00\"11\n", "line 2 (row 1), field mac: a '\"' inside a field"},
        {"serial,mac\n1,\"00\"11\n", "line 2 (row 1), field mac: text after a quoted field"},
        {"serial,mac\n1,0\x01\n", "line 2 (row 1), field mac: a control character"},
        {"serial,mac\n1,00\r11\n", "field mac: a control character"},
        {"serial,serial\n1,2\n", "units.csv line 1: the header names the field serial twice"},
        {"serial,m a c\n", "units.csv line 1: the header's field 2 'm a c' is not a name"},
        {"serial,\n", "the header's field 2 '' is not a name"},
        {"", "units.csv: the list is empty"},
        {"\n\n", "units.csv: the list is empty"},
        {"serial\n" + std::string(257, '1') + "\n", "field serial: the field is longer than 256"},
    };
    for (const auto &[text, fault] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parse_csv(text, "units.csv", error));
        EXPECT_NE(error.find(fault), std::string::npos) << error;
    }
}

// Without a place the plan still has a serial, but it is not written to the unit. The pool has a
// name so that a test can tell a serial taken from it from one that was kept.
Plan plan_with(const std::vector<ListField> &fields, std::optional<Place> serial = std::nullopt) {
    Plan plan;
    plan.serial.place = std::move(serial);
    plan.serial.pool = "fw.bin";
    plan.fields = fields;
    return plan;
}

// Takes up 0x3F00 to 0x3F05. The tests below choose their addresses around this range.
const ListField mac{"mac", {0x3F00, format_of("hex:6")}};
// Takes up 0x3F10 to 0x3F1F, clear of the MAC.
const ListField key{"key", {0x3F10, format_of("hex:16")}};

TEST(UnitList, GivesEachRowItsValuesInThePlansOrder) {
    // The plan names key before mac while the list's columns run the other way round; the values
    // must come out in the plan's order.
    const Plan plan = plan_with({key, mac}, Place{0x3F40, format_of("text:SH-{n:04}")});
    std::string error;
    // One serial is a bare number and the other is written in full. Both are brought to the same
    // form, SH-0017 and SH-0018.
    const auto list =
        read_list(table_of("serial,mac,key\n17,00:11:22:33:44:55,000102030405060708090a0b0c0d0e0f\n"
                           "SH-0018,66-77-88-99-aa-bb,ffeeddccbbaa99887766554433221100\n"),
                  "units.csv", plan, error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->rows.size(), 2U);
    EXPECT_EQ(list->rows[0].serial, "SH-0017");
    EXPECT_EQ(list->rows[1].serial, "SH-0018");
    const Given given = given_row(plan, list->rows[1]);
    EXPECT_EQ(given.serial, "SH-0018");
    EXPECT_EQ(given.data,
              (std::vector<std::pair<std::string, std::string>>{
                  {"key", "ffeeddccbbaa99887766554433221100"}, {"mac", "66778899aabb"}}));
    HubImage image;
    apply(given.patch, image);
    // The serial's seven characters end at 0x3F46, and the range's end is one past that.
    EXPECT_EQ(std::string(image.bytes.begin() + 0x3F40, image.bytes.begin() + 0x3F47), "SH-0018");
    EXPECT_EQ(image.bytes[0x3F00], 0x66);
    EXPECT_EQ(image.bytes[0x3F1F], 0x00);
    // Counts the bytes that were placed and not the gaps between them: 29 here, though they span
    // from 0x3F00 to 0x3F46.
    EXPECT_EQ(image.data_bytes, 7U + 6U + 16U);
    // 0x3F00 / 512 is 31, the block from 0x3E00 to 0x3FFF. All three places lie in it, and it is
    // listed once.
    EXPECT_EQ(image.blocks(), (std::vector<std::uint16_t>{0x3F00 / 512}));
}

TEST(UnitList, IsRefusedForARowOrAColumnThatDoesNotFit) {
    const Plan plan = plan_with({mac}, Place{0x3F40, format_of("u32le")});
    // Serials are compared by value and not by spelling, so "0x1" repeats "1". The blank line
    // before it moves the line to 4 while the row stays 2. Columns and plan must match both ways:
    // a column with no place is refused, and so is a placed field with no column.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"serial,mac\n1,00:11:22:33:44:55\n2,00:11:22:33:44\n",
         "units.csv line 3 (row 2), field mac: '00:11:22:33:44' is not 6 bytes"},
        {"serial,mac\n1,00:11:22:33:44:55\n\n0x1,00:11:22:33:44:56\n",
         "units.csv line 4 (row 2), field serial: the serial 1 stands in the list twice (line 2"},
        {"serial,mac\n4294967296,00:11:22:33:44:55\n",
         "line 2 (row 1), field serial: '4294967296'"},
        {"serial,mac,note\n1,00:11:22:33:44:55,x\n", "the column note is placed nowhere"},
        {"serial,mca\n1,00:11:22:33:44:55\n", "the field mac is placed (unit_data.mac) but"},
        {"serial,mac\n", "holds no unit"},
    };
    for (const auto &[text, fault] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(read_list(table_of(text), "units.csv", plan, error));
        EXPECT_NE(error.find(fault), std::string::npos) << error;
    }
    // A list's serial that is not placed is text, without spaces.
    std::string error;
    // With no place there is no format to check the serial against, so a rule for plain text
    // applies instead.
    EXPECT_FALSE(read_list(table_of("serial,mac\nA 1,00:11:22:33:44:55\n"), "units.csv",
                           plan_with({mac}), error));
    EXPECT_NE(error.find("field serial: 'A 1' is not a serial"), std::string::npos) << error;
}

TEST(Places, LieInsideTheAreaApartFromEachOtherAndTheImage) {
    // The area's end is 0xFFFF: six bytes at 0xFFFA just fit, four at 0xFFFE do not. Ranges are
    // printed with their last byte included, so a serial at 0x3F04 shares two bytes with the MAC,
    // and one at 0x3F06 touches it without overlap.
    const std::vector<std::pair<Plan, std::string>> cases{
        {plan_with({}, Place{0x1FFE, format_of("u32le")}), "the serial at 0x1ffe (4 bytes) does "
                                                           "not lie inside the application area"},
        {plan_with({}, Place{0xFFFE, format_of("u32le")}), "does not lie inside"},
        {plan_with({{"mac", {0xFFFA, format_of("hex:6")}}}), ""},
        {plan_with({mac}, Place{0x3F04, format_of("u32le")}),
         "the field mac (0x3f00 to 0x3f05) overlaps the serial (0x3f04 to 0x3f07)"},
        {plan_with({mac, {"key", {0x3F05, format_of("hex:2")}}}),
         "the field key (0x3f05 to 0x3f06) overlaps the field mac"},
        {plan_with({mac}, Place{0x3F06, format_of("u32le")}), ""},
    };
    for (const auto &[plan, fault] : cases) {
        SCOPED_TRACE(fault);
        const std::string found = check_places(plan);
        // No fault is an empty string. It has to be compared as a whole, since a search for an
        // empty text succeeds in any message.
        if (fault.empty()) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_NE(found.find(fault), std::string::npos) << found;
        }
    }
    HubImage image;
    // A byte counts as the image's once present is set. This one lies in the MAC's range, but its
    // value is that of erased flash.
    image.present[0x3F02] = 1;
    image.bytes[0x3F02] = 0xFF; // the image leaves 0xFF there: nothing to overwrite
    // This byte is in the serial's range, 0x3F06 to 0x3F09, and is not 0xFF, so it is the one to
    // be reported.
    image.present[0x3F07] = 1;
    image.bytes[0x3F07] = 0x00;
    Plan plan = plan_with({mac}, Place{0x3F06, format_of("u32le")});
    EXPECT_EQ(check_image(plan, image),
              "the serial (0x3f06 to 0x3f09) would overwrite the image's byte at 0x3f07 (0x00), "
              "where the image must leave 0xFF (--serial-overwrite writes over it)");
    plan.serial.overwrite = true;
    EXPECT_EQ(check_image(plan, image), "");
    // The serial's overwrite is still on, and a byte under the MAC is refused all the same: the
    // permission does not reach the fields.
    image.bytes[0x3F01] = 0x12;
    image.present[0x3F01] = 1;
    EXPECT_NE(check_image(plan, image)
                  .find("the field mac (0x3f00 to 0x3f05) would overwrite the "
                        "image's byte at 0x3f01"),
              std::string::npos);
}

TEST(Kept, ASerialTheUnitHoldsAndItsFields) {
    Plan plan = plan_with({mac}, Place{0x3F40, format_of("ascii:4")});
    plan.serial.keep = true;
    EXPECT_EQ(field_blocks(plan), (std::vector<std::uint16_t>{0x3F00 / 512}));
    // A whole flash of 64 KiB, erased, so both the serial's place and the MAC's start out blank.
    std::vector<std::uint8_t> flash(0x10000, 0xFF);
    std::string error;
    // A blank unit gives no result and no error, while a damaged serial gives no result with an
    // error. A caller must look at both to tell them apart.
    EXPECT_FALSE(kept_from(plan, flash, error));
    EXPECT_EQ(error, "");
    const std::string serial = "0042";
    std::copy(serial.begin(), serial.end(), flash.begin() + 0x3F40);
    const auto kept = kept_from(plan, flash, error);
    ASSERT_TRUE(kept) << error;
    EXPECT_TRUE(kept->kept);
    EXPECT_EQ(kept->serial, "0042");
    // The plan has a pool, but a kept serial was not taken from it, so none is named.
    EXPECT_EQ(kept->pool, "");
    EXPECT_TRUE(kept->data.empty()); // its MAC was never written
    for (std::size_t i = 0; i < 6; ++i) {
        flash[0x3F00 + i] = static_cast<std::uint8_t>(i);
    }
    // The fields are read from the flash again on each call, so the MAC now appears, written in
    // the list's normal form.
    const auto with_mac = kept_from(plan, flash, error);
    ASSERT_TRUE(with_mac);
    EXPECT_EQ(with_mac->data,
              (std::vector<std::pair<std::string, std::string>>{{"mac", "000102030405"}}));
    // The place now holds "0x42", bytes 30 78 34 32: neither blank nor four digits. It must be
    // reported and not taken for an empty place, or the unit would get a second serial.
    flash[0x3F41] = 'x';
    EXPECT_FALSE(kept_from(plan, flash, error));
    EXPECT_NE(error.find("the unit holds 0x30783432 at the serial's place 0x3f40, which is no "
                         "serial of ascii:4"),
              std::string::npos)
        << error;
}

} // namespace
