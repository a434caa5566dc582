// Motorola S-record images: S0 header, S1/S2/S3 data with 16-, 24- and
// 32-bit addresses, S5/S6 record counts, S7/S8/S9 termination. A file ends
// with a termination record or, as srec_cat writes one for data without a
// start address, with a count record: the count proves that no data record
// was cut off.
#include "image/image_parse.h"

namespace shfw::image_detail {

namespace {

// Bytes of the address field of each record type, 0 for the reserved S4.
constexpr std::size_t address_bytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

} // namespace

bool parse_srec(Content &content, Placer &placer, Sha256 *digest) {
    std::uint64_t data_records = 0;
    std::vector<std::uint8_t> record;
    const auto read = [&](const TextLine &line, RecordRole &role) {
        const std::uint64_t number = line.number;
        const std::string_view text = line.text;
        if (text.size() < 2) {
            return placer.fail(at_line(number), "truncated record: no record type after 'S'");
        }
        const char type = text[1];
        std::string name = "S";
        name += type;
        if (type < '0' || type > '9' || type == '4') {
            const auto c = static_cast<unsigned char>(type);
            return placer.fail(at_line(number),
                               "unknown record type " +
                                   (c > 0x20 && c < 0x7F ? name : "'S' and " + shown_char(type)));
        }
        if (!decode_record(text.substr(2), line.column + 2, number, placer, record)) {
            return false;
        }
        const std::size_t width = address_bytes[type - '0'];
        if (record.empty()) {
            return placer.fail(at_line(number), "truncated record: no count byte");
        }
        const std::size_t count = record[0];
        if (record.size() - 1 != count) {
            return placer.fail(at_line(number),
                               std::string(record.size() - 1 < count ? "truncated" : "malformed") +
                                   " record: its count byte is " + std::to_string(count) +
                                   ", but " + count_of(record.size() - 1, "byte") +
                                   (record.size() == 2 ? " follows" : " follow") + " it");
        }
        if (count < width + 1) {
            return placer.fail(at_line(number), "malformed record: count " + std::to_string(count) +
                                                    " is less than its " + std::to_string(width) +
                                                    "-byte address and a checksum");
        }
        if (!check_checksum(record, ~sum_before_checksum(record) & 0xFF, number, placer)) {
            return false;
        }
        std::uint64_t address = 0;
        for (std::size_t i = 0; i < width; ++i) {
            address = address << 8 | record[1 + i];
        }
        const std::span<const std::uint8_t> data(record.data() + 1 + width, count - width - 1);
        switch (type) {
        case '1':
        case '2':
        case '3':
            if (!placer.place(address, data, at_line(number), "line " + std::to_string(number))) {
                return false;
            }
            ++data_records;
            break;
        case '5':
        case '6':
            // The number of data records before it.
            if (address != data_records) {
                return placer.fail(at_line(number),
                                   "record count mismatch: the " + name + " record counts " +
                                       std::to_string(address) + " data records, the file has " +
                                       std::to_string(data_records) + " before it");
            }
            role = RecordRole::count;
            break;
        case '7':
        case '8':
        case '9':
            role = RecordRole::end;
            break;
        default: // S0: a header of free text
            break;
        }
        return true;
    };
    static const TextFormat format = {
        'S', "termination", "count",
        "a termination record (S7, S8 or S9) or a count record (S5 or S6) as its last record"};
    return read_text_records(content, format, placer, read, digest);
}

} // namespace shfw::image_detail
