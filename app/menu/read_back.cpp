#include "app/menu/transfers.h"

#include "app/menu/commands.h"
#include "console/console_io.h"
#include "console/progress.h"
#include "platform/files.h"
#include "protocol/exchange.h"
#include "protocol/frames.h"

#include <cstring>

namespace shfw {

std::int32_t fw_read_back_file(int app, const char *name) {
    const std::uint16_t first_block =
        static_cast<std::uint16_t>(app_first_block + (app == 2 ? app2_block_offset : 0));
    // Only a regular file: a named pipe would hold the open up for ever.
    fw_file = platform_create_regular(name);
    if (fw_file == nullptr) {
        con_print("Unable to open file %s \n\r", name);
        return 0;
    }

    std::int32_t result = 0;
    int bad_blocks = 0;
    int unanswered = 0; // blocks whose IRQ wait timed out
    bool write_failed = false;
    progress_begin("read", read_back_blocks, block_size);
    for (std::uint16_t i = 0; i < read_back_blocks; ++i) {
        // Clear the reply area so that a block that did not arrive can never
        // pass the CRC check with what an earlier block left behind.
        std::memset(pkt_buf.data(), 0, frame_size(block_size));
        result = send_command(loader_command(SH_CMD_READ_BLOCK),
                              static_cast<std::uint16_t>(first_block + i), pkt_buf.data(),
                              pkt_buf.data());
        std::uint32_t received = 0;
        std::uint32_t computed = 0;
        const bool crc_ok = check_data_frame(pkt_buf.data(), block_size, &received, &computed);
        if (!crc_ok) {
            con_print("CRC error: Received:0x%08x expected:0x%08x", received, computed);
        }
        if (result != 0 || !crc_ok) {
            ++bad_blocks;
        }
        if (result == SH_ERR_TIMEOUT) {
            ++unanswered;
        }
        if (std::fwrite(pkt_buf.data() + frame_data_offset, 1, block_size, fw_file) != block_size) {
            write_failed = true;
        }
        progress_step(i + 1u);
    }
    progress_end();
    if (std::fclose(fw_file) != 0) {
        write_failed = true;
    }
    fw_file = nullptr;

    if (bad_blocks > 0) {
        // A CRC complaint without a line break precedes this line.
        con_print("\r\n%d of %d blocks were not read correctly: %s is not a faithful copy\r\n",
                  bad_blocks, read_back_blocks, name);
        // A failed transfer has printed its error line; a timeout nothing.
        if (unanswered > 0) {
            con_print("The hub did not answer for %d of them; check its power, wiring and IRQ "
                      "line\r\n",
                      unanswered);
        }
    }
    if (write_failed) {
        con_print("Could not write file %s\r\n", name);
    }
    if (bad_blocks == 0 && !write_failed) {
        con_print("done!\r\n");
        con_print("The firmware is writen to %s file\r\n", name);
    }
    return result;
}

} // namespace shfw
