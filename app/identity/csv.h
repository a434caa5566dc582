// Comma-separated values as spreadsheets and scripts write them (RFC 4180):
// a header row naming the fields, then one row a record; a field may be
// quoted ("..."), and then hold commas and "" for a quote; rows end with LF
// or CR LF; a UTF-8 byte-order mark before the header is no text; blank
// lines are skipped. It is outside input: a fault is named by the file, its
// line, the row and the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shfw::identity {

// The largest list file read, and the longest field.
inline constexpr std::size_t max_list_file_bytes = std::size_t{32} << 20;
inline constexpr std::size_t max_csv_field_bytes = 256;

struct CsvRow {
    std::uint32_t line = 0; // where it starts in the file
    std::vector<std::string> fields;
};

struct CsvTable {
    std::vector<std::string> header;
    std::vector<CsvRow> rows;
};

// The table of `text` (the file `name`), or nullopt with the first fault:
// "NAME line L: ..." (and the row and field where there are ones). The
// header's names are letters, digits, '_', '-' and '.', each once; every row
// has as many fields as the header; no field holds a control character.
std::optional<CsvTable> parse_csv(std::string_view text, const std::string &name,
                                  std::string &error);

} // namespace shfw::identity
