#include "protocol/commands.h"

namespace shfw {

Outgoing outgoing(const LoaderCommand &command, std::uint16_t number, std::uint8_t *frame) {
    Outgoing out;
    out.size = command.sent_size();
    switch (command.sent) {
    case Sent::code:
        out.header[0] = command.code;
        break;
    case Sent::header:
        out.header = make_header(command.code, number);
        break;
    case Sent::data_frame:
        seal_data_frame(frame, command.code, number, command.unit);
        out.frame = frame;
        break;
    }
    return out;
}

std::int32_t sh_command(Bus &bus, const WaitLimits &wait, const LoaderCommand &command,
                        std::uint16_t number, std::uint8_t *frame, std::uint8_t *reply) {
    const Outgoing out = outgoing(command, number, frame);
    return sh_exchange(bus, wait, out.data(), out.size, reply, command.reply_size);
}

} // namespace shfw
