#include "app/menu/commands.h"

#include "app/menu/bus.h"
#include "console/console_io.h"
#include "protocol/exchange.h"

namespace shfw {

std::array<std::uint8_t, pkt_buf_size> pkt_buf{};
std::array<std::uint8_t, reply_buf_size> reply_buf{};

void frames_reset() {
    pkt_buf.fill(0);
    reply_buf.fill(0);
}

void print_transfer_error(void * /*context*/, const char *bus_name, const VORTAN_WCHAR *text,
                          std::int32_t /*result*/) {
    con_print("%s transfer error:  ", bus_name);
    print_wstr(text);
    con_print("\r\n");
}

std::int32_t send_command(const LoaderCommand &command, std::uint16_t number, std::uint8_t *frame,
                          std::uint8_t *reply) {
    const Outgoing out = outgoing(command, number, frame);
    return sh_send_cmd(out.data(), out.size, reply, command.reply_size);
}

namespace {

// Whether a command's reply may be printed: only after an exchange that
// succeeded, since after a failure the reply area holds nothing the hub
// sent. A failed transfer has printed its error line; a timed-out IRQ wait
// has printed nothing, so it is said here.
bool reply_arrived(std::int32_t result) {
    if (result == SH_ERR_TIMEOUT) {
        con_print("The hub did not answer; check its power, wiring and IRQ line\r\n");
    }
    return result == 0;
}

// A one-byte command whose reply is printed byte by byte.
std::int32_t query(const LoaderCommand &command) {
    std::array<std::uint8_t, 8> rx_buff{};
    const std::int32_t result = send_command(command, 0, pkt_buf.data(), rx_buff.data());
    if (!reply_arrived(result)) {
        return result;
    }
    if (command.reply_size == 4) {
        con_print("res 0x%x 0x%x 0x%x 0x%x \r\n", rx_buff[0], rx_buff[1], rx_buff[2], rx_buff[3]);
    } else if (command.reply_size == 6) {
        con_print("res 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x \r\n", rx_buff[0], rx_buff[1], rx_buff[2],
                  rx_buff[3], rx_buff[4], rx_buff[5]);
    }
    return result;
}

void print_write_reply(const std::uint8_t *reply) {
    con_print("Resp: 0x%x 0x%08x\r\n", get_le32(reply),
              get_le32(reply + write_reply_result_offset));
}

// An erase: header with the number, write reply into pkt_buf.
std::int32_t erase(const LoaderCommand &command, std::int32_t number) {
    const std::int32_t result =
        send_command(command, static_cast<std::uint16_t>(number), pkt_buf.data(), pkt_buf.data());
    if (reply_arrived(result)) {
        print_write_reply(pkt_buf.data());
    }
    return result;
}

// A read: header with the number, a data frame of n bytes into pkt_buf, and
// its dump: the header word, a CRC complaint if the frame does not check, the
// data four words a line, the received CRC.
std::int32_t read_frame(const LoaderCommand &command, std::uint16_t number) {
    const std::size_t n = command.unit;
    const std::int32_t result = send_command(command, number, pkt_buf.data(), pkt_buf.data());
    if (!reply_arrived(result)) {
        return result;
    }
    con_print("Resp: 0x%x \r\n", get_le32(pkt_buf.data()));
    std::uint32_t received = 0;
    std::uint32_t computed = 0;
    if (!check_data_frame(pkt_buf.data(), n, &received, &computed)) {
        con_print("CRC error: Received:0x%08x expected:0x%08x", received, computed);
    }
    const std::size_t words = n / 4;
    for (std::size_t i = 1; i <= words; ++i) {
        if ((i - 1) % 4 == 0) {
            con_print("\r\n");
        }
        con_print("0x%08x ", get_le32(pkt_buf.data() + 4 * i));
    }
    con_print("\r\nCRC32: 0x%08x \r\n", received);
    return result;
}

// A write: the frame of n data bytes that pkt_buf holds, sealed with the
// number; the write reply into reply_buf.
std::int32_t write_frame(const LoaderCommand &command, std::int32_t number) {
    const std::int32_t result =
        send_command(command, static_cast<std::uint16_t>(number), pkt_buf.data(), reply_buf.data());
    if (reply_arrived(result)) {
        print_write_reply(reply_buf.data());
    }
    return result;
}

} // namespace

std::int32_t cmd_whoami() {
    return query(loader_command(SH_CMD_WHOAMI));
}

std::int32_t cmd_get_version() {
    return query(loader_command(SH_CMD_GET_VERSION));
}

std::int32_t cmd_reset() {
    return query(loader_command(SH_CMD_RESET));
}

std::int32_t cmd_boot() {
    return query(loader_command(SH_CMD_BOOT));
}

std::int32_t cmd_erase_page(std::int32_t page) {
    return erase(loader_command(SH_CMD_ERASE_PAGE), page);
}

std::int32_t cmd_erase_sector(std::int32_t sector) {
    return erase(loader_command(SH_CMD_ERASE_SECTOR), sector);
}

std::int32_t cmd_read_page(std::int32_t page) {
    return read_frame(loader_command(SH_CMD_READ_PAGE), static_cast<std::uint16_t>(page));
}

std::int32_t cmd_write_page(std::int32_t page) {
    return write_frame(loader_command(SH_CMD_WRITE_PAGE), page);
}

std::int32_t cmd_read_block(std::int32_t block) {
    return read_frame(loader_command(SH_CMD_READ_BLOCK), static_cast<std::uint16_t>(block));
}

std::int32_t cmd_write_block(std::int32_t block) {
    return write_frame(loader_command(SH_CMD_WRITE_BLOCK), block);
}

} // namespace shfw
