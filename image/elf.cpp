// ELF images, 32- and 64-bit little-endian: the file bytes of the loadable
// segments (PT_LOAD), each at its physical address. Memory a segment has
// beyond its file bytes (.bss) is not part of the image. Every offset and
// size in the file is checked against the file's size before it is used.
#include "image/image_parse.h"

namespace shfw::image_detail {

namespace {

constexpr std::uint32_t pt_load = 1;
constexpr std::uint16_t pn_xnum = 0xFFFF;

// Field offsets of the header and a program header, by class.
struct Layout {
    const char *name;
    std::size_t header_size;
    std::size_t phoff_at, phentsize_at, phnum_at;
    std::size_t word; // bytes of an address, offset or size
    std::size_t entry_size;
    std::size_t p_offset_at, p_paddr_at, p_filesz_at, p_memsz_at;
};
constexpr Layout elf32 = {"32-bit", 52, 28, 42, 44, 4, 32, 4, 12, 16, 20};
constexpr Layout elf64 = {"64-bit", 64, 32, 54, 56, 8, 56, 8, 24, 32, 40};

// A little-endian field of n bytes; the caller has checked that it lies in
// the file.
std::uint64_t field(std::span<const std::uint8_t> content, std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = n; i-- > 0;) {
        value = value << 8 | content[at + i];
    }
    return value;
}

} // namespace

bool parse_elf(std::span<const std::uint8_t> content, std::string_view label, std::uint64_t base,
               HubImage &image, std::string &error) {
    Placer placer(image, label, base);
    const auto fail = [&](std::uint64_t offset, const std::string &what) {
        placer.fail(at_offset(offset), what);
        error = placer.error();
        return false;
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
    if (phnum == 0) {
        return fail(layout.phnum_at, "no loadable bytes: the file has no program headers");
    }
    if (phnum == pn_xnum) {
        return fail(layout.phnum_at,
                    "extended program header numbering (e_phnum 0xffff) is not supported");
    }
    if (phentsize < layout.entry_size) {
        return fail(layout.phentsize_at, "program header size " + std::to_string(phentsize) +
                                             " is less than the " +
                                             std::to_string(layout.entry_size) + " of a " +
                                             layout.name + " program header");
    }
    // Both at most 0xFFFF: the product cannot overflow.
    const std::uint64_t table = phnum * phentsize;
    if (phoff > size || table > size - phoff) {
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
        const std::uint64_t offset = field(content, at + layout.p_offset_at, layout.word);
        const std::uint64_t paddr = field(content, at + layout.p_paddr_at, layout.word);
        const std::uint64_t filesz = field(content, at + layout.p_filesz_at, layout.word);
        const std::uint64_t memsz = field(content, at + layout.p_memsz_at, layout.word);
        if (filesz == 0) {
            continue;
        }
        const std::string segment = "segment " + std::to_string(i);
        if (filesz > memsz) {
            return fail(at, segment + ": its file size " + hex(filesz) +
                                " exceeds its memory size " + hex(memsz));
        }
        if (offset > size || filesz > size - offset) {
            return fail(at, segment + ": its file bytes (" + hex(filesz) + " at offset " +
                                hex(offset) + ") run past the end of the file (" +
                                std::to_string(size) + " bytes)");
        }
        placer.set_subject(segment);
        if (!placer.place(
                paddr,
                content.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(filesz)),
                at_offset(offset), segment + " (file offset " + hex(offset) + ")")) {
            error = placer.error();
            return false;
        }
        placer.set_subject({});
    }
    if (image.data_bytes == 0) {
        return fail(phoff, "no loadable bytes: no PT_LOAD segment has file bytes");
    }
    return true;
}

} // namespace shfw::image_detail
