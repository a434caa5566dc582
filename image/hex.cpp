// Intel HEX images: data (00), end of file (01), extended segment address
// (02) and extended linear address (04) records; start-address records (03,
// 05) are accepted and ignored.
#include "image/image_parse.h"

namespace shfw::image_detail {

namespace {

struct RecordKind {
    const char *name;
    std::size_t data_bytes;
};

// The records other than data, by type, with the data length each must have.
const RecordKind *kind_of(std::uint8_t type) {
    static const RecordKind kinds[] = {
        {"data", 0},
        {"end-of-file", 0},
        {"extended segment address", 2},
        {"start segment address", 4},
        {"extended linear address", 2},
        {"start linear address", 4},
    };
    return type < sizeof kinds / sizeof kinds[0] ? &kinds[type] : nullptr;
}

} // namespace

bool parse_hex(std::span<const std::uint8_t> content, std::string_view label, std::uint64_t base,
               HubImage &image, std::string &error) {
    Placer placer(image, label, base);
    const auto failed = [&]() {
        error = placer.error();
        return false;
    };
    const std::vector<std::string_view> lines = text_lines(content);
    // Addresses are the upper linear address (type 04) plus the record's
    // offset, or the segment base (type 02) plus the offset taken modulo 64
    // KiB, whichever of the two records came last.
    std::uint64_t upper = 0;
    bool segmented = false;
    std::uint64_t end_line = 0;
    std::vector<std::uint8_t> record;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        const std::uint64_t number = n + 1;
        if (line.empty()) {
            continue;
        }
        if (end_line != 0) {
            placer.fail(at_line(number), "a record after the end-of-file record of line " +
                                             std::to_string(end_line));
            return failed();
        }
        if (line[0] != ':') {
            placer.fail(at_line(number), "malformed record: it does not start with ':'");
            return failed();
        }
        if (!decode_record(line.substr(1), 2, number, placer, record)) {
            return failed();
        }
        if (record.size() < 5) {
            placer.fail(at_line(number), "truncated record: " + std::to_string(record.size()) +
                                             " bytes, a record has at least 5 (length, "
                                             "address, type, checksum)");
            return failed();
        }
        const std::size_t length = record[0];
        if (record.size() != length + 5) {
            placer.fail(at_line(number),
                        std::string(record.size() < length + 5 ? "truncated" : "malformed") +
                            " record: its length byte says " + count_of(length, "data byte") +
                            ", it holds " + std::to_string(record.size() - 5));
            return failed();
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < record.size(); ++i) {
            sum += record[i];
        }
        const unsigned expected = (0x100 - (sum & 0xFF)) & 0xFF;
        if (record.back() != expected) {
            placer.fail(at_line(number), "checksum mismatch: expected " +
                                             hex_byte(static_cast<std::uint8_t>(expected)) +
                                             ", found " + hex_byte(record.back()));
            return failed();
        }
        const std::uint16_t offset = static_cast<std::uint16_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        const std::span<const std::uint8_t> data(record.data() + 4, length);
        const RecordKind *kind = kind_of(type);
        if (kind == nullptr) {
            placer.fail(at_line(number), "unknown record type " + hex_byte(type));
            return failed();
        }
        if (type != 0 && length != kind->data_bytes) {
            placer.fail(at_line(number), std::string("malformed ") + kind->name +
                                             " record: " + count_of(length, "data byte") + ", " +
                                             std::to_string(kind->data_bytes) + " expected");
            return failed();
        }
        const std::string origin = "line " + std::to_string(number);
        switch (type) {
        case 0: {
            // A segmented record that runs past the end of its 64 KiB
            // segment goes on at the segment's start.
            const std::size_t first =
                segmented ? std::min<std::size_t>(length, 0x10000 - offset) : length;
            if (!placer.place(upper + offset, data.first(first), at_line(number), origin) ||
                !placer.place(upper, data.subspan(first), at_line(number), origin)) {
                return failed();
            }
            break;
        }
        case 1:
            end_line = number;
            break;
        case 2:
            upper = static_cast<std::uint64_t>(data[0] << 8 | data[1]) << 4;
            segmented = true;
            break;
        case 4:
            upper = static_cast<std::uint64_t>(data[0] << 8 | data[1]) << 16;
            segmented = false;
            break;
        default: // 03, 05: where the program starts, which the hub does not need
            break;
        }
    }
    if (end_line == 0) {
        placer.fail(at_line(lines.empty() ? 1 : lines.size()),
                    "the file ends without an end-of-file record (type 01)");
        return failed();
    }
    if (image.data_bytes == 0) {
        placer.fail(at_line(end_line), "the image is empty: no data before the end-of-file record");
        return failed();
    }
    return true;
}

} // namespace shfw::image_detail
