#include "protocol/frames.h"

#include "protocol/crc32.h"

namespace shfw {

void seal_data_frame(std::uint8_t *frame, std::uint8_t code, std::uint16_t number, std::size_t n) {
    frame[0] = code;
    put_le16(frame + 2, number);
    put_le32(frame + frame_crc_offset(n), crc32_calc(frame, frame_crc_offset(n)));
}

bool check_data_frame(const std::uint8_t *frame, std::size_t n, std::uint32_t *received,
                      std::uint32_t *computed) {
    *received = get_le32(frame + frame_crc_offset(n));
    *computed = crc32_calc(frame, frame_crc_offset(n));
    return *received == *computed;
}

} // namespace shfw
