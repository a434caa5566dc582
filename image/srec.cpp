// Motorola S-record images: S0 header, S1/S2/S3 data with 16-, 24- and
// 32-bit addresses, S5/S6 record counts, S7/S8/S9 termination.
#include "image/image_parse.h"

namespace shfw::image_detail {

namespace {

// Bytes of the address field of each record type, 0 for the reserved S4.
constexpr std::size_t address_bytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

} // namespace

bool parse_srec(std::span<const std::uint8_t> content, std::string_view label, std::uint64_t base,
                HubImage &image, std::string &error) {
    Placer placer(image, label, base);
    const auto failed = [&]() {
        error = placer.error();
        return false;
    };
    const std::vector<std::string_view> lines = text_lines(content);
    std::uint64_t end_line = 0;
    std::uint64_t data_records = 0;
    std::vector<std::uint8_t> record;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        const std::uint64_t number = n + 1;
        if (line.empty()) {
            continue;
        }
        if (end_line != 0) {
            placer.fail(at_line(number), "a record after the termination record of line " +
                                             std::to_string(end_line));
            return failed();
        }
        if (line[0] != 'S') {
            placer.fail(at_line(number), "malformed record: it does not start with 'S'");
            return failed();
        }
        if (line.size() < 2) {
            placer.fail(at_line(number), "truncated record: no record type after 'S'");
            return failed();
        }
        const char type = line[1];
        std::string name = "S";
        name += type;
        if (type < '0' || type > '9' || type == '4') {
            const auto c = static_cast<unsigned char>(type);
            placer.fail(at_line(number),
                        "unknown record type " +
                            (c > 0x20 && c < 0x7F ? name : "'S' and " + shown_char(type)));
            return failed();
        }
        if (!decode_record(line.substr(2), 3, number, placer, record)) {
            return failed();
        }
        const std::size_t width = address_bytes[type - '0'];
        if (record.empty()) {
            placer.fail(at_line(number), "truncated record: no count byte");
            return failed();
        }
        const std::size_t count = record[0];
        if (record.size() - 1 != count) {
            placer.fail(at_line(number),
                        std::string(record.size() - 1 < count ? "truncated" : "malformed") +
                            " record: its count byte is " + std::to_string(count) + ", but " +
                            count_of(record.size() - 1, "byte") +
                            (record.size() == 2 ? " follows" : " follow") + " it");
            return failed();
        }
        if (count < width + 1) {
            placer.fail(at_line(number), "malformed record: count " + std::to_string(count) +
                                             " is less than its " + std::to_string(width) +
                                             "-byte address and a checksum");
            return failed();
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < record.size(); ++i) {
            sum += record[i];
        }
        const unsigned expected = ~sum & 0xFF;
        if (record.back() != expected) {
            placer.fail(at_line(number), "checksum mismatch: expected " +
                                             hex_byte(static_cast<std::uint8_t>(expected)) +
                                             ", found " + hex_byte(record.back()));
            return failed();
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
                return failed();
            }
            ++data_records;
            break;
        case '5':
        case '6':
            // The number of data records before it.
            if (address != data_records) {
                placer.fail(at_line(number), "record count mismatch: the " + name +
                                                 " record counts " + std::to_string(address) +
                                                 " data records, the file has " +
                                                 std::to_string(data_records) + " before it");
                return failed();
            }
            break;
        case '7':
        case '8':
        case '9':
            end_line = number;
            break;
        default: // S0: a header of free text
            break;
        }
    }
    if (end_line == 0) {
        placer.fail(at_line(lines.empty() ? 1 : lines.size()),
                    "the file ends without a termination record (S7, S8 or S9)");
        return failed();
    }
    if (image.data_bytes == 0) {
        placer.fail(at_line(end_line), "the image is empty: no data before the termination record");
        return failed();
    }
    return true;
}

} // namespace shfw::image_detail
