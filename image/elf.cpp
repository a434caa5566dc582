// ELF images (not read yet: the raw binary comes first).
#include "image/image_parse.h"

namespace shfw::image_detail {

bool parse_elf(std::span<const std::uint8_t> /*content*/, std::string_view label,
               std::uint64_t /*base*/, HubImage & /*image*/, std::string &error) {
    error = std::string(label) + ": ELF images are not supported yet";
    return false;
}

} // namespace shfw::image_detail
