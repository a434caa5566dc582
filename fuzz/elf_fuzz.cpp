// Fuzzes the ELF reader: any input, read as ELF at two bases and as a file
// named as one and as one with no extension would be, gives either a
// well-formed image or one message naming the file (and where in it).
#include "fuzz/image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    image_fuzz::run(data, size, shfw::ImageFormat::elf, "offset 0x", "fuzz.elf");
    return 0;
}
