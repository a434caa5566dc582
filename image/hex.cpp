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

bool parse_hex(Content &content, Placer &placer, Sha256 *digest) {
    // Addresses are the upper linear address (type 04) plus the record's
    // offset, or the segment base (type 02) plus the offset taken modulo 64
    // KiB, whichever of the two records came last.
    std::uint64_t upper = 0;
    bool segmented = false;
    std::vector<std::uint8_t> record;
    const auto read = [&](const TextLine &line, RecordRole &role) {
        const std::uint64_t number = line.number;
        if (!decode_record(line.text.substr(1), line.column + 1, number, placer, record)) {
            return false;
        }
        if (record.size() < 5) {
            return placer.fail(at_line(number),
                               "truncated record: " + std::to_string(record.size()) +
                                   " bytes, a record has at least 5 (length, "
                                   "address, type, checksum)");
        }
        const std::size_t length = record[0];
        if (record.size() != length + 5) {
            return placer.fail(at_line(number),
                               std::string(record.size() < length + 5 ? "truncated" : "malformed") +
                                   " record: its length byte says " +
                                   count_of(length, "data byte") + ", it holds " +
                                   std::to_string(record.size() - 5));
        }
        if (!check_checksum(record, (0x100 - (sum_before_checksum(record) & 0xFF)) & 0xFF, number,
                            placer)) {
            return false;
        }
        const std::uint16_t offset = static_cast<std::uint16_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        const std::span<const std::uint8_t> data(record.data() + 4, length);
        const RecordKind *kind = kind_of(type);
        if (kind == nullptr) {
            return placer.fail(at_line(number), "unknown record type " + hex_byte(type));
        }
        if (type != 0 && length != kind->data_bytes) {
            return placer.fail(at_line(number), std::string("malformed ") + kind->name +
                                                    " record: " + count_of(length, "data byte") +
                                                    ", " + std::to_string(kind->data_bytes) +
                                                    " expected");
        }
        const std::string origin = "line " + std::to_string(number);
        switch (type) {
        case 0: {
            // A segmented record that runs past the end of its 64 KiB
            // segment goes on at the segment's start.
            const std::size_t first =
                segmented ? std::min<std::size_t>(length, 0x10000 - offset) : length;
            return placer.place(upper + offset, data.first(first), at_line(number), origin) &&
                   placer.place(upper, data.subspan(first), at_line(number), origin);
        }
        case 1:
            role = RecordRole::end;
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
        return true;
    };
    static const TextFormat format = {':', "end-of-file", nullptr,
                                      "an end-of-file record (type 01)"};
    return read_text_records(content, format, placer, read, digest);
}

} // namespace shfw::image_detail
