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

#include <algorithm>
#include <array>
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

// Whether the n bytes at offset lie within the first `within` bytes from
// `start` (without overflow for any values).
bool holds(std::uint64_t start, std::uint64_t within, std::uint64_t offset, std::uint64_t n) {
    return offset >= start && n <= within && offset - start <= within - n;
}

// A PT_LOAD segment with file bytes.
struct LoadSegment {
    std::uint64_t offset, vaddr, paddr, filesz, memsz;
};

// The file as the parser reads it: its fields at offsets, through two
// windows of the file (one on a table, one on the names it points to), and
// the placement of its bytes.
class ElfFile {
public:
    ElfFile(Content &content, Placer &placer)
        : content_(content), placer_(placer), size_(content.size().value_or(0)) {}

    std::uint64_t size() const { return size_; }
    // A little-endian field of n bytes; the caller has checked that it lies
    // in the file. (A read that fails gives 0: the file changed as it was
    // read, which its reader reports.)
    std::uint64_t field(std::uint64_t at, std::size_t n);
    bool fail(std::uint64_t offset, const std::string &what) {
        return placer_.fail(at_offset(offset), what);
    }
    // Places the n file bytes at offset at address, as `subject` (named in
    // any message about them).
    bool place(std::uint64_t address, std::uint64_t offset, std::uint64_t n,
               const std::string &subject, const std::string &origin);
    Placer &placer() { return placer_; }

private:
    struct Window {
        std::array<std::uint8_t, 4096> bytes{};
        std::uint64_t at = 0;
        std::size_t size = 0;
        bool holds(std::uint64_t offset, std::size_t n) const {
            return offset >= at && offset - at + n <= size;
        }
    };

    Content &content_;
    Placer &placer_;
    std::uint64_t size_;
    Window windows_[2];
    // The window read from last: a miss refills the other.
    std::size_t last_ = 0;
};

std::uint64_t ElfFile::field(std::uint64_t at, std::size_t n) {
    if (!windows_[last_].holds(at, n)) {
        last_ ^= 1;
    }
    Window &window = windows_[last_];
    if (!window.holds(at, n)) {
        window.at = at;
        window.size =
            static_cast<std::size_t>(std::min<std::uint64_t>(window.bytes.size(), size_ - at));
        if (!content_.read_at(at, std::span(window.bytes.data(), window.size))) {
            window.size = 0;
            return 0;
        }
    }
    std::uint64_t value = 0;
    for (std::size_t i = n; i-- > 0;) {
        value = value << 8 | window.bytes[static_cast<std::size_t>(at - window.at) + i];
    }
    return value;
}

bool ElfFile::place(std::uint64_t address, std::uint64_t offset, std::uint64_t n,
                    const std::string &subject, const std::string &origin) {
    placer_.set_subject(subject);
    const auto source = [&](std::span<std::uint8_t> into) {
        return content_.read_at(offset, into) || fail(offset, "its bytes cannot be read");
    };
    if (!placer_.place_from(address, n, source, at_offset(offset), origin)) {
        return false;
    }
    placer_.set_subject({});
    return true;
}

// The header's fields that lead to the tables.
struct Header {
    const Layout *layout = nullptr;
    std::uint64_t phoff = 0, phentsize = 0, phnum = 0;
    std::uint64_t shoff = 0, shentsize = 0, shnum = 0, shstrndx = 0;
};

bool read_header(ElfFile &file, Header &header) {
    const std::uint64_t size = file.size();
    const std::string truncated =
        "truncated ELF header: the file has " + std::to_string(size) + " bytes";
    constexpr std::uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    for (std::size_t i = 0; i < sizeof magic; ++i) {
        if (i >= size) {
            return file.fail(size, truncated);
        }
        if (file.field(i, 1) != magic[i]) {
            return file.fail(i, "not an ELF file: no ELF magic (0x7f 'E' 'L' 'F')");
        }
    }
    if (size < 6) {
        return file.fail(size, truncated);
    }
    const auto elf_class = static_cast<std::uint8_t>(file.field(4, 1));
    const auto encoding = static_cast<std::uint8_t>(file.field(5, 1));
    if (elf_class != 1 && elf_class != 2) {
        return file.fail(4, "unknown ELF class " + hex_byte(elf_class) +
                                " (1 is 32-bit, 2 is 64-bit)");
    }
    const Layout &layout = elf_class == 1 ? elf32 : elf64;
    if (encoding == 2) {
        return file.fail(5, "big-endian ELF is not supported: only little-endian files are read");
    }
    if (encoding != 1) {
        return file.fail(5, "unknown ELF data encoding " + hex_byte(encoding) +
                                " (1 is little-endian, 2 big-endian)");
    }
    if (size < layout.header_size) {
        return file.fail(size, truncated + ", a " + layout.name + " ELF header " +
                                   std::to_string(layout.header_size));
    }
    header.layout = &layout;
    header.phoff = file.field(layout.phoff_at, layout.word);
    header.phentsize = file.field(layout.phentsize_at, 2);
    header.phnum = file.field(layout.phnum_at, 2);
    header.shoff = file.field(layout.shoff_at, layout.word);
    header.shentsize = file.field(layout.shentsize_at, 2);
    header.shnum = file.field(layout.shnum_at, 2);
    header.shstrndx = file.field(layout.shstrndx_at, 2);
    // A section header table is there when e_shoff is not 0.
    if (header.phnum == 0 && header.shoff == 0) {
        return file.fail(layout.phnum_at,
                         "no loadable bytes: the file has no program headers and no section "
                         "headers");
    }
    return true;
}

bool check_program_headers(ElfFile &file, const Header &header) {
    const Layout &layout = *header.layout;
    const std::uint64_t phnum = header.phnum;
    const std::uint64_t phentsize = header.phentsize;
    if (phnum == pn_xnum) {
        return file.fail(layout.phnum_at,
                         "extended program header numbering (e_phnum 0xffff) is not supported");
    }
    if (phnum != 0 && phentsize < layout.entry_size) {
        return file.fail(layout.phentsize_at, "program header size " + std::to_string(phentsize) +
                                                  " is less than the " +
                                                  std::to_string(layout.entry_size) + " of a " +
                                                  layout.name + " program header");
    }
    // Both at most 0xFFFF: the product cannot overflow.
    const std::uint64_t table = phnum * phentsize;
    const std::uint64_t size = file.size();
    if (phnum != 0 && (header.phoff > size || table > size - header.phoff)) {
        return file.fail(layout.phoff_at,
                         "the program header table (" + count_of(phnum, "entry", "entries") +
                             " of " + std::to_string(phentsize) + " bytes at offset " +
                             hex(header.phoff) + ") runs past the end of the file (" +
                             std::to_string(size) + " bytes)");
    }
    return true;
}

// The loadable segments: in a file without sections their file bytes are
// the image, placed here; with sections they give the sections' load
// addresses, and are gathered into `segments`.
bool read_segments(ElfFile &file, const Header &header, std::vector<LoadSegment> &segments) {
    if (!check_program_headers(file, header)) {
        return false;
    }
    const Layout &layout = *header.layout;
    const bool by_sections = header.shoff != 0;
    for (std::uint64_t i = 0; i < header.phnum; ++i) {
        const std::uint64_t at = header.phoff + i * header.phentsize;
        if (file.field(at, 4) != pt_load) {
            continue;
        }
        LoadSegment s{};
        s.offset = file.field(at + layout.p_offset_at, layout.word);
        s.vaddr = file.field(at + layout.p_vaddr_at, layout.word);
        s.paddr = file.field(at + layout.p_paddr_at, layout.word);
        s.filesz = file.field(at + layout.p_filesz_at, layout.word);
        s.memsz = file.field(at + layout.p_memsz_at, layout.word);
        if (s.filesz == 0) {
            continue;
        }
        const std::string segment = "segment " + std::to_string(i);
        if (s.filesz > s.memsz) {
            return file.fail(at, segment + ": its file size " + hex(s.filesz) +
                                     " exceeds its memory size " + hex(s.memsz));
        }
        if (!holds(0, file.size(), s.offset, s.filesz)) {
            return file.fail(at, segment + ": its file bytes (" + hex(s.filesz) + " at offset " +
                                     hex(s.offset) + ") run past the end of the file (" +
                                     std::to_string(file.size()) + " bytes)");
        }
        if (by_sections) {
            if (segments.size() == max_load_segments) {
                return file.fail(layout.phnum_at, "more than " + std::to_string(max_load_segments) +
                                                      " loadable segments with file bytes");
            }
            segments.push_back(s);
            continue;
        }
        if (!file.place(s.paddr, s.offset, s.filesz, segment,
                        segment + " (file offset " + hex(s.offset) + ")")) {
            return false;
        }
    }
    if (!by_sections && file.placer().data_bytes() == 0) {
        return file.fail(header.phoff, "no loadable bytes: no PT_LOAD segment has file bytes");
    }
    return true;
}

bool check_section_headers(ElfFile &file, const Header &header) {
    const Layout &layout = *header.layout;
    if (header.shnum == 0) {
        return file.fail(layout.shnum_at,
                         "extended section numbering (e_shnum 0 with a section header "
                         "table) is not supported");
    }
    if (header.shentsize < layout.section_size) {
        return file.fail(layout.shentsize_at,
                         "section header size " + std::to_string(header.shentsize) +
                             " is less than the " + std::to_string(layout.section_size) + " of a " +
                             layout.name + " section header");
    }
    // Both at most 0xFFFF again.
    if (!holds(0, file.size(), header.shoff, header.shnum * header.shentsize)) {
        return file.fail(layout.shoff_at,
                         "the section header table (" + count_of(header.shnum, "entry", "entries") +
                             " of " + std::to_string(header.shentsize) + " bytes at offset " +
                             hex(header.shoff) + ") runs past the end of the file (" +
                             std::to_string(file.size()) + " bytes)");
    }
    return true;
}

// The sections' names: the file's name table, where it says it is.
class SectionNames {
public:
    SectionNames(ElfFile &file, const Header &header) : file_(file) {
        const Layout &layout = *header.layout;
        if (header.shstrndx != shn_xindex && header.shstrndx < header.shnum) {
            const std::uint64_t at = header.shoff + header.shstrndx * header.shentsize;
            const std::uint64_t offset = file.field(at + layout.sh_offset_at, layout.word);
            const std::uint64_t n = file.field(at + layout.sh_size_at, layout.word);
            if (file.field(at + 4, 4) != sht_nobits && holds(0, file.size(), offset, n)) {
                offset_ = offset;
                size_ = n;
            }
        }
    }

    // "section N", and its name in brackets when it has one that prints.
    std::string of(std::uint64_t index, std::uint64_t header_at) {
        std::string shown = "section " + std::to_string(index);
        const std::uint64_t name = file_.field(header_at, 4);
        std::string text;
        std::uint64_t i = name;
        for (; i < size_; ++i) {
            const auto c = static_cast<std::uint8_t>(file_.field(offset_ + i, 1));
            if (c == 0) {
                break;
            }
            if (c <= 0x20 || c >= 0x7F || text.size() == max_shown_name) {
                return shown;
            }
            text += static_cast<char>(c);
        }
        const bool ended = name + text.size() < size_;
        return text.empty() || !ended ? shown : shown + " (" + text + ")";
    }

private:
    ElfFile &file_;
    std::uint64_t offset_ = 0;
    std::uint64_t size_ = 0;
};

// The first segment that holds a section's file bytes and its addresses,
// else the first that holds its file bytes; nullptr for none.
const LoadSegment *holder_of(const std::vector<LoadSegment> &segments, std::uint64_t offset,
                             std::uint64_t addr, std::uint64_t n) {
    const LoadSegment *holder = nullptr;
    for (const LoadSegment &s : segments) {
        if (!holds(s.offset, s.filesz, offset, n)) {
            continue;
        }
        if (holder == nullptr) {
            holder = &s;
        }
        if (holds(s.vaddr, s.memsz, addr, n)) {
            return &s;
        }
    }
    return holder;
}

// Places the contents of section `index`, if it occupies memory and has
// any, at its load address.
bool place_section(ElfFile &file, const Header &header, const std::vector<LoadSegment> &segments,
                   SectionNames &names, std::uint64_t index) {
    const Layout &layout = *header.layout;
    const std::uint64_t at = header.shoff + index * header.shentsize;
    const std::uint64_t type = file.field(at + 4, 4);
    const std::uint64_t flags = file.field(at + layout.sh_flags_at, layout.word);
    const std::uint64_t addr = file.field(at + layout.sh_addr_at, layout.word);
    const std::uint64_t offset = file.field(at + layout.sh_offset_at, layout.word);
    const std::uint64_t n = file.field(at + layout.sh_size_at, layout.word);
    if ((flags & shf_alloc) == 0 || type == sht_nobits || n == 0) {
        return true;
    }
    const std::string section = names.of(index, at);
    if (!holds(0, file.size(), offset, n)) {
        return file.fail(at, section + ": its contents (" + hex(n) + " bytes at offset " +
                                 hex(offset) + ") run past the end of the file (" +
                                 std::to_string(file.size()) + " bytes)");
    }
    std::uint64_t load = addr;
    if (const LoadSegment *holder = holder_of(segments, offset, addr, n); holder != nullptr) {
        const std::uint64_t within = offset - holder->offset;
        if (holder->paddr > std::numeric_limits<std::uint64_t>::max() - within) {
            return file.fail(offset, section + ": its load address (" + hex(holder->paddr) +
                                         " and " + hex(within) +
                                         ") runs past the end of the address space");
        }
        load = holder->paddr + within;
    }
    return file.place(load, offset, n, section, section);
}

bool place_sections(ElfFile &file, const Header &header, const std::vector<LoadSegment> &segments) {
    if (!check_section_headers(file, header)) {
        return false;
    }
    SectionNames names(file, header);
    // Entry 0 is the null section, whatever it holds.
    for (std::uint64_t i = 1; i < header.shnum; ++i) {
        if (!place_section(file, header, segments, names, i)) {
            return false;
        }
    }
    if (file.placer().data_bytes() == 0) {
        return file.fail(header.shoff, "no loadable bytes: no section occupies memory with "
                                       "contents (SHF_ALLOC, not SHT_NOBITS)");
    }
    return true;
}

} // namespace

bool parse_elf(Content &content, Placer &placer) {
    ElfFile file(content, placer);
    Header header;
    std::vector<LoadSegment> segments;
    if (!read_header(file, header) || !read_segments(file, header, segments)) {
        return false;
    }
    return header.shoff == 0 || place_sections(file, header, segments);
}

} // namespace shfw::image_detail
