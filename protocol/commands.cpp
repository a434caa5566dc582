#include "protocol/commands.h"

#include "protocol/exchange.h"
#include "protocol/frames.h"

namespace shfw {

namespace {

constexpr std::uint16_t size16(std::size_t size) {
    return static_cast<std::uint16_t>(size);
}

} // namespace

std::int32_t sh_query(std::uint8_t code, std::uint8_t *reply, std::uint16_t size) {
    return sh_send_cmd(&code, 1, reply, size);
}

std::int32_t sh_erase(std::uint8_t code, std::uint16_t number, std::uint8_t *reply) {
    const auto cmd = make_header(code, number);
    return sh_send_cmd(cmd.data(), size16(cmd.size()), reply, size16(write_reply_size));
}

std::int32_t sh_read_frame(std::uint8_t code, std::uint16_t number, std::size_t n,
                           std::uint8_t *frame) {
    const auto cmd = make_header(code, number);
    return sh_send_cmd(cmd.data(), size16(cmd.size()), frame, size16(frame_size(n)));
}

std::int32_t sh_write_frame(std::uint8_t code, std::uint16_t number, std::size_t n,
                            std::uint8_t *frame, std::uint8_t *reply) {
    seal_data_frame(frame, code, number, n);
    return sh_send_cmd(frame, size16(frame_size(n)), reply, size16(write_reply_size));
}

} // namespace shfw
