#include "app/menu/transfers.h"

#include "app/menu/commands.h"
#include "console/console_io.h"
#include "console/progress.h"
#include "platform/files.h"
#include "protocol/exchange.h"
#include "protocol/frames.h"

#include <array>
#include <cstring>

namespace shfw {

std::FILE *fw_file = nullptr;

namespace {

// Closes the image file. It was only read, so a failing close loses nothing.
void close_image() {
    (void)std::fclose(fw_file);
    fw_file = nullptr;
    progress_end();
}

// Opens the file for reading, takes its size from a seek to the end and a
// position query, and seeks back to the start. False (file closed) when any
// step fails; only a regular file can be sized, so anything else counts as a
// file that cannot be opened.
bool open_and_size(const char *name, long *size) {
    fw_file = platform_open_regular(name);
    if (fw_file == nullptr) {
        return false;
    }
    if (std::fseek(fw_file, 0, SEEK_END) == 0) {
        *size = std::ftell(fw_file);
        if (*size >= 0 && std::fseek(fw_file, 0, SEEK_SET) == 0) {
            return true;
        }
    }
    close_image();
    return false;
}

} // namespace

std::int32_t fw_update_file(const char *name) {
    long size = 0;
    if (!open_and_size(name, &size)) {
        con_print("Unable to open file %s \n\r", name);
        return SH_ERR_UPDATE;
    }
    if (size > static_cast<long>(image_max_size)) {
        con_print("   Incompatible file size!\n");
        close_image();
        return SH_ERR_UPDATE;
    }

    // A reply area large enough for what the command transfer clocks into it
    // on SPI; the write reply is its first 8 bytes.
    std::array<std::uint8_t, 1024> resp{};
    std::size_t remaining = static_cast<std::size_t>(size);
    std::uint16_t block_count = 0;
    const std::size_t total_blocks = (remaining + block_size - 1) / block_size;
    progress_begin("write", total_blocks, block_size);
    while (remaining > 0) {
        std::memset(pkt_buf.data() + frame_data_offset, 0, block_size);
        const std::size_t chunk = remaining < block_size ? remaining : block_size;
        if (std::fread(pkt_buf.data() + frame_data_offset, 1, chunk, fw_file) != chunk) {
            // A read error, or a file that shrank since it was sized: never
            // flash zeros in place of the missing bytes.
            close_image();
            con_print("Could not read file %s; update stopped\r\n", name);
            return SH_ERR_UPDATE;
        }
        remaining -= chunk;
        const auto block = static_cast<std::uint16_t>(app_first_block + block_count);
        // Cleared first, so that a reply that never arrives cannot leave the
        // previous block's reply standing in for it.
        std::memset(resp.data(), 0, write_reply_size);
        const std::int32_t result =
            send_command(loader_command(SH_CMD_WRITE_BLOCK), block, pkt_buf.data(), resp.data());
        if (result != 0) {
            close_image();
            // A failed transfer has printed its error line, a timeout nothing.
            if (result == SH_ERR_TIMEOUT) {
                con_print("The hub did not answer block %u; update stopped, the image is not "
                          "completely written\r\n",
                          static_cast<unsigned>(block));
            }
            return SH_ERR_UPDATE;
        }
        if (!write_reply_matches(resp.data(), SH_CMD_WRITE_BLOCK, block)) {
            // No answer to this frame: whether the hub took it is unknown.
            close_image();
            con_print("Block %u got no valid reply; update stopped, the image is not completely "
                      "written\r\n",
                      static_cast<unsigned>(block));
            return SH_ERR_UPDATE;
        }
        ++block_count;
        if (get_le32(resp.data() + write_reply_result_offset) != 0) {
            con_print("Error!! resp[0]:0x%08x resp[1]:0x%08x %d/\r\n", get_le32(resp.data()),
                      get_le32(resp.data() + write_reply_result_offset), block_count);
            // A refused block is not in flash: the update did not complete,
            // so it never closes with "done!".
            close_image();
            con_print(
                "Block %u was refused; update stopped, the image is not completely written\r\n",
                static_cast<unsigned>(block));
            return 0;
        }
        progress_step(block_count);
    }
    close_image();
    con_print("done!\r\n");
    return 0;
}

} // namespace shfw
