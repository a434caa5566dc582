#include "app/web/records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

namespace shfw::web {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains(const nlohmann::ordered_json &record, const char *key, const std::string &needle) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() &&
           lower(found->get<std::string>()).find(needle) != std::string::npos;
}

std::optional<std::size_t> number_of(const std::string &text, std::size_t max) {
    std::size_t value = 0;
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || value > max) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<RecordQuery> parse_query(const std::function<std::string(const char *)> &parameter,
                                       std::string &error) {
    RecordQuery query;
    query.text = parameter("q");
    if (query.text.size() > query_text_max) {
        error = "q is longer than " + std::to_string(query_text_max) + " bytes";
        return std::nullopt;
    }
    query.result = parameter("result");
    if (!query.result.empty() && query.result != "ok" && query.result != "failed" &&
        query.result != "interrupted") {
        error = "result is none of ok, failed, interrupted";
        return std::nullopt;
    }
    if (const std::string offset = parameter("offset"); !offset.empty()) {
        const auto value = number_of(offset, 100000000);
        if (!value) {
            error = "offset is not a number from 0 to 100000000";
            return std::nullopt;
        }
        query.offset = *value;
    }
    if (const std::string limit = parameter("limit"); !limit.empty()) {
        const auto value = number_of(limit, page_limit_max);
        if (!value || *value == 0) {
            error = "limit is not a number from 1 to " + std::to_string(page_limit_max);
            return std::nullopt;
        }
        query.limit = *value;
    }
    return query;
}

bool matches(const nlohmann::ordered_json &record, const RecordQuery &query) {
    if (!query.result.empty()) {
        const auto result = record.find("result");
        const auto ok = record.find("ok");
        std::string word;
        if (result != record.end() && result->is_string()) {
            word = result->get<std::string>();
        } else if (ok != record.end() && ok->is_boolean()) {
            const auto interrupted = record.find("interrupted");
            word = ok->get<bool>()                                           ? "ok"
                   : interrupted != record.end() && interrupted->is_string() ? "interrupted"
                                                                             : "failed";
        }
        if (word != query.result) {
            return false;
        }
    }
    if (query.text.empty()) {
        return true;
    }
    const std::string needle = lower(query.text);
    if (const auto unit = number_of(query.text, 0xFFFFFFFFu)) {
        const auto found = record.find("unit");
        if (found != record.end() && found->is_number_integer() &&
            found->get<std::int64_t>() >= 0 && found->get<std::size_t>() == *unit) {
            return true;
        }
    }
    return contains(record, "unit_serial", needle) || contains(record, "unit_code", needle) ||
           contains(record, "serial", needle) || contains(record, "slot", needle);
}

void UnitLog::add(nlohmann::ordered_json record) {
    const std::lock_guard<std::mutex> lock(intake_mutex_);
    intake_.push_back(std::move(record));
}

RecordPage UnitLog::search(const RecordQuery &query) const {
    const std::lock_guard<std::mutex> kept_lock(kept_mutex_);
    std::vector<nlohmann::ordered_json> arrived;
    {
        const std::lock_guard<std::mutex> lock(intake_mutex_);
        arrived.swap(intake_);
    }
    std::move(arrived.begin(), arrived.end(), std::back_inserter(kept_));
    while (kept_.size() > capacity_) {
        kept_.pop_front();
    }
    RecordPage page;
    for (auto record = kept_.rbegin(); record != kept_.rend(); ++record) {
        if (!matches(*record, query)) {
            continue;
        }
        if (page.matched >= query.offset && page.records.size() < query.limit) {
            page.records.push_back(*record);
        }
        ++page.matched;
    }
    return page;
}

} // namespace shfw::web
