// Image files written by the tests from bytes and addresses: Intel HEX,
// Motorola S-record and little-endian ELF, so that no fixture file can go
// stale against the code that reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shfw_test {

// A run of bytes at an address. For ELF, a PT_LOAD segment (p_paddr is
// address; p_vaddr is vaddr, which a reader must not use), with extra_memsz
// bytes of memory beyond its file bytes (as .bss has), or a segment of
// another type.
struct Segment {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t vaddr = 0x20000000;
    std::uint64_t extra_memsz = 0;
    std::uint32_t type = 1; // PT_LOAD
};

// For ELF, a section header. Its contents are `size` bytes at `offset` into
// the file bytes of segment `segment` (an index into the segments), or, with
// segment -1, bytes of its own, written after the segments' (where no
// segment holds them).
struct Section {
    std::string name;
    std::uint32_t type = 1;  // SHT_PROGBITS
    std::uint64_t flags = 2; // SHF_ALLOC
    std::uint64_t addr = 0;  // sh_addr
    int segment = -1;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
};

// One Intel HEX record, ":" to checksum, with the right checksum.
std::string ihex_record(std::uint8_t type, std::uint16_t address,
                        const std::vector<std::uint8_t> &data);
// Intel HEX: data records of up to per_record bytes, an extended linear
// address record (type 04) whenever the upper 16 address bits change, and
// the end-of-file record; lines end with LF.
std::string to_ihex(const std::vector<Segment> &segments, std::size_t per_record = 16);

// One S-record ("S", type digit, count, address of address_bytes bytes,
// data, checksum) with the right count and checksum.
std::string srec_record(char type, std::uint32_t address, std::size_t address_bytes,
                        const std::vector<std::uint8_t> &data);
// S-record: an S0 header, data records with addresses of addrbits (16, 24
// or 32) bits (S1, S2, S3), an S5 count, and the matching termination
// record (S9, S8, S7); lines end with LF.
std::string to_srec(const std::vector<Segment> &segments, int addrbits = 32,
                    std::size_t per_record = 16);

// ELF, little-endian, 32- or 64-bit: the header, one program header per
// segment, then each segment's file bytes. With sections, then their own
// bytes, the section names, and the section header table: the null
// section, the sections given, and the name table (.shstrtab); without, no
// section header table at all (e_shoff 0).
std::vector<std::uint8_t> to_elf32(const std::vector<Segment> &segments);
std::vector<std::uint8_t> to_elf64(const std::vector<Segment> &segments);
std::vector<std::uint8_t> to_elf32(const std::vector<Segment> &segments,
                                   const std::vector<Section> &sections);
std::vector<std::uint8_t> to_elf64(const std::vector<Segment> &segments,
                                   const std::vector<Section> &sections);

// Text as bytes.
std::vector<std::uint8_t> to_bytes(std::string_view text);

} // namespace shfw_test
