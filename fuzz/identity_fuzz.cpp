// Fuzzes what makes each unit its own from outside: a unit-data list (a
// CSV file), and a format (--serial-format, a [unit_data.FIELD] format,
// a text:TEMPLATE) with the values a list gives it. The first byte says
// which. None may crash; a table read has as many fields in each row as its
// header and no control character in a field; a refusal says why, naming
// the file; a format read encodes every number that fits it into exactly
// its size, and what it encodes reads back as the same text; a list read
// for a plan gives each row its serial's bytes in the serial's size.
#include "app/identity/csv.h"
#include "app/identity/format.h"
#include "app/identity/plan.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace shfw;

void table(std::string_view text) {
    std::string error;
    const auto read = identity::parse_csv(text, "units.csv", error);
    if (!read) {
        if (error.rfind("units.csv", 0) != 0) {
            std::abort();
        }
        return;
    }
    for (const identity::CsvRow &row : read->rows) {
        if (row.fields.size() != read->header.size()) {
            std::abort();
        }
        for (const std::string &field : row.fields) {
            for (const char c : field) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    std::abort();
                }
            }
        }
    }
}

void encodes(const identity::Format &format, std::uint64_t n) {
    std::string error;
    const auto encoded = identity::encode_number(format, n, error);
    if (!encoded) {
        if (error.empty() || n <= format.largest()) {
            std::abort(); // a number that fits is encoded
        }
        return;
    }
    if (encoded->bytes.size() != format.size || n > format.largest()) {
        std::abort();
    }
    if (identity::decode(format, encoded->bytes) != encoded->text) {
        std::abort();
    }
}

// The first line a format, the rest numbers (8 bytes each) or a list.
void format(std::string_view text, bool list) {
    const std::size_t end = text.find('\n');
    const std::string_view name = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? "" : text.substr(end + 1);
    std::string error;
    const auto read = identity::parse_format(name, error);
    if (!read) {
        if (error.empty()) {
            std::abort();
        }
        return;
    }
    if (read->size == 0 || read->size > identity::max_field_bytes) {
        std::abort();
    }
    if (!list) {
        if (read->numeric()) {
            encodes(*read, 0);
            encodes(*read, read->largest());
            for (std::size_t at = 0; at + 8 <= rest.size(); at += 8) {
                std::uint64_t n = 0;
                std::memcpy(&n, rest.data() + at, 8);
                encodes(*read, n);
            }
        }
        const auto value = identity::encode_value(*read, rest, error);
        if (value && value->bytes.size() != read->size) {
            std::abort();
        }
        return;
    }
    const auto csv = identity::parse_csv(rest, "units.csv", error);
    if (!csv) {
        return;
    }
    identity::Plan plan;
    plan.serial.place = identity::Place{0x3000, *read};
    plan.serial.pool = "units.csv";
    const auto rows = identity::read_list(*csv, "units.csv", plan, error);
    if (!rows) {
        if (error.rfind("units.csv", 0) != 0) {
            std::abort();
        }
        return;
    }
    for (const identity::ListRow &row : rows->rows) {
        if (!row.serial_bytes || row.serial_bytes->bytes.size() != read->size) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        table(text);
        break;
    case 1:
        format(text, false);
        break;
    default:
        format(text, true);
        break;
    }
    return 0;
}
