#include "app/core/areas.h"

#include "app/core/text.h"
#include "protocol/frames.h"

namespace shfw::core {

namespace {

constexpr std::uint32_t block_bytes = static_cast<std::uint32_t>(block_size);
constexpr std::uint32_t sector_bytes = static_cast<std::uint32_t>(sector_size);
constexpr std::uint32_t page_bytes = static_cast<std::uint32_t>(page_size);

constexpr Area app1_area{APP_BASE_OFFSET, APP_BASE_OFFSET + read_back_blocks *block_bytes};
constexpr Area app2_area{APP_BASE_OFFSET + app2_block_offset * block_bytes,
                         APP_BASE_OFFSET + (app2_block_offset + read_back_blocks) * block_bytes};
constexpr Area all_area{APP_BASE_OFFSET, FLASH_LIMIT};

} // namespace

std::uint16_t Area::first_block() const {
    return static_cast<std::uint16_t>(begin / block_bytes);
}

std::uint16_t Area::blocks() const {
    return static_cast<std::uint16_t>((end - begin) / block_bytes);
}

std::optional<Area> named_area(std::string_view name) {
    if (name == "app1") {
        return app1_area;
    }
    if (name == "app2") {
        return app2_area;
    }
    if (name == "all") {
        return all_area;
    }
    return std::nullopt;
}

std::optional<Area> parse_area(std::string_view text, std::string &error) {
    if (const auto named = named_area(text)) {
        return named;
    }
    const std::size_t colon = text.find(':');
    const std::size_t plus = text.find('+');
    const std::size_t cut = colon != std::string_view::npos ? colon : plus;
    if (cut == std::string_view::npos) {
        error = "'" + std::string(text) +
                "' is neither app1, app2 nor all, nor a range BEGIN:END or BEGIN+LENGTH";
        return std::nullopt;
    }
    const auto first = parse_number(text.substr(0, cut), 0xFFFFFFFFu);
    const auto second = parse_number(text.substr(cut + 1), 0xFFFFFFFFu);
    if (!first || !second) {
        error = "'" + std::string(text) + "': BEGIN and " + (cut == colon ? "END" : "LENGTH") +
                " are numbers, decimal or 0x hex";
        return std::nullopt;
    }
    const std::uint64_t end = cut == colon ? *second : *first + *second;
    if (*first % block_bytes != 0 || end % block_bytes != 0) {
        error = "'" + std::string(text) + "' is not on block boundaries (multiples of 0x200)";
        return std::nullopt;
    }
    if (*first < APP_BASE_OFFSET || end > FLASH_LIMIT || end <= *first) {
        error = "'" + std::string(text) +
                "' is not a range inside the application area 0x2000 to 0xffff";
        return std::nullopt;
    }
    return Area{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(end)};
}

std::string describe_area(const Area &area) {
    std::string blocks = "blocks " + std::to_string(area.first_block()) + " to " +
                         std::to_string(area.first_block() + area.blocks() - 1) + ", " +
                         hex_address(area.begin) + " to " + hex_address(area.end - 1);
    if (area == app1_area) {
        return "application 1 (" + blocks + ")";
    }
    if (area == app2_area) {
        return "application 2 (" + blocks + ")";
    }
    if (area == all_area) {
        return "the application area (" + blocks + ")";
    }
    return blocks;
}

std::vector<EraseStep> erase_steps(const Area &area) {
    std::vector<EraseStep> steps;
    std::uint32_t at = area.begin;
    while (at < area.end) {
        if (at % sector_bytes == 0 && at + sector_bytes <= area.end) {
            steps.push_back({true, static_cast<std::uint16_t>(at / sector_bytes)});
            at += sector_bytes;
        } else {
            steps.push_back({false, static_cast<std::uint16_t>(at / page_bytes)});
            at += page_bytes;
        }
    }
    return steps;
}

} // namespace shfw::core
