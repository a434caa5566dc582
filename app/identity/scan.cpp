#include "app/identity/scan.h"

#include "app/core/text.h"

#include <algorithm>

namespace shfw::identity {

std::optional<Scanned> parse_scanned(std::string_view line, std::string &why) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && space(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && space(line.back())) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        why = "an empty line is no code";
        return std::nullopt;
    }
    if (line.size() > max_code_bytes ||
        std::any_of(line.begin(), line.end(), [](char c) { return c < 0x20 || c > 0x7E; })) {
        why = "'" + core::shown(line.substr(0, max_code_bytes)) +
              "' is no code: a code is printable ASCII of at most " +
              std::to_string(max_code_bytes) + " characters";
        return std::nullopt;
    }
    Scanned scanned;
    // A code holds no '=': one there parts the slot's name from the code
    // (the last one: a slot's name may hold one).
    const std::size_t equals = line.rfind('=');
    scanned.code = std::string(equals == std::string_view::npos ? line : line.substr(equals + 1));
    if (equals != std::string_view::npos) {
        scanned.slot = std::string(line.substr(0, equals));
        while (!scanned.slot.empty() && space(scanned.slot.back())) {
            scanned.slot.pop_back();
        }
        while (!scanned.code.empty() && space(scanned.code.front())) {
            scanned.code.erase(0, 1);
        }
        if (scanned.slot.empty() || scanned.code.empty()) {
            why = "'" + std::string(line) + "' is neither CODE nor SLOT=CODE";
            return std::nullopt;
        }
    }
    return scanned;
}

std::optional<Scanned> CodeBook::read(std::string_view line,
                                      const std::function<bool(const std::string &slot)> &known,
                                      std::string &why) {
    std::optional<Scanned> scanned = parse_scanned(line, why);
    if (!scanned) {
        return std::nullopt;
    }
    if (seen(scanned->code)) {
        why = "the code " + scanned->code + " was read before: it is not given to a second unit";
        return std::nullopt;
    }
    if (!scanned->slot.empty() && known && !known(scanned->slot)) {
        why = "no slot is named '" + core::shown(scanned->slot) + "' (SLOT=CODE)";
        return std::nullopt;
    }
    seen_.insert(scanned->code);
    return scanned;
}

void CodeBook::keep(const Scanned &scanned) {
    if (scanned.slot.empty()) {
        next_.push_back(scanned.code);
    } else {
        for_slot_[scanned.slot].push_back(scanned.code);
    }
}

std::optional<std::string> CodeBook::take(const std::string &slot) {
    if (const auto found = for_slot_.find(slot);
        found != for_slot_.end() && !found->second.empty()) {
        std::string code = found->second.front();
        found->second.pop_front();
        return code;
    }
    if (next_.empty()) {
        return std::nullopt;
    }
    std::string code = next_.front();
    next_.pop_front();
    return code;
}

} // namespace shfw::identity
