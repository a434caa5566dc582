/*
 * Turns bytes and a start address into the full text of an Intel HEX or S-record file, built up in
 * one string. Each writer cuts the bytes into chunks and passes them to its record helper, which
 * lays out the fields as raw bytes, prints them as hex pairs while summing them, and appends the
 * checksum. The helpers keep no state between records, so the writers track addresses and counts
 * and must append records in file order.
 */
#include "image/image_text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace shfw {

namespace {

constexpr std::size_t record_bytes = 32;

void put_hex_byte(std::string &out, unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

// One Intel HEX record: length, 16-bit address, type, data, checksum.
void hex_record(std::string &out, unsigned type, unsigned address,
                std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> fields{
        static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
    fields.insert(fields.end(), data.begin(), data.end());
    unsigned sum = 0;
    out += ':';
    for (const std::uint8_t byte : fields) {
        put_hex_byte(out, byte);
        sum += byte;
    }
    // Two's complement, so that all bytes of a record sum to 0 modulo 256: the end record 00 00 00
    // 01 gets FF. The outer mask turns 0x100 into 00 when the low byte of the sum is 0.
    put_hex_byte(out, (0x100U - (sum & 0xFFU)) & 0xFFU);
    out += '\n';
}

// One S-record: type, count, address of `address_bytes`, data, checksum.
void s_record(std::string &out, char type, std::size_t address_bytes, std::uint64_t address,
              std::span<const std::uint8_t> data) {
    // The count covers address, data and checksum: 2 + 32 + 1 = 35 (0x23) for a full S1 record.
    std::vector<std::uint8_t> fields{static_cast<std::uint8_t>(address_bytes + data.size() + 1)};
    for (std::size_t i = address_bytes; i-- > 0;) {
        fields.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    }
    fields.insert(fields.end(), data.begin(), data.end());
    unsigned sum = 0;
    out += 'S';
    out += type;
    for (const std::uint8_t byte : fields) {
        put_hex_byte(out, byte);
        sum += byte;
    }
    // One's complement here, unlike Intel HEX: fields 03 00 00 sum to 3 and give FC.
    put_hex_byte(out, ~sum & 0xFFU);
    out += '\n';
}

} // namespace

std::string intel_hex_text(std::span<const std::uint8_t> bytes, std::uint64_t address) {
    std::string out;
    // Readers assume upper bits of 0, so data below 0x10000 needs no type 04 record.
    std::uint64_t upper = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint64_t here = address + at;
        if ((here >> 16) != upper) {
            upper = here >> 16;
            const std::array<std::uint8_t, 2> segment{static_cast<std::uint8_t>(upper >> 8),
                                                      static_cast<std::uint8_t>(upper)};
            hex_record(out, 4, 0, segment);
        }
        // A record never crosses a 64 KiB boundary.
        const std::uint64_t room = 0x10000 - (here & 0xFFFF);
        // With 40 bytes at 0xFFF0, room is 16: 16 bytes go out, then a type 04 record, then the
        // other 24.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({record_bytes, bytes.size() - at, room}));
        hex_record(out, 0, static_cast<unsigned>(here & 0xFFFF), bytes.subspan(at, n));
        at += n;
    }
    hex_record(out, 1, 0, {});
    return out;
}

std::string srecord_text(std::span<const std::uint8_t> bytes, std::uint64_t address,
                         const std::string &header) {
    // Without the empty case, address 0 would wrap to the highest value and pick the widest
    // records.
    const std::uint64_t last = bytes.empty() ? address : address + bytes.size() - 1;
    const std::size_t width = last <= 0xFFFF ? 2 : last <= 0xFFFFFF ? 3 : 4;
    // Widths 2, 3, 4 give S1, S2, S3 here and S9, S8, S7 below.
    const char data_type = static_cast<char>('1' + (width - 2));
    const char end_type = static_cast<char>('9' - (width - 2));
    std::string out;
    s_record(out, '0', 2, 0,
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(header.data()),
                                           header.size()));
    std::size_t records = 0;
    for (std::size_t at = 0; at < bytes.size(); at += record_bytes) {
        const std::size_t n = std::min(record_bytes, bytes.size() - at);
        s_record(out, data_type, width, address + at, bytes.subspan(at, n));
        ++records;
    }
    // S5 holds a 16-bit count, S6 a 24-bit one; the S0 header is not counted, as parse_srec
    // expects.
    if (records <= 0xFFFF) {
        s_record(out, '5', 2, records, {});
    } else {
        s_record(out, '6', 3, records, {});
    }
    s_record(out, end_type, width, address, {});
    return out;
}

} // namespace shfw
