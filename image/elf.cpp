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

// The fields of the ELF header that locate the two tables.
struct Header {
    const Layout *layout = nullptr;
    std::uint64_t phoff = 0, phentsize = 0, phnum = 0;
    std::uint64_t shoff = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    // A section header table is there when e_shoff is not 0.
    bool by_sections() const { return shoff != 0; }
};

// One ELF file being read: each step checks what it reads against the
// file's size and fails through the placer, saying where.
class ElfReader {
public:
    ElfReader(std::span<const std::uint8_t> content, Placer &placer)
        : content_(content), size_(content.size()), placer_(placer) {}

    bool read() {
        if (!read_identification() || !read_header()) {
            return false;
        }
        if (!read_segments()) {
            return false;
        }
        if (!header_.by_sections()) {
            if (placer_.data_bytes() == 0) {
                return fail(header_.phoff, "no loadable bytes: no PT_LOAD segment has file bytes");
            }
            return true;
        }
        return read_sections();
    }

private:
    bool fail(std::uint64_t offset, const std::string &what) {
        return placer_.fail(at_offset(offset), what);
    }

    std::uint64_t field_at(std::uint64_t at, std::size_t n) const {
        return field(content_, static_cast<std::size_t>(at), n);
    }

    std::string truncated() const {
        return "truncated ELF header: the file has " + std::to_string(size_) + " bytes";
    }

    // The magic, the class and the data encoding; the layout of the class.
    bool read_identification() {
        constexpr std::uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
        for (std::size_t i = 0; i < sizeof magic; ++i) {
            if (i >= size_) {
                return fail(size_, truncated());
            }
            if (content_[i] != magic[i]) {
                return fail(i, "not an ELF file: no ELF magic (0x7f 'E' 'L' 'F')");
            }
        }
        if (size_ < 6) {
            return fail(size_, truncated());
        }
        if (content_[4] != 1 && content_[4] != 2) {
            return fail(4, "unknown ELF class " + hex_byte(content_[4]) +
                               " (1 is 32-bit, 2 is 64-bit)");
        }
        header_.layout = content_[4] == 1 ? &elf32 : &elf64;
        if (content_[5] == 2) {
            return fail(5, "big-endian ELF is not supported: only little-endian files are read");
        }
        if (content_[5] != 1) {
            return fail(5, "unknown ELF data encoding " + hex_byte(content_[5]) +
                               " (1 is little-endian, 2 big-endian)");
        }
        return true;
    }

    // The header's fields that locate the program and section headers.
    bool read_header() {
        const Layout &layout = *header_.layout;
        if (size_ < layout.header_size) {
            return fail(size_, truncated() + ", a " + layout.name + " ELF header " +
                                   std::to_string(layout.header_size));
        }
        header_.phoff = field_at(layout.phoff_at, layout.word);
        header_.phentsize = field_at(layout.phentsize_at, 2);
        header_.phnum = field_at(layout.phnum_at, 2);
        header_.shoff = field_at(layout.shoff_at, layout.word);
        header_.shentsize = field_at(layout.shentsize_at, 2);
        header_.shnum = field_at(layout.shnum_at, 2);
        header_.shstrndx = field_at(layout.shstrndx_at, 2);
        if (header_.phnum == 0 && !header_.by_sections()) {
            return fail(layout.phnum_at, "no loadable bytes: the file has no program headers "
                                         "and no section headers");
        }
        return true;
    }

    // The program header table's place in the file.
    bool check_program_headers() {
        const Layout &layout = *header_.layout;
        const std::uint64_t phnum = header_.phnum;
        const std::uint64_t phentsize = header_.phentsize;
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
        if (phnum != 0 && (header_.phoff > size_ || table > size_ - header_.phoff)) {
            return fail(layout.phoff_at,
                        "the program header table (" + count_of(phnum, "entry", "entries") +
                            " of " + std::to_string(phentsize) + " bytes at offset " +
                            hex(header_.phoff) + ") runs past the end of the file (" +
                            std::to_string(size_) + " bytes)");
        }
        return true;
    }

    // The program headers: in a file without sections, the loadable
    // segments' file bytes are the image; with sections, they give the
    // sections' load addresses.
    bool read_segments() {
        if (!check_program_headers()) {
            return false;
        }
        const Layout &layout = *header_.layout;
        for (std::uint64_t i = 0; i < header_.phnum; ++i) {
            const std::uint64_t at = header_.phoff + i * header_.phentsize;
            if (field_at(at, 4) != pt_load) {
                continue;
            }
            LoadSegment s{};
            s.offset = field_at(at + layout.p_offset_at, layout.word);
            s.vaddr = field_at(at + layout.p_vaddr_at, layout.word);
            s.paddr = field_at(at + layout.p_paddr_at, layout.word);
            s.filesz = field_at(at + layout.p_filesz_at, layout.word);
            s.memsz = field_at(at + layout.p_memsz_at, layout.word);
            if (s.filesz != 0 && !take_segment(i, at, s)) {
                return false;
            }
        }
        return true;
    }

    // A loadable segment with file bytes, the i-th program header at `at`.
    bool take_segment(std::uint64_t i, std::uint64_t at, const LoadSegment &s) {
        const std::string segment = "segment " + std::to_string(i);
        if (s.filesz > s.memsz) {
            return fail(at, segment + ": its file size " + hex(s.filesz) +
                                " exceeds its memory size " + hex(s.memsz));
        }
        if (!holds(0, size_, s.offset, s.filesz)) {
            return fail(at, segment + ": its file bytes (" + hex(s.filesz) + " at offset " +
                                hex(s.offset) + ") run past the end of the file (" +
                                std::to_string(size_) + " bytes)");
        }
        if (header_.by_sections()) {
            if (segments_.size() == max_load_segments) {
                return fail(header_.layout->phnum_at, "more than " +
                                                          std::to_string(max_load_segments) +
                                                          " loadable segments with file bytes");
            }
            segments_.push_back(s);
            return true;
        }
        return place(s.paddr, s.offset, s.filesz, segment,
                     segment + " (file offset " + hex(s.offset) + ")");
    }

    // Places the n file bytes at `offset` at `address`.
    bool place(std::uint64_t address, std::uint64_t offset, std::uint64_t n,
               const std::string &subject, const std::string &origin) {
        placer_.set_subject(subject);
        if (!placer_.place(
                address,
                content_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n)),
                at_offset(offset), origin)) {
            return false;
        }
        placer_.set_subject({});
        return true;
    }

    // The section header table's place in the file.
    bool check_section_headers() {
        const Layout &layout = *header_.layout;
        if (header_.shnum == 0) {
            return fail(layout.shnum_at, "extended section numbering (e_shnum 0 with a section "
                                         "header table) is not supported");
        }
        if (header_.shentsize < layout.section_size) {
            return fail(layout.shentsize_at,
                        "section header size " + std::to_string(header_.shentsize) +
                            " is less than the " + std::to_string(layout.section_size) + " of a " +
                            layout.name + " section header");
        }
        // Both at most 0xFFFF again.
        if (!holds(0, size_, header_.shoff, header_.shnum * header_.shentsize)) {
            return fail(layout.shoff_at,
                        "the section header table (" + count_of(header_.shnum, "entry", "entries") +
                            " of " + std::to_string(header_.shentsize) + " bytes at offset " +
                            hex(header_.shoff) + ") runs past the end of the file (" +
                            std::to_string(size_) + " bytes)");
        }
        return true;
    }

    std::uint64_t section_at(std::uint64_t index) const {
        return header_.shoff + index * header_.shentsize;
    }

    // The section names, when the file's name table is where it says.
    void find_names() {
        const Layout &layout = *header_.layout;
        if (header_.shstrndx == shn_xindex || header_.shstrndx >= header_.shnum) {
            return;
        }
        const std::uint64_t at = section_at(header_.shstrndx);
        const std::uint64_t offset = field_at(at + layout.sh_offset_at, layout.word);
        const std::uint64_t n = field_at(at + layout.sh_size_at, layout.word);
        if (field_at(at + 4, 4) != sht_nobits && holds(0, size_, offset, n)) {
            names_ =
                content_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
        }
    }

    // "section 3 (.text)": the name only when it is printable, ends inside
    // the name table and is not too long.
    std::string section_name(std::uint64_t index, std::uint64_t at) const {
        std::string shown = "section " + std::to_string(index);
        const std::uint64_t name = field_at(at, 4);
        std::string text;
        for (std::uint64_t i = name; i < names_.size() && names_[i] != 0; ++i) {
            const std::uint8_t c = names_[i];
            if (c <= 0x20 || c >= 0x7F || text.size() == max_shown_name) {
                return shown;
            }
            text += static_cast<char>(c);
        }
        const bool ended = name + text.size() < names_.size();
        return text.empty() || !ended ? shown : shown + " (" + text + ")";
    }

    bool read_sections() {
        if (!check_section_headers()) {
            return false;
        }
        find_names();
        // Entry 0 is the null section, whatever it holds.
        for (std::uint64_t i = 1; i < header_.shnum; ++i) {
            if (!take_section(i)) {
                return false;
            }
        }
        if (placer_.data_bytes() == 0) {
            return fail(header_.shoff, "no loadable bytes: no section occupies memory with "
                                       "contents (SHF_ALLOC, not SHT_NOBITS)");
        }
        return true;
    }

    // The first segment that holds the section's file bytes and its
    // addresses, else the first that holds its file bytes.
    const LoadSegment *holder_of(std::uint64_t addr, std::uint64_t offset, std::uint64_t n) const {
        const LoadSegment *holder = nullptr;
        for (const LoadSegment &s : segments_) {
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

    // Section i: placed when it occupies memory and has contents.
    bool take_section(std::uint64_t i) {
        const Layout &layout = *header_.layout;
        const std::uint64_t at = section_at(i);
        const std::uint64_t type = field_at(at + 4, 4);
        const std::uint64_t flags = field_at(at + layout.sh_flags_at, layout.word);
        const std::uint64_t addr = field_at(at + layout.sh_addr_at, layout.word);
        const std::uint64_t offset = field_at(at + layout.sh_offset_at, layout.word);
        const std::uint64_t n = field_at(at + layout.sh_size_at, layout.word);
        if ((flags & shf_alloc) == 0 || type == sht_nobits || n == 0) {
            return true;
        }
        const std::string section = section_name(i, at);
        if (!holds(0, size_, offset, n)) {
            return fail(at, section + ": its contents (" + hex(n) + " bytes at offset " +
                                hex(offset) + ") run past the end of the file (" +
                                std::to_string(size_) + " bytes)");
        }
        std::uint64_t load = addr;
        if (const LoadSegment *holder = holder_of(addr, offset, n); holder != nullptr) {
            const std::uint64_t within = offset - holder->offset;
            if (holder->paddr > std::numeric_limits<std::uint64_t>::max() - within) {
                return fail(offset, section + ": its load address (" + hex(holder->paddr) +
                                        " and " + hex(within) +
                                        ") runs past the end of the address space");
            }
            load = holder->paddr + within;
        }
        return place(load, offset, n, section, section);
    }

    std::span<const std::uint8_t> content_;
    std::uint64_t size_;
    Placer &placer_;
    Header header_;
    std::vector<LoadSegment> segments_;
    std::span<const std::uint8_t> names_;
};

} // namespace

bool parse_elf(std::span<const std::uint8_t> content, Placer &placer) {
    return ElfReader(content, placer).read();
}

} // namespace shfw::image_detail
