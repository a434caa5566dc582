#include "tests/support/image_writers.h"

#include <algorithm>

namespace shfw_test {

namespace {

void put_hex(std::string &out, std::uint64_t value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) {
        out += hex[(value >> (4 * i)) & 0xF];
    }
}

// Little-endian fields of n bytes.
void put_le(std::vector<std::uint8_t> &out, std::size_t at, std::uint64_t value, int n) {
    for (int i = 0; i < n; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::vector<std::uint8_t> to_elf(const std::vector<Segment> &segments,
                                 const std::vector<Section> &sections, bool is64) {
    const std::size_t eh = is64 ? 64 : 52;
    const std::size_t ph = is64 ? 56 : 32;
    const std::size_t sh = is64 ? 64 : 40;
    const std::size_t word = is64 ? 8 : 4;
    const int word_bytes = is64 ? 8 : 4;
    std::size_t offset = eh + ph * segments.size();
    std::vector<std::uint8_t> out(offset, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(is64 ? 2 : 1),
                                  1,    1};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    put_le(out, 16, 2, 2);                     // e_type: ET_EXEC
    put_le(out, 18, 40, 2);                    // e_machine: ARM
    put_le(out, 20, 1, 4);                     // e_version
    put_le(out, 24, 0x08002001, word_bytes);   // e_entry
    put_le(out, 24 + word, eh, word_bytes);    // e_phoff
    put_le(out, 24 + 2 * word, 0, word_bytes); // e_shoff, set below if there are sections
    const std::size_t rest = 24 + 3 * word;
    put_le(out, rest + 4, eh, 2);              // e_ehsize
    put_le(out, rest + 6, ph, 2);              // e_phentsize
    put_le(out, rest + 8, segments.size(), 2); // e_phnum
    std::vector<std::size_t> segment_offsets;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment &s = segments[i];
        const std::size_t at = eh + i * ph;
        const std::uint64_t memsz = s.bytes.size() + s.extra_memsz;
        segment_offsets.push_back(offset);
        put_le(out, at, s.type, 4);
        if (is64) {
            put_le(out, at + 4, 5, 4); // p_flags: R X
            put_le(out, at + 8, offset, 8);
            put_le(out, at + 16, s.vaddr, 8);
            put_le(out, at + 24, s.address, 8);
            put_le(out, at + 32, s.bytes.size(), 8);
            put_le(out, at + 40, memsz, 8);
            put_le(out, at + 48, 4, 8);
        } else {
            put_le(out, at + 4, offset, 4);
            put_le(out, at + 8, s.vaddr, 4);
            put_le(out, at + 12, s.address, 4);
            put_le(out, at + 16, s.bytes.size(), 4);
            put_le(out, at + 20, memsz, 4);
            put_le(out, at + 24, 5, 4);
            put_le(out, at + 28, 4, 4);
        }
        offset += s.bytes.size();
    }
    for (const Segment &s : segments) {
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    if (sections.empty()) {
        return out;
    }
    // Each section's file offset, its own bytes after the segments'.
    std::vector<std::size_t> offsets;
    for (const Section &s : sections) {
        if (s.segment >= 0) {
            offsets.push_back(segment_offsets[static_cast<std::size_t>(s.segment)] + s.offset);
        } else {
            offsets.push_back(out.size());
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        }
    }
    // The names: "" for the null section, each section's, ".shstrtab".
    std::string names(1, '\0');
    std::vector<std::size_t> name_at;
    for (const Section &s : sections) {
        name_at.push_back(names.size());
        names += s.name + '\0';
    }
    const std::size_t shstrtab_name = names.size();
    names += std::string(".shstrtab") + '\0';
    const std::size_t names_offset = out.size();
    out.insert(out.end(), names.begin(), names.end());
    const std::size_t shoff = out.size();
    const std::size_t count = sections.size() + 2;
    out.resize(shoff + count * sh, 0);
    const auto header = [&](std::size_t index, std::size_t name, std::uint32_t type,
                            std::uint64_t flags, std::uint64_t addr, std::uint64_t at,
                            std::uint64_t size) {
        const std::size_t h = shoff + index * sh;
        put_le(out, h, name, 4);
        put_le(out, h + 4, type, 4);
        put_le(out, h + 8, flags, word_bytes);
        put_le(out, h + 8 + word, addr, word_bytes);
        put_le(out, h + 8 + 2 * word, at, word_bytes);
        put_le(out, h + 8 + 3 * word, size, word_bytes);
    };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Section &s = sections[i];
        header(i + 1, name_at[i], s.type, s.flags, s.addr, offsets[i],
               s.segment >= 0 ? s.size : s.bytes.size());
    }
    header(count - 1, shstrtab_name, 3 /* SHT_STRTAB */, 0, 0, names_offset, names.size());
    put_le(out, 24 + 2 * word, shoff, word_bytes); // e_shoff
    put_le(out, rest + 10, sh, 2);                 // e_shentsize
    put_le(out, rest + 12, count, 2);              // e_shnum
    put_le(out, rest + 14, count - 1, 2);          // e_shstrndx
    return out;
}

} // namespace

std::string ihex_record(std::uint8_t type, std::uint16_t address,
                        const std::vector<std::uint8_t> &data) {
    std::string line = ":";
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    put_hex(line, data.size(), 2);
    put_hex(line, address, 4);
    put_hex(line, type, 2);
    for (const std::uint8_t b : data) {
        put_hex(line, b, 2);
        sum += b;
    }
    put_hex(line, (0x100 - (sum & 0xFF)) & 0xFF, 2);
    return line;
}

std::string to_ihex(const std::vector<Segment> &segments, std::size_t per_record) {
    std::string out;
    std::uint64_t upper = 0;
    for (const Segment &s : segments) {
        std::size_t done = 0;
        while (done < s.bytes.size()) {
            const std::uint64_t address = s.address + done;
            if ((address >> 16) != upper) {
                upper = address >> 16;
                out += ihex_record(4, 0,
                                   {static_cast<std::uint8_t>(upper >> 8),
                                    static_cast<std::uint8_t>(upper)}) +
                       "\n";
            }
            // A record stays within one 64 KiB window of the upper address.
            const std::size_t n =
                std::min({per_record, s.bytes.size() - done,
                          static_cast<std::size_t>(0x10000 - (address & 0xFFFF))});
            const auto first = s.bytes.begin() + static_cast<std::ptrdiff_t>(done);
            out += ihex_record(0, static_cast<std::uint16_t>(address),
                               {first, first + static_cast<std::ptrdiff_t>(n)}) +
                   "\n";
            done += n;
        }
    }
    return out + ihex_record(1, 0, {}) + "\n";
}

std::string srec_record(char type, std::uint32_t address, std::size_t address_bytes,
                        const std::vector<std::uint8_t> &data) {
    std::string line = "S";
    line += type;
    const std::size_t count = address_bytes + data.size() + 1;
    unsigned sum = static_cast<unsigned>(count);
    put_hex(line, count, 2);
    for (std::size_t i = address_bytes; i-- > 0;) {
        const unsigned b = (address >> (8 * i)) & 0xFF;
        put_hex(line, b, 2);
        sum += b;
    }
    for (const std::uint8_t b : data) {
        put_hex(line, b, 2);
        sum += b;
    }
    put_hex(line, ~sum & 0xFF, 2);
    return line;
}

std::string to_srec(const std::vector<Segment> &segments, int addrbits, std::size_t per_record) {
    const std::size_t address_bytes = static_cast<std::size_t>(addrbits / 8);
    const char data_type = addrbits == 16 ? '1' : addrbits == 24 ? '2' : '3';
    const char end_type = addrbits == 16 ? '9' : addrbits == 24 ? '8' : '7';
    std::string out = srec_record('0', 0, 2, {'s', 'h', 'f', 'w'}) + "\n";
    std::uint32_t records = 0;
    for (const Segment &s : segments) {
        for (std::size_t done = 0; done < s.bytes.size(); done += per_record) {
            const std::size_t n = std::min(per_record, s.bytes.size() - done);
            const auto first = s.bytes.begin() + static_cast<std::ptrdiff_t>(done);
            out += srec_record(data_type, static_cast<std::uint32_t>(s.address + done),
                               address_bytes, {first, first + static_cast<std::ptrdiff_t>(n)}) +
                   "\n";
            ++records;
        }
    }
    out += srec_record('5', records, 2, {}) + "\n";
    return out + srec_record(end_type, 0, address_bytes, {}) + "\n";
}

std::vector<std::uint8_t> to_elf32(const std::vector<Segment> &segments) {
    return to_elf(segments, {}, false);
}

std::vector<std::uint8_t> to_elf64(const std::vector<Segment> &segments) {
    return to_elf(segments, {}, true);
}

std::vector<std::uint8_t> to_elf32(const std::vector<Segment> &segments,
                                   const std::vector<Section> &sections) {
    return to_elf(segments, sections, false);
}

std::vector<std::uint8_t> to_elf64(const std::vector<Segment> &segments,
                                   const std::vector<Section> &sections) {
    return to_elf(segments, sections, true);
}

std::vector<std::uint8_t> to_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace shfw_test
