// A hub that lies: the bridge library is written here, and every value it
// hands the program comes from the fuzzer's data: the device counts, the
// device information and its texts, the version, the error texts, every
// result, every byte that lands in a reply area and every GPIO level. The
// program (shfw_core, no simulator) runs a whole session of keys against it.
//
// What must hold, whatever the library says: no crash and no access out of
// bounds (the sanitizers), no hang (the IRQ wait reads a clock that moves on
// at each reading), and no success claimed that the library did not give:
// "done!" after an update only when every frame it sent got a complete reply
// that echoes the frame and accepts it (the last one may be refused), and
// "done!" with "writen to" after a read-back only when each of its 56 blocks
// arrived whole with a good CRC. The library knows what it answered, so it
// keeps the account.
//
// Where a decision's data has run out the library answers honestly (every
// decision reads 0 as "as a sound hub would"), so every input ends.
#include "app/menu/bus.h"
#include "app/menu/startup.h"
#include "bridge/vortan.h"
#include "console/console_io.h"
#include "fuzz/lying_hub_model.h"
#include "protocol/frames.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// ---- The session's data ------------------------------------------------------

FuzzedDataProvider *data = nullptr;

std::uint8_t byte() {
    return data->ConsumeIntegral<std::uint8_t>();
}

// Objects whose addresses serve as the handles.
char device_object = 0;
char i2c_object = 0;
char spi_object = 0;

VORTAN_HANDLE handle_of(char *object) {
    return reinterpret_cast<VORTAN_HANDLE>(object);
}

// Texts handed out, kept until the next input (the library's texts stay
// valid until the device is closed); a deque never moves what it holds.
std::deque<std::vector<VORTAN_WCHAR>> wide_texts;
std::deque<std::string> narrow_texts;

// A text of the fuzzer's units, or null; none at all when the data is out.
const VORTAN_WCHAR *wide_text() {
    const std::uint8_t length = byte();
    if (length == 0xFF) {
        return nullptr;
    }
    std::vector<VORTAN_WCHAR> text;
    for (std::uint8_t i = 0; i < length % 40; ++i) {
        const auto unit = data->ConsumeIntegral<std::uint16_t>();
        text.push_back(unit == 0 ? u'x' : unit);
    }
    text.push_back(0);
    wide_texts.push_back(std::move(text));
    return wide_texts.back().data();
}

const char *narrow_text() {
    const std::uint8_t length = byte();
    if (length == 0xFF) {
        return nullptr;
    }
    std::string text;
    for (std::uint8_t i = 0; i < length % 40; ++i) {
        const std::uint8_t b = byte();
        text.push_back(static_cast<char>(b == 0 ? 'v' : b));
    }
    narrow_texts.push_back(std::move(text));
    return narrow_texts.back().c_str();
}

// A library result: 0 (success) unless the data says otherwise.
std::int32_t status() {
    const std::uint8_t b = byte();
    return b < 0xF0 ? 0 : -static_cast<std::int32_t>(b - 0xEF);
}

// ---- The account of what the hub answered ---------------------------------------

// One command the program sent, as the library saw it, and whether the
// program got a sound answer to it: for a write or an erase a complete reply
// that echoes it (accepted: result 0; refused otherwise), for a read a
// complete frame with a good CRC.
struct Command {
    std::uint8_t code = 0;
    std::uint16_t number = 0;
    bool accepted = false; // ... and its result was 0
    bool good = false;     // a read's frame arrived complete with a good CRC
    long out_at = 0;       // how much the program had printed by then
};
std::vector<Command> commands;

long output_position() {
    return std::ftell(shfw::con_out);
}

// Enters a command the library was just sent into the account.
Command &record_command(const std::uint8_t *tx, std::size_t tx_size) {
    Command c;
    c.code = tx[0];
    c.number = lying_hub::number_of(tx, tx_size);
    c.out_at = output_position();
    commands.push_back(c);
    return commands.back();
}

// The reply a sound loader would give to a command, as the data varies it.
std::vector<std::uint8_t> reply_to(const std::uint8_t *tx, std::size_t tx_size) {
    return lying_hub::sound_reply(tx, tx_size, byte());
}

// Judges what was just put into a reply area of `size` bytes for command c.
void judge(Command &c, const std::uint8_t *rx, std::size_t size) {
    if (c.code == shfw::SH_CMD_WRITE_BLOCK && size >= shfw::write_reply_size) {
        c.accepted = shfw::write_reply_matches(rx, c.code, c.number) &&
                     shfw::get_le32(rx + shfw::write_reply_result_offset) == 0;
    } else if (c.code == shfw::SH_CMD_READ_BLOCK && size >= shfw::frame_size(shfw::block_size)) {
        std::uint32_t received = 0;
        std::uint32_t computed = 0;
        c.good = shfw::check_data_frame(rx, shfw::block_size, &received, &computed);
    }
}

// The reply an SPI command left pending for the next (filler) transfer, and
// the command it answers.
std::vector<std::uint8_t> spi_pending;
bool spi_have_pending = false;

// One transfer of `size` bytes (what the program asked for): what lands in rx
// (rx_size bytes) and the result. `honest` is what a sound hub would put
// there. Returns the result; *delivered says whether rx got the whole of
// what was written (a count short of size, or no data, is no delivery).
std::int32_t transfer(std::uint8_t *rx, std::size_t rx_size, std::int32_t size,
                      const std::vector<std::uint8_t> &honest, bool *delivered) {
    const std::uint8_t how = byte();
    bool wrote = false;
    switch (how & 0x03) {
    case 0: // the honest bytes, zeros past their end
        for (std::size_t i = 0; i < rx_size; ++i) {
            rx[i] = i < honest.size() ? honest[i] : 0;
        }
        wrote = true;
        break;
    case 1: // nothing moved
        break;
    case 2: { // the fuzzer's bytes
        const std::vector<std::uint8_t> bytes = data->ConsumeBytes<std::uint8_t>(rx_size);
        std::memset(rx, 0, rx_size);
        if (!bytes.empty()) {
            std::memcpy(rx, bytes.data(), bytes.size());
        }
        wrote = true;
        break;
    }
    default: // honest, one byte changed
        for (std::size_t i = 0; i < rx_size; ++i) {
            rx[i] = i < honest.size() ? honest[i] : 0;
        }
        if (rx_size > 0) {
            rx[byte() % rx_size] ^= static_cast<std::uint8_t>(byte() | 1);
        }
        wrote = true;
        break;
    }
    std::int32_t result = size;
    switch ((how >> 2) & 0x03) {
    case 0:
        break;
    case 1:
        result = size - 1;
        break;
    case 2:
        result = data->ConsumeIntegral<std::int32_t>();
        break;
    default:
        result = 0;
        break;
    }
    *delivered = wrote && result >= size;
    return result;
}

} // namespace

// ---- The bridge library ------------------------------------------------------------

extern "C" {

int32_t VORTAN_CALL QELVORTAN_GetNumPorts(uint32_t /*vendor_id*/, uint32_t /*product_id*/) {
    const std::uint8_t b = byte();
    if (b == 0) {
        return 1;
    }
    return b == 1 ? 0 : static_cast<std::int8_t>(b);
}

int32_t VORTAN_CALL QELVORTAN_GetDeviceInfo(uint32_t /*index*/, BridgeDeviceInfo *info) {
    const std::int32_t result = status();
    if (result == 0 && info != nullptr) {
        info->serial_number = wide_text();
        info->manufacturer = wide_text();
        info->product = wide_text();
    }
    return result;
}

VORTAN_HANDLE VORTAN_CALL QELVORTAN_Open(uint32_t /*index*/) {
    return byte() == 0xFF ? nullptr : handle_of(&device_object);
}

const char *VORTAN_CALL QELVORTAN_GetVersion(VORTAN_HANDLE /*device*/) {
    return narrow_text();
}

const VORTAN_WCHAR *VORTAN_CALL QELVORTAN_Error(VORTAN_HANDLE /*handle*/) {
    return wide_text();
}

int32_t VORTAN_CALL QELVORTAN_Close(VORTAN_HANDLE /*device*/) {
    return 0;
}

VORTAN_HANDLE VORTAN_CALL I2C_Open(VORTAN_HANDLE /*device*/, const I2cPortConfig * /*config*/,
                                   uint32_t /*port*/) {
    return byte() == 0xFF ? nullptr : handle_of(&i2c_object);
}

int32_t VORTAN_CALL I2C_FastXfer(VORTAN_HANDLE /*i2c_port*/, I2cXferParam *xfer) {
    const std::uint8_t *tx = xfer->tx_buf;
    const std::size_t tx_size = xfer->tx_size;
    std::vector<std::uint8_t> honest;
    Command *command = nullptr;
    if (tx_size > 0 && lying_hub::is_command_code(tx[0])) {
        command = &record_command(tx, tx_size);
        honest = reply_to(tx, tx_size);
    }
    bool delivered = false;
    const std::int32_t result =
        transfer(xfer->rx_buf, xfer->rx_size, static_cast<std::int32_t>(tx_size + xfer->rx_size),
                 honest, &delivered);
    if (command != nullptr && delivered) {
        judge(*command, xfer->rx_buf, xfer->rx_size);
    }
    return result;
}

int32_t VORTAN_CALL I2C_Reset(VORTAN_HANDLE /*i2c_port*/) {
    return status();
}

VORTAN_HANDLE VORTAN_CALL SPI_Open(VORTAN_HANDLE /*device*/, const SpiPortConfig * /*config*/,
                                   uint32_t /*port*/) {
    return byte() == 0xFF ? nullptr : handle_of(&spi_object);
}

int32_t VORTAN_CALL SPI_Transfer(VORTAN_HANDLE /*spi_port*/, SpiXferParam *xfer) {
    const std::uint8_t *tx = xfer->tx_buf;
    const std::size_t length = xfer->length;
    bool delivered = false;
    if (length > 0 && lying_hub::is_command_code(tx[0])) {
        // A command: the hub prepares its reply for the next transfer. What
        // it clocks out meanwhile is no reply; here it is that reply itself
        // (or the fuzzer's bytes), which the program must never take for one.
        record_command(tx, length);
        spi_pending = reply_to(tx, length);
        spi_have_pending = true;
        return transfer(xfer->rx_buf, length, static_cast<std::int32_t>(length), spi_pending,
                        &delivered);
    }
    // Filler: the pending reply comes out.
    const std::vector<std::uint8_t> honest =
        spi_have_pending ? spi_pending : std::vector<std::uint8_t>{};
    const std::int32_t result =
        transfer(xfer->rx_buf, length, static_cast<std::int32_t>(length), honest, &delivered);
    if (spi_have_pending && delivered && !commands.empty()) {
        judge(commands.back(), xfer->rx_buf, length);
    }
    spi_have_pending = false;
    return result;
}

int32_t VORTAN_CALL SPI_Reset(VORTAN_HANDLE /*spi_port*/) {
    return status();
}

int32_t VORTAN_CALL GPIO_ConfigIOPin(VORTAN_HANDLE /*device*/, uint32_t /*port*/, uint32_t /*pin*/,
                                     uint32_t /*mode*/) {
    return status();
}

int32_t VORTAN_CALL GPIO_SetPortOutDir(VORTAN_HANDLE /*device*/, uint32_t /*port*/,
                                       uint32_t /*pin*/) {
    return status();
}

int32_t VORTAN_CALL GPIO_SetPortInDir(VORTAN_HANDLE /*device*/, uint32_t /*port*/,
                                      uint32_t /*pin*/) {
    return status();
}

int32_t VORTAN_CALL GPIO_SetPin(VORTAN_HANDLE /*device*/, uint32_t /*port*/, uint32_t /*pin*/) {
    return status();
}

int32_t VORTAN_CALL GPIO_ClearPin(VORTAN_HANDLE /*device*/, uint32_t /*port*/, uint32_t /*pin*/) {
    return status();
}

int32_t VORTAN_CALL GPIO_ReadPort(VORTAN_HANDLE /*device*/, uint32_t /*port*/, uint32_t *value) {
    // 0 reads as every line low: the IRQ line asserted.
    const std::int32_t result = status();
    if (value != nullptr && byte() != 0xFF) {
        *value = data->ConsumeIntegral<std::uint32_t>();
    }
    return result;
}

} // extern "C"

// ---- The session --------------------------------------------------------------------

namespace {

std::filesystem::path folder;
constexpr std::size_t image_blocks = 3;

// The image the update keys send: three blocks, the last one short.
void write_image() {
    std::ofstream image(folder / "image", std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < image_blocks * shfw::block_size - 100; ++i) {
        image.put(static_cast<char>(i * 13 + 5));
    }
}

std::int64_t fake_now = 0;
std::int64_t fake_clock() {
    return ++fake_now;
}

// What the user types: keys with their entries, or a few bytes of the
// fuzzer's. '/' and '.' typed by the fuzzer become '_', so that the names it
// makes up stay in the scratch folder.
const std::array<const char *, 20> actions = {
    "1\nimage\n",
    "2\n1\nout.bin\n",
    "2\n2\nout.bin\n",
    "3\n200\n",
    "4\n5\n",
    "5\n300\n",
    "6\n3\n",
    "7\n",
    "8\n",
    "9\n",
    "b\n",
    "d\n20\n",
    "e\n40\n",
    "f\n",
    "g\n",
    "p\n",
    "?\n",
    "1\nimage\r\n",
    "2\r\n1\r\nout.bin\r\n",
    "d\n17e20\n",
};

std::string typed_session() {
    std::string typed;
    switch (data->ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        typed = "0\n";
        break;
    case 1:
        typed = "1\n";
        break;
    default:
        typed = data->ConsumeBytesAsString(1);
        break;
    }
    const int count = data->ConsumeIntegralInRange<int>(0, 10);
    for (int i = 0; i < count; ++i) {
        const auto pick = data->ConsumeIntegralInRange<std::size_t>(0, actions.size());
        if (pick < actions.size()) {
            typed += actions[pick];
        } else {
            std::string raw = data->ConsumeRandomLengthString(12);
            for (char &c : raw) {
                if (c == '/' || c == '.') {
                    c = '_';
                }
            }
            typed += raw;
        }
    }
    return typed;
}

[[noreturn]] void violation(const char *what, const std::string &out, std::size_t at) {
    std::fprintf(stderr, "lying_hub_fuzz: %s at output offset %zu\n%s\n", what, at,
                 out.substr(at > 400 ? at - 400 : 0, 600).c_str());
    std::abort();
}

// The commands sent before the program had printed up to `at`.
std::vector<const Command *> commands_before(std::size_t at) {
    std::vector<const Command *> before;
    for (const Command &c : commands) {
        if (c.out_at >= 0 && static_cast<std::size_t>(c.out_at) <= at) {
            before.push_back(&c);
        }
    }
    return before;
}

// Every "done!" must be earned.
void check_claims(const std::string &out) {
    const std::string done = "done!\r\n";
    const std::string copied = "The firmware is writen to ";
    for (std::size_t at = out.find(done); at != std::string::npos; at = out.find(done, at + 1)) {
        const std::vector<const Command *> before = commands_before(at);
        if (out.compare(at + done.size(), copied.size(), copied) == 0) {
            // A read-back: its 56 blocks are the last commands, each good.
            if (before.size() < shfw::read_back_blocks) {
                violation("read-back claimed with fewer than 56 reads", out, at);
            }
            const std::size_t first = before.size() - shfw::read_back_blocks;
            const std::uint16_t start = before[first]->number;
            if (start != shfw::app_first_block &&
                start != shfw::app_first_block + shfw::app2_block_offset) {
                violation("read-back claimed for blocks of no application area", out, at);
            }
            for (std::size_t i = 0; i < shfw::read_back_blocks; ++i) {
                const Command &c = *before[first + i];
                if (c.code != shfw::SH_CMD_READ_BLOCK ||
                    c.number != static_cast<std::uint16_t>(before[first]->number + i)) {
                    violation("read-back claimed over other commands", out, at);
                }
                if (!c.good) {
                    violation("read-back claimed with a block not read with a good CRC", out, at);
                }
            }
            continue;
        }
        // An update: its frames, 16 on, are the last commands, and every one
        // was accepted.
        if (before.empty() || before.back()->code != shfw::SH_CMD_WRITE_BLOCK) {
            violation("update claimed without a frame sent", out, at);
        }
        std::size_t first = before.size() - 1;
        while (before[first]->number != shfw::app_first_block) {
            if (first == 0 || before[first - 1]->code != shfw::SH_CMD_WRITE_BLOCK ||
                before[first - 1]->number + 1 != before[first]->number) {
                violation("update claimed over frames that do not start at block 16", out, at);
            }
            --first;
        }
        const std::size_t frames = before.size() - first;
        for (std::size_t i = first; i < before.size(); ++i) {
            if (!before[i]->accepted) {
                violation("update claimed with a frame not accepted", out, at);
            }
        }
        // The image, or an area read back into its file earlier on.
        if (frames != image_blocks && frames != shfw::read_back_blocks) {
            violation("update claimed with frames missing", out, at);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    folder = std::filesystem::temp_directory_path() /
             ("shfw-lying-hub-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    if (size > 8192) {
        return -1;
    }
    FuzzedDataProvider provider(bytes, size);
    data = &provider;
    commands.clear();
    wide_texts.clear();
    narrow_texts.clear();
    spi_pending.clear();
    spi_have_pending = false;
    // The typed input may have read an area back into the image file.
    write_image();

    std::string typed = typed_session();
    std::FILE *in =
        typed.empty() ? std::fopen("/dev/null", "rb") : fmemopen(typed.data(), typed.size(), "rb");
    char *out_buffer = nullptr;
    std::size_t out_size = 0;
    std::FILE *out = open_memstream(&out_buffer, &out_size);
    shfw::sh_clock = fake_clock;
    const int code = shfw::shfw_main(in, out);
    std::fflush(out);
    const std::string printed(out_buffer, out_size);
    std::fclose(in);
    std::fclose(out);
    std::free(out_buffer);
    if (code != 0 && code != 1) {
        std::abort();
    }
    check_claims(printed);

    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename() != "image") {
            std::filesystem::remove_all(entry.path());
        }
    }
    data = nullptr;
    return 0;
}
