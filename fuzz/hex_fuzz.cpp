// Fuzzes the Intel HEX reader: any input, read as Intel HEX at two bases and as a file
// named as one and as one with no extension would be, gives either a
// well-formed image or one message naming the file (and where in it).
#include "fuzz/image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    image_fuzz::run(data, size, shfw::ImageFormat::hex, "line ", "fuzz.hex");
    return 0;
}
