// What makes each unit its own: its serial number (from a pool's counter,
// or the first column of the unit-data list) and the list's other fields,
// each placed at an address of the hub's flash in a format. The plan is
// read and checked once, before any unit is programmed: every field lies
// inside the application area, no two overlap, and none covers bytes the
// image gives (the serial may, with --serial-overwrite); every row of the
// list fits its formats, and no serial stands in it twice. A unit's values
// are then patched into the bytes its write sends, so that they travel in
// the same CRC-protected frames as the image and the verify reads them back.
#pragma once

#include "app/identity/csv.h"
#include "app/identity/format.h"
#include "image/image_file.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shfw::identity {

// A field of the flash: where it starts, and its format (its size).
struct Place {
    std::uint32_t address = 0;
    Format format;
    std::uint32_t end() const { return address + static_cast<std::uint32_t>(format.size); }
};

// A field of the list, placed.
struct ListField {
    std::string name;
    Place place;
};

// One unit of the list: its serial, and each field's value in the order of
// the plan's fields, as written and as the record shows it.
struct ListRow {
    std::uint32_t line = 0;
    std::string serial; // as the record shows it (in the serial's format when it is placed)
    std::optional<Encoded> serial_bytes;
    std::vector<Encoded> values;
};

struct UnitList {
    std::string file;
    std::string serial_column; // the header's first name
    std::vector<ListRow> rows;
};

// The serial's own settings besides its place.
struct SerialSettings {
    std::optional<Place> place; // none: a list's serial, only recorded
    std::uint64_t start = 1;
    std::uint64_t step = 1;
    std::string pool;
    bool overwrite = false; // the serial may cover bytes the image gives
    bool keep = false;      // a unit that holds a serial at the place keeps it
};

struct Plan {
    SerialSettings serial;
    std::vector<ListField> fields;
    std::optional<UnitList> list;

    // Whether any unit gets a value of its own.
    bool any() const { return serial.place || list; }
    // The pool's serials come from the list.
    bool from_list() const { return list.has_value(); }
};

// The application area every field must lie in.
inline constexpr std::uint32_t area_begin = 0x2000;
inline constexpr std::uint32_t area_end = 0x10000;

// What is wrong with the places (outside the area, overlapping each
// other), or empty.
std::string check_places(const Plan &plan);

// What is wrong with the places against the image: a field over bytes the
// image gives that are not 0xFF (the serial's, unless `overwrite`), naming
// the address; or empty.
std::string check_image(const Plan &plan, const HubImage &image);

// The list of `table` (the file `name`) for the plan's fields and serial:
// every field the plan places has its column and every column after the
// first is placed; every value fits its format; no serial stands twice.
// nullopt with the first fault, naming the file, its line, the row and the
// field.
std::optional<UnitList> read_list(const CsvTable &table, const std::string &name, const Plan &plan,
                                  std::string &error);

// The unit's values as they go into its flash: an address each, and its
// bytes.
using Patch = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

// Puts each value's bytes into `image` as bytes the image gives, so that
// the blocks holding them are written and verified.
void apply(const Patch &patch, HubImage &image);

// The blocks that hold the plan's fields (the serial's first), in ascending
// order: those --keep-serial reads first.
std::vector<std::uint16_t> field_blocks(const Plan &plan);

// What a unit was given: its serial (as written), the pool it was taken
// from (empty when it kept its own), whether it kept its own, the list's
// fields as written, and their bytes.
struct Given {
    std::string serial;
    std::string pool;
    bool kept = false;
    std::vector<std::pair<std::string, std::string>> data;
    Patch patch;
};

// A unit's flash (the blocks of field_blocks() read into a 64 KiB copy) with
// a serial at the serial's place: what it keeps (its serial and each field
// as it holds them). nullopt when the serial's bytes are erased (it keeps
// nothing); `error` set when they are no serial of the format.
std::optional<Given> kept_from(const Plan &plan, std::span<const std::uint8_t> flash,
                               std::string &error);

// The values of a counter's number, or of a list's row.
std::optional<Given> given_number(const Plan &plan, std::uint64_t n, std::string &error);
Given given_row(const Plan &plan, const ListRow &row);

} // namespace shfw::identity
