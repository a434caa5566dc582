// write and verify: the image's blocks written (after an erase of the whole
// application area with --erase, only those that differ with --diff, with
// the bytes the image leaves out kept with --keep-unwritten), read back and
// compared, then the loader's boot or reset command (--after); and the plan
// a dry run shows instead.
#include "app/cli/run.h"

#include "app/core/areas.h"
#include "app/core/operations.h"
#include "app/core/text.h"

#include <algorithm>
#include <cinttypes>
#include <iterator>

namespace shfw::cli {

namespace {

// The bytes of `block` that the image does not give, which a write fills
// with 0xFF unless --keep-unwritten keeps them.
std::size_t unwritten_bytes(const HubImage &image, std::uint16_t block) {
    return block_size - image.given_in(block);
}

// The blocks the image touches only partly.
std::vector<std::uint16_t> partial_blocks(const HubImage &image) {
    const std::vector<std::uint16_t> touched = image.blocks();
    std::vector<std::uint16_t> partial;
    std::copy_if(touched.begin(), touched.end(), std::back_inserter(partial),
                 [&](std::uint16_t block) { return unwritten_bytes(image, block) > 0; });
    return partial;
}

// Reads the blocks the image touches only partly and keeps, in `sent`, the
// bytes the image does not give as the flash holds them.
core::BlocksResult keep_unwritten(Run &run, HubImage &sent) {
    const std::vector<std::uint16_t> partial = partial_blocks(sent);
    std::vector<std::uint8_t> flash(FLASH_LIMIT, 0xFF);
    core::BlocksResult read =
        core::read_listed(run.link, partial, flash.data(), "keep", "nothing was written");
    if (read.ok()) {
        for (const std::uint16_t block : partial) {
            for (std::size_t at = block * block_size; at < (block + 1U) * block_size; ++at) {
                if (sent.present[at] == 0) {
                    sent.bytes[at] = flash[at];
                }
            }
        }
    }
    return read;
}

// With --diff: the blocks whose flash differs from what would be sent.
core::BlocksResult differing_blocks(Run &run, const HubImage &sent,
                                    std::vector<std::uint16_t> &blocks) {
    std::vector<std::uint8_t> flash(FLASH_LIMIT, 0xFF);
    core::BlocksResult read =
        core::read_listed(run.link, blocks, flash.data(), "compare", "nothing was written");
    if (read.ok()) {
        std::vector<std::uint16_t> differ;
        for (const std::uint16_t block : blocks) {
            const auto at = static_cast<std::ptrdiff_t>(block * block_size);
            if (!std::equal(flash.begin() + at, flash.begin() + at + block_size,
                            sent.bytes.begin() + at)) {
                differ.push_back(block);
            }
        }
        blocks = differ;
    }
    return read;
}

// The blocks a verify after --erase reads back: every block of the
// application area, so that no block of an older image is left.
std::vector<std::uint16_t> application_blocks() {
    std::vector<std::uint16_t> blocks;
    for (auto block = app_first_block; block < FLASH_LIMIT / block_size; ++block) {
        blocks.push_back(block);
    }
    return blocks;
}

// The loader command --after asks for, once the image is written and
// verified.
Exit after_write(Run &run, const std::string &done) {
    if (run.options.after == After::none) {
        return run.succeed(done);
    }
    const bool boot = run.options.after == After::boot;
    const core::OpResult sent =
        boot ? core::boot_application(run.link) : core::reset_loader(run.link);
    if (!sent.ok()) {
        return run.fail(sent.exit, done + "; but " + sent.message);
    }
    run.output.event({{"event", "after"}, {"command", boot ? "boot" : "reset"}});
    return run.succeed(done + (boot ? "; then sent boot: the hub runs its application"
                                    : "; then reset the loader"));
}

// Writes `blocks` of `sent` (the image's bytes as they go out).
Exit write_blocks(Run &run, const HubImage &sent, const std::vector<std::uint16_t> &blocks) {
    run.record.blocks_written = 0;
    const core::BlocksResult written =
        core::write_blocks(run.link, sent, blocks, run.options.image);
    run.record.blocks_written = written.done;
    if (!written.ok()) {
        return run.fail(written.exit, written.message);
    }
    run.output.text("Wrote " + plural(blocks.size(), "block", "blocks") + ".");
    run.output.set_moved_bytes(run.image->data_bytes);
    return Exit::ok;
}

// Reads `blocks` back and compares them with the image: as sent (a write's
// own verify), or only the bytes the image gives (a verify of a file).
Exit verify(Run &run, const HubImage &expected, const std::vector<std::uint16_t> &blocks,
            bool as_sent) {
    run.record.blocks_verified = 0;
    const core::VerifyResult verified = core::verify_blocks(
        run.link, expected, blocks, run.options.image, as_sent, run.options.base);
    run.record.blocks_verified = verified.done;
    if (verified.exit == Exit::mismatch) {
        run.output.event({{"event", "mismatch"},
                          {"block", verified.first_block},
                          {"address", hex_address(verified.first_address)},
                          {"blocks_differing", verified.differing}});
    }
    if (!verified.ok()) {
        return run.fail(verified.exit, verified.message);
    }
    run.output.text("Verified " + plural(blocks.size(), "block", "blocks") +
                    ": the flash matches the image.");
    run.output.set_moved_bytes(run.image->data_bytes);
    return Exit::ok;
}

void image_event(Run &run, const HubImage &image, std::size_t blocks) {
    run.output.event({{"event", "image"},
                      {"file", run.options.image},
                      {"format", image_format_name(image.format)},
                      {"sha256", image.sha256},
                      {"blocks", blocks},
                      {"data_bytes", image.data_bytes}});
    run.output.text("Image " + run.options.image + ": " + image_format_name(image.format) + ", " +
                    plural(image.data_bytes, "byte", "bytes") + " of data in " +
                    plural(blocks, "block", "blocks") + ", SHA-256 " + image.sha256);
}

// The steps before the blocks go out: --keep-unwritten's reads, --erase,
// --diff's comparison. `blocks` becomes the blocks to write.
Exit before_writing(Run &run, HubImage &sent, std::vector<std::uint16_t> &blocks) {
    const Options &options = run.options;
    if (options.keep_unwritten) {
        if (const core::BlocksResult kept = keep_unwritten(run, sent); !kept.ok()) {
            return run.fail(kept.exit, kept.message);
        }
    }
    if (options.erase_first) {
        const core::Area all = *core::named_area("all");
        const core::BlocksResult erased =
            core::erase_area(run.link, core::erase_steps(all), core::describe_area(all));
        if (!erased.ok()) {
            return run.fail(erased.exit, erased.message + "; nothing was written");
        }
        run.output.text("Erased " + core::describe_area(all) + ".");
    }
    if (options.diff) {
        const std::size_t touched = blocks.size();
        if (const core::BlocksResult compared = differing_blocks(run, sent, blocks);
            !compared.ok()) {
            return run.fail(compared.exit, compared.message);
        }
        run.record.blocks_skipped = touched - blocks.size();
        run.output.text(plural(touched - blocks.size(), "block holds", "blocks hold") +
                        " the image already; " + plural(blocks.size(), "block", "blocks") +
                        " to write.");
    }
    return Exit::ok;
}

} // namespace

Exit dry_run(Run &run) {
    const HubImage &image = *run.image;
    const Options &options = run.options;
    std::size_t blocks = 0;
    nlohmann::ordered_json json_ranges = nlohmann::ordered_json::array();
    run.output.text("Plan for " + options.image + " (" + image_format_name(image.format) +
                    ", SHA-256 " + image.sha256 + "):");
    for (const BlockRange &range : block_ranges(image)) {
        blocks += static_cast<std::size_t>(range.last - range.first) + 1;
        json_ranges.push_back({{"first", range.first},
                               {"last", range.last},
                               {"begin", hex_address(range.begin)},
                               {"end", hex_address(range.end)},
                               {"data_bytes", range.data_bytes}});
        run.output.text(
            format("  blocks %3u to %3u  0x%04" PRIx32 " to 0x%04" PRIx32 "  %zu bytes of data",
                   range.first, range.last, range.begin, range.end - 1, range.data_bytes));
    }
    // What a write would fill with 0xFF in the blocks the image touches
    // only partly, which --keep-unwritten keeps.
    nlohmann::ordered_json filled = nlohmann::ordered_json::array();
    for (const std::uint16_t block : partial_blocks(image)) {
        const std::size_t bytes = unwritten_bytes(image, block);
        filled.push_back({{"block", block}, {"bytes", bytes}});
        run.output.text(format("  block %u: %zu bytes the image does not give would be %s", block,
                               bytes,
                               options.keep_unwritten ? "kept as the flash holds them"
                                                      : "written as 0xFF (--keep-unwritten keeps "
                                                        "them)"));
    }
    run.output.event({{"event", "plan"},
                      {"file", options.image},
                      {"format", image_format_name(image.format)},
                      {"sha256", image.sha256},
                      {"blocks", blocks},
                      {"data_bytes", image.data_bytes},
                      {"verify", !options.no_verify},
                      {"ranges", json_ranges},
                      {"filled", filled},
                      {"keep_unwritten", options.keep_unwritten}});
    // A plan is no programmed unit: it leaves no line in the report.
    run.output.set_no_report();
    return run.succeed("dry run: " + plural(blocks, "block", "blocks") + " with " +
                       plural(image.data_bytes, "byte", "bytes") +
                       " of image data would be written from " + options.image +
                       "; no bridge was opened and nothing was sent");
}

Exit write_or_verify(Run &run) {
    const Options &options = run.options;
    std::vector<std::uint16_t> blocks = run.image->blocks();
    image_event(run, *run.image, blocks.size());
    if (options.command == Command::verify) {
        if (const Exit verified = verify(run, *run.image, blocks, false); verified != Exit::ok) {
            return verified;
        }
        return run.succeed("verified " + plural(blocks.size(), "block", "blocks") +
                           ": the flash holds " + options.image);
    }
    HubImage sent = *run.image;
    // The unit's serial is taken before the first block that holds it is
    // sent; its blocks are then among those written and verified.
    if (const Exit given = give_identity(run, sent); given != Exit::ok) {
        return given;
    }
    blocks = sent.blocks();
    if (const Exit ready = before_writing(run, sent, blocks); ready != Exit::ok) {
        return ready;
    }
    if (const Exit written = write_blocks(run, sent, blocks); written != Exit::ok) {
        return written;
    }
    std::string what = plural(blocks.size(), "block", "blocks") + " of " + options.image;
    if (run.record.blocks_skipped) {
        what += " (" + std::to_string(*run.record.blocks_skipped) + " held it already)";
    }
    if (options.no_verify) {
        return after_write(run, "wrote " + what + " (not verified: --no-verify)");
    }
    // After --erase every block of the application area is read back: those
    // the image does not touch must read erased.
    const std::vector<std::uint16_t> checked = options.erase_first ? application_blocks() : blocks;
    if (const Exit verified = verify(run, sent, checked, true); verified != Exit::ok) {
        return verified;
    }
    return after_write(run, "wrote and verified " + what + ": the flash holds the image");
}

} // namespace shfw::cli
