// The scanner's codes: a line a code, SLOT=CODE for one slot, each code
// given once, the slot's own before those of the next unit.
#include "app/identity/scan.h"

#include <gtest/gtest.h>

#include <string>

using namespace shfw::identity;

namespace {

const auto known = [](const std::string &slot) { return slot == "A" || slot == "B=2"; };

TEST(Scan, ALineIsACodeOrACodeForASlot) {
    const std::vector<std::tuple<std::string, std::string, std::string>> taken{
        {"  LBL-0001 ", "", "LBL-0001"},   {"A=LBL-0002", "A", "LBL-0002"},
        {"A = LBL-0003", "A", "LBL-0003"}, {"B=2=LBL-0004", "B=2", "LBL-0004"},
        {"with space", "", "with space"},
    };
    for (const auto &[line, slot, code] : taken) {
        SCOPED_TRACE(line);
        std::string why;
        const auto scanned = parse_scanned(line, why);
        ASSERT_TRUE(scanned) << why;
        EXPECT_EQ(scanned->slot, slot);
        EXPECT_EQ(scanned->code, code);
    }
    for (const std::string &line : std::vector<std::string>{
             "", "   ", "=X", "A=", "tab\x01", std::string(129, 'x'), std::string("caf\xC3\xA9")}) {
        SCOPED_TRACE(line);
        std::string why;
        EXPECT_FALSE(parse_scanned(line, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(Scan, EachCodeGoesToOneUnit) {
    CodeBook book;
    std::string why;
    for (const char *line : {"C1", "C2", "B=2=C3"}) {
        const auto scanned = book.read(line, known, why);
        ASSERT_TRUE(scanned) << why;
        book.keep(*scanned);
    }
    EXPECT_FALSE(book.read("C1", known, why));
    EXPECT_NE(why.find("the code C1 was read before"), std::string::npos) << why;
    EXPECT_FALSE(book.read("A=C2", known, why)) << "seen as the next unit's";
    EXPECT_FALSE(book.read("Z=C9", known, why));
    EXPECT_NE(why.find("no slot is named 'Z'"), std::string::npos) << why;
    EXPECT_FALSE(book.seen("C9")) << "a refused code is not used up";
    // The slot's own code first, then the next units' in the order read.
    EXPECT_EQ(book.take("B=2"), "C3");
    EXPECT_EQ(book.take("B=2"), "C1");
    EXPECT_EQ(book.take("A"), "C2");
    EXPECT_EQ(book.take("A"), std::nullopt);
}

} // namespace
