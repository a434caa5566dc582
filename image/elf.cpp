// ELF images, 32- and 64-bit little-endian, read as objcopy reads one to
// write its binary or HEX: the contents of the sections that occupy memory
// and have contents (SHF_ALLOC, not SHT_NOBITS, not empty), each at its load
// address. That is the physical address of the loadable segment (PT_LOAD)
// holding the section's file bytes, plus the section's offset within the
// segment; a section no segment holds loads at its own address. So what else
// ld puts in a segment (the ELF and program headers ahead of a flash origin
// that is not page-aligned, the padding between two sections) is no part of
// the image, and the memory a section has without contents (.bss) neither.
// Only a file without a section header table gives the file bytes of its
// PT_LOAD segments at their physical addresses instead. Every offset and
// size in the file is checked against the file's size before it is used.
#include "image/image_parse.h"

#include <limits>

namespace shfw::image_detail {

namespace {

constexpr std::uint32_t pt_load = 1;
constexpr std::uint16_t pn_xnum = 0xFFFF;
constexpr std::uint32_t sht_nobits = 8;
constexpr std::uint64_t shf_alloc = 2;
constexpr std::uint16_t shn_xindex = 0xFFFF;
// The loadable segments a file may have when it has sections too: each
// section is looked up among them, and a real link has a few, so this bounds
// the work a hostile file can ask for without refusing any real one.
constexpr std::size_t max_load_segments = 1024;
// The longest section name a message shows.
constexpr std::size_t max_shown_name = 64;

// Field offsets of the header, a program header and a section header, by
// class.
struct Layout {
    const char *name;
    std::size_t header_size;
    std::size_t phoff_at, shoff_at, phentsize_at, phnum_at, shentsize_at, shnum_at, shstrndx_at;
    std::size_t word; // bytes of an address, offset or size
    std::size_t entry_size;
    std::size_t p_offset_at, p_vaddr_at, p_paddr_at, p_filesz_at, p_memsz_at;
    std::size_t section_size;
    std::size_t sh_flags_at, sh_addr_at, sh_offset_at, sh_size_at;
};
constexpr Layout elf32 = {"32-bit", 52, 28, 32, 42, 44, 46, 48, 50, 4, 32,
                          4,        8,  12, 16, 20, 40, 8,  12, 16, 20};
constexpr Layout elf64 = {"64-bit", 64, 32, 40, 54, 56, 58, 60, 62, 8, 56,
                          8,        16, 24, 32, 40, 64, 8,  16, 24, 32};

// A little-endian field of n bytes; the caller has checked that it lies in
// the file.
std::uint64_t field(std::span<const std::uint8_t> content, std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = n; i-- > 0;) {
        value = value << 8 | content[at + i];
    }
    return value;
}

// Whether the n bytes at offset lie within the first `within` bytes from
// `start` (without overflow for any values).
bool holds(std::uint64_t start, std::uint64_t within, std::uint64_t offset, std::uint64_t n) {
    return offset >= start && n <= within && offset - start <= within - n;
}

// A PT_LOAD segment with file bytes.
struct LoadSegment {
    std::uint64_t offset, vaddr, paddr, filesz, memsz;
};

} // namespace

bool parse_elf(std::span<const std::uint8_t> content, Placer &placer) {
    const auto fail = [&](std::uint64_t offset, const std::string &what) {
        return placer.fail(at_offset(offset), what);
    };
    const std::uint64_t size = content.size();
    constexpr std::uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    for (std::size_t i = 0; i < sizeof magic; ++i) {
        if (i >= size) {
            return fail(size,
                        "truncated ELF header: the file has " + std::to_string(size) + " bytes");
        }
        if (content[i] != magic[i]) {
            return fail(i, "not an ELF file: no ELF magic (0x7f 'E' 'L' 'F')");
        }
    }
    if (size < 6) {
        return fail(size, "truncated ELF header: the file has " + std::to_string(size) + " bytes");
    }
    if (content[4] != 1 && content[4] != 2) {
        return fail(4, "unknown ELF class " + hex_byte(content[4]) + " (1 is 32-bit, 2 is 64-bit)");
    }
    const Layout &layout = content[4] == 1 ? elf32 : elf64;
    if (content[5] == 2) {
        return fail(5, "big-endian ELF is not supported: only little-endian files are read");
    }
    if (content[5] != 1) {
        return fail(5, "unknown ELF data encoding " + hex_byte(content[5]) +
                           " (1 is little-endian, 2 big-endian)");
    }
    if (size < layout.header_size) {
        return fail(size, "truncated ELF header: the file has " + std::to_string(size) +
                              " bytes, a " + layout.name + " ELF header " +
                              std::to_string(layout.header_size));
    }
    const std::uint64_t phoff = field(content, layout.phoff_at, layout.word);
    const std::uint64_t phentsize = field(content, layout.phentsize_at, 2);
    const std::uint64_t phnum = field(content, layout.phnum_at, 2);
    const std::uint64_t shoff = field(content, layout.shoff_at, layout.word);
    const std::uint64_t shentsize = field(content, layout.shentsize_at, 2);
    const std::uint64_t shnum = field(content, layout.shnum_at, 2);
    const std::uint64_t shstrndx = field(content, layout.shstrndx_at, 2);
    // A section header table is there when e_shoff is not 0.
    const bool by_sections = shoff != 0;
    if (phnum == 0 && !by_sections) {
        return fail(layout.phnum_at,
                    "no loadable bytes: the file has no program headers and no section headers");
    }

    // The program headers: in a file without sections, the loadable
    // segments' file bytes are the image; with sections, they give the
    // sections' load addresses.
    std::vector<LoadSegment> segments;
    if (phnum == pn_xnum) {
        return fail(layout.phnum_at,
                    "extended program header numbering (e_phnum 0xffff) is not supported");
    }
    if (phnum != 0 && phentsize < layout.entry_size) {
        return fail(layout.phentsize_at, "program header size " + std::to_string(phentsize) +
                                             " is less than the " +
                                             std::to_string(layout.entry_size) + " of a " +
                                             layout.name + " program header");
    }
    // Both at most 0xFFFF: the product cannot overflow.
    const std::uint64_t table = phnum * phentsize;
    if (phnum != 0 && (phoff > size || table > size - phoff)) {
        return fail(layout.phoff_at,
                    "the program header table (" + count_of(phnum, "entry", "entries") + " of " +
                        std::to_string(phentsize) + " bytes at offset " + hex(phoff) +
                        ") runs past the end of the file (" + std::to_string(size) + " bytes)");
    }
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const auto at = static_cast<std::size_t>(phoff + i * phentsize);
        if (field(content, at, 4) != pt_load) {
            continue;
        }
        LoadSegment s{};
        s.offset = field(content, at + layout.p_offset_at, layout.word);
        s.vaddr = field(content, at + layout.p_vaddr_at, layout.word);
        s.paddr = field(content, at + layout.p_paddr_at, layout.word);
        s.filesz = field(content, at + layout.p_filesz_at, layout.word);
        s.memsz = field(content, at + layout.p_memsz_at, layout.word);
        if (s.filesz == 0) {
            continue;
        }
        const std::string segment = "segment " + std::to_string(i);
        if (s.filesz > s.memsz) {
            return fail(at, segment + ": its file size " + hex(s.filesz) +
                                " exceeds its memory size " + hex(s.memsz));
        }
        if (!holds(0, size, s.offset, s.filesz)) {
            return fail(at, segment + ": its file bytes (" + hex(s.filesz) + " at offset " +
                                hex(s.offset) + ") run past the end of the file (" +
                                std::to_string(size) + " bytes)");
        }
        if (by_sections) {
            if (segments.size() == max_load_segments) {
                return fail(layout.phnum_at, "more than " + std::to_string(max_load_segments) +
                                                 " loadable segments with file bytes");
            }
            segments.push_back(s);
            continue;
        }
        placer.set_subject(segment);
        if (!placer.place(s.paddr,
                          content.subspan(static_cast<std::size_t>(s.offset),
                                          static_cast<std::size_t>(s.filesz)),
                          at_offset(s.offset), segment + " (file offset " + hex(s.offset) + ")")) {
            return false;
        }
        placer.set_subject({});
    }
    if (!by_sections) {
        if (placer.data_bytes() == 0) {
            return fail(phoff, "no loadable bytes: no PT_LOAD segment has file bytes");
        }
        return true;
    }

    // The section header table.
    if (shnum == 0) {
        return fail(layout.shnum_at, "extended section numbering (e_shnum 0 with a section header "
                                     "table) is not supported");
    }
    if (shentsize < layout.section_size) {
        return fail(layout.shentsize_at, "section header size " + std::to_string(shentsize) +
                                             " is less than the " +
                                             std::to_string(layout.section_size) + " of a " +
                                             layout.name + " section header");
    }
    // Both at most 0xFFFF again.
    if (!holds(0, size, shoff, shnum * shentsize)) {
        return fail(layout.shoff_at,
                    "the section header table (" + count_of(shnum, "entry", "entries") + " of " +
                        std::to_string(shentsize) + " bytes at offset " + hex(shoff) +
                        ") runs past the end of the file (" + std::to_string(size) + " bytes)");
    }
    const auto header_at = [&](std::uint64_t index) {
        return static_cast<std::size_t>(shoff + index * shentsize);
    };
    // The section names, when the file's name table is where it says.
    std::span<const std::uint8_t> names;
    if (shstrndx != shn_xindex && shstrndx < shnum) {
        const std::size_t at = header_at(shstrndx);
        const std::uint64_t offset = field(content, at + layout.sh_offset_at, layout.word);
        const std::uint64_t n = field(content, at + layout.sh_size_at, layout.word);
        if (field(content, at + 4, 4) != sht_nobits && holds(0, size, offset, n)) {
            names = content.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
        }
    }
    const auto section_name = [&](std::uint64_t index, std::size_t at) {
        std::string shown = "section " + std::to_string(index);
        const std::uint64_t name = field(content, at, 4);
        std::string text;
        for (std::uint64_t i = name; i < names.size() && names[i] != 0; ++i) {
            const std::uint8_t c = names[i];
            if (c <= 0x20 || c >= 0x7F || text.size() == max_shown_name) {
                return shown;
            }
            text += static_cast<char>(c);
        }
        const bool ended = name + text.size() < names.size();
        return text.empty() || !ended ? shown : shown + " (" + text + ")";
    };
    // Entry 0 is the null section, whatever it holds.
    for (std::uint64_t i = 1; i < shnum; ++i) {
        const std::size_t at = header_at(i);
        const std::uint64_t type = field(content, at + 4, 4);
        const std::uint64_t flags = field(content, at + layout.sh_flags_at, layout.word);
        const std::uint64_t addr = field(content, at + layout.sh_addr_at, layout.word);
        const std::uint64_t offset = field(content, at + layout.sh_offset_at, layout.word);
        const std::uint64_t n = field(content, at + layout.sh_size_at, layout.word);
        if ((flags & shf_alloc) == 0 || type == sht_nobits || n == 0) {
            continue;
        }
        const std::string section = section_name(i, at);
        if (!holds(0, size, offset, n)) {
            return fail(at, section + ": its contents (" + hex(n) + " bytes at offset " +
                                hex(offset) + ") run past the end of the file (" +
                                std::to_string(size) + " bytes)");
        }
        // The first segment that holds the section's file bytes and its
        // addresses, else the first that holds its file bytes.
        const LoadSegment *holder = nullptr;
        for (const LoadSegment &s : segments) {
            if (!holds(s.offset, s.filesz, offset, n)) {
                continue;
            }
            if (holder == nullptr) {
                holder = &s;
            }
            if (holds(s.vaddr, s.memsz, addr, n)) {
                holder = &s;
                break;
            }
        }
        std::uint64_t load = addr;
        if (holder != nullptr) {
            const std::uint64_t within = offset - holder->offset;
            if (holder->paddr > std::numeric_limits<std::uint64_t>::max() - within) {
                return fail(offset, section + ": its load address (" + hex(holder->paddr) +
                                        " and " + hex(within) +
                                        ") runs past the end of the address space");
            }
            load = holder->paddr + within;
        }
        placer.set_subject(section);
        if (!placer.place(
                load,
                content.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)),
                at_offset(offset), section)) {
            return false;
        }
        placer.set_subject({});
    }
    if (placer.data_bytes() == 0) {
        return fail(shoff, "no loadable bytes: no section occupies memory with contents "
                           "(SHF_ALLOC, not SHT_NOBITS)");
    }
    return true;
}

} // namespace shfw::image_detail
