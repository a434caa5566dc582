#include "app/identity/plan.h"

#include "app/core/text.h"

#include <algorithm>
#include <map>

namespace shfw::identity {

namespace {

// Every place the plan writes, with what messages call it.
std::vector<std::pair<std::string, const Place *>> places_of(const Plan &plan) {
    std::vector<std::pair<std::string, const Place *>> places;
    if (plan.serial.place) {
        places.emplace_back("the serial", &*plan.serial.place);
    }
    std::transform(plan.fields.begin(), plan.fields.end(), std::back_inserter(places),
                   [](const ListField &field) {
                       return std::pair<std::string, const Place *>("the field " + field.name,
                                                                    &field.place);
                   });
    return places;
}

std::string range_text(const Place &place) {
    return core::hex_address(place.address) + " to " + core::hex_address(place.end() - 1);
}

// The row's value of one field in its format, or the fault.
std::optional<Encoded> value_of(const std::string &value, const Format &format,
                                const std::string &where, std::string &error) {
    std::string why;
    std::optional<Encoded> encoded = encode_value(format, value, why);
    if (!encoded) {
        error = where + why;
    }
    return encoded;
}

// The columns and the places agree: each place has its column, each column
// after the first is placed. The column of each field, in the plan's order.
std::optional<std::vector<std::size_t>> columns_of(const CsvTable &table, const std::string &name,
                                                   const Plan &plan, std::string &error) {
    std::vector<std::size_t> columns;
    for (const ListField &field : plan.fields) {
        const auto found = std::find(table.header.begin() + 1, table.header.end(), field.name);
        if (found == table.header.end()) {
            error = name + " line 1: the field " + field.name + " is placed (unit_data." +
                    field.name + ") but the list has no column of it";
            return std::nullopt;
        }
        columns.push_back(static_cast<std::size_t>(found - table.header.begin()));
    }
    for (std::size_t column = 1; column < table.header.size(); ++column) {
        if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
            error = name + " line 1: the column " + table.header[column] +
                    " is placed nowhere: give it a [unit_data." + table.header[column] +
                    "] table with its address and format (or --unit-field " + table.header[column] +
                    "=ADDRESS,FORMAT), or take it out of the list";
            return std::nullopt;
        }
    }
    return columns;
}

// The row's serial: in the serial's format when it is placed, else text of
// printable ASCII.
bool read_serial(const CsvRow &row, const std::string &where, const Plan &plan, ListRow &into,
                 std::string &error) {
    const std::string &serial = row.fields.front();
    if (plan.serial.place) {
        std::optional<Encoded> bytes = value_of(serial, plan.serial.place->format, where, error);
        if (!bytes) {
            return false;
        }
        into.serial = bytes->text;
        into.serial_bytes = std::move(bytes);
        return true;
    }
    if (serial.empty() || serial.size() > 64 ||
        std::any_of(serial.begin(), serial.end(), [](char c) { return c < 0x21 || c > 0x7E; })) {
        error = where + "'" + core::shown(serial) +
                "' is not a serial of 1 to 64 printable ASCII characters without spaces";
        return false;
    }
    into.serial = serial;
    return true;
}

} // namespace

std::string check_places(const Plan &plan) {
    const auto places = places_of(plan);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const auto &[name, place] = places[i];
        if (place->address < area_begin || place->end() > area_end) {
            return name + " at " + core::hex_address(place->address) + " (" +
                   core::plural(place->format.size, "byte", "bytes") +
                   ") does not lie inside the application area, 0x2000 to 0xffff";
        }
        for (std::size_t k = 0; k < i; ++k) {
            const auto &[other, before] = places[k];
            if (place->address < before->end() && before->address < place->end()) {
                std::string said = name;
                said.append(" (").append(range_text(*place)).append(") overlaps ");
                return said.append(other).append(" (").append(range_text(*before)).append(")");
            }
        }
    }
    return {};
}

std::string check_image(const Plan &plan, const HubImage &image) {
    const auto places = places_of(plan);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const auto &[name, place] = places[i];
        if (i == 0 && plan.serial.place && plan.serial.overwrite) {
            continue;
        }
        for (std::uint32_t at = place->address; at < place->end(); ++at) {
            if (image.present[at] != 0 && image.bytes[at] != 0xFF) {
                return name + " (" + range_text(*place) + ") would overwrite the image's byte at " +
                       core::hex_address(at) + " (0x" + core::hex_of(&image.bytes[at], 1) +
                       "), where the image must leave 0xFF" +
                       (i == 0 && plan.serial.place ? " (--serial-overwrite writes over it)" : "");
            }
        }
    }
    return {};
}

std::optional<UnitList> read_list(const CsvTable &table, const std::string &name, const Plan &plan,
                                  std::string &error) {
    const auto columns = columns_of(table, name, plan, error);
    if (!columns) {
        return std::nullopt;
    }
    UnitList list;
    list.file = name;
    list.serial_column = table.header.front();
    std::map<std::string, std::uint32_t> lines; // of each serial
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const CsvRow &row = table.rows[r];
        const std::string at =
            name + " line " + std::to_string(row.line) + " (row " + std::to_string(r + 1) + ")";
        ListRow unit;
        unit.line = row.line;
        if (!read_serial(row, at + ", field " + list.serial_column + ": ", plan, unit, error)) {
            return std::nullopt;
        }
        if (const auto [seen, added] = lines.emplace(unit.serial, row.line); !added) {
            error = at + ", field " + list.serial_column + ": the serial " + unit.serial +
                    " stands in the list twice (line " + std::to_string(seen->second) +
                    " has it too)";
            return std::nullopt;
        }
        for (std::size_t f = 0; f < plan.fields.size(); ++f) {
            const ListField &field = plan.fields[f];
            std::optional<Encoded> value = value_of(row.fields[(*columns)[f]], field.place.format,
                                                    at + ", field " + field.name + ": ", error);
            if (!value) {
                return std::nullopt;
            }
            unit.values.push_back(std::move(*value));
        }
        list.rows.push_back(std::move(unit));
    }
    if (list.rows.empty()) {
        error = name + ": the list names its fields but holds no unit";
        return std::nullopt;
    }
    return list;
}

void apply(const Patch &patch, HubImage &image) {
    for (const auto &[address, bytes] : patch) {
        for (std::size_t i = 0; i < bytes.size() && address + i < image.bytes.size(); ++i) {
            if (image.present[address + i] == 0) {
                image.present[address + i] = 1;
                ++image.data_bytes;
            }
            image.bytes[address + i] = bytes[i];
        }
    }
}

std::vector<std::uint16_t> field_blocks(const Plan &plan) {
    std::vector<std::uint16_t> blocks;
    for (const auto &[name, place] : places_of(plan)) {
        for (std::uint32_t block = place->address / block_size;
             block <= (place->end() - 1) / block_size; ++block) {
            blocks.push_back(static_cast<std::uint16_t>(block));
        }
    }
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    return blocks;
}

std::optional<Given> kept_from(const Plan &plan, std::span<const std::uint8_t> flash,
                               std::string &error) {
    const Place &place = *plan.serial.place;
    const auto bytes_at = [&](const Place &at) {
        return flash.subspan(at.address, at.format.size);
    };
    if (erased(bytes_at(place))) {
        return std::nullopt;
    }
    const std::optional<std::string> serial = decode(place.format, bytes_at(place));
    if (!serial) {
        error = "the unit holds 0x" + core::hex_of(bytes_at(place).data(), place.format.size) +
                " at the serial's place " + core::hex_address(place.address) +
                ", which is no serial of " + place.format.name +
                " (--keep-serial keeps a serial, not other bytes)";
        return std::nullopt;
    }
    Given given;
    given.serial = *serial;
    given.kept = true;
    given.patch.emplace_back(
        place.address, std::vector<std::uint8_t>(bytes_at(place).begin(), bytes_at(place).end()));
    for (const ListField &field : plan.fields) {
        const auto bytes = bytes_at(field.place);
        // A field the unit never had is left erased, as the image leaves it.
        if (const auto value = decode(field.place.format, bytes); value && !erased(bytes)) {
            given.data.emplace_back(field.name, *value);
            given.patch.emplace_back(field.place.address,
                                     std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    }
    return given;
}

std::optional<Given> given_number(const Plan &plan, std::uint64_t n, std::string &error) {
    std::optional<Encoded> encoded = encode_number(plan.serial.place->format, n, error);
    if (!encoded) {
        return std::nullopt;
    }
    Given given;
    given.serial = encoded->text;
    given.pool = plan.serial.pool;
    given.patch.emplace_back(plan.serial.place->address, std::move(encoded->bytes));
    return given;
}

Given given_row(const Plan &plan, const ListRow &row) {
    Given given;
    given.serial = row.serial;
    given.pool = plan.serial.pool;
    if (plan.serial.place && row.serial_bytes) {
        given.patch.emplace_back(plan.serial.place->address, row.serial_bytes->bytes);
    }
    for (std::size_t f = 0; f < plan.fields.size() && f < row.values.size(); ++f) {
        given.data.emplace_back(plan.fields[f].name, row.values[f].text);
        given.patch.emplace_back(plan.fields[f].place.address, row.values[f].bytes);
    }
    return given;
}

} // namespace shfw::identity
