// The sinks the options name: where every unit's record is kept.
#include "app/cli/run.h"
#include "app/records/store.h"

#include <ctime>
#include <memory>

namespace shfw::cli {

namespace {

// The record store (--records): each record in one transaction before its
// put() returns. It is connected at its first use, and the connection is
// the process's (the check before a command and its records share it).
class StoreSink : public core::RecordSink {
public:
    explicit StoreSink(records::StoreUrl url) : url_(std::move(url)) {}
    std::string name() const override { return "the record store " + url_.text; }
    std::string target() const override { return url_.text; }
    bool keeps() const override { return true; }
    bool check(std::string &error) override { return connected(error); }
    bool put(const core::UnitRecord &record, std::string &error) override {
        return connected(error) &&
               store_->put(record, static_cast<std::int64_t>(std::time(nullptr)), error);
    }
    std::optional<core::UnitRecord> find(const core::RecordKey &key) override {
        std::string error;
        return connected(error) ? store_->find(key, error) : std::nullopt;
    }

private:
    bool connected(std::string &error) {
        if (!store_) {
            store_ = records::shared_store(url_, error);
        }
        return store_ != nullptr;
    }

    records::StoreUrl url_;
    std::shared_ptr<records::Store> store_;
};

std::optional<records::StoreUrl> store_url(const Options &options) {
    if (options.records.empty() || options.command == Command::records) {
        return std::nullopt;
    }
    std::string error;
    return records::parse_store_url(options.records, error);
}

} // namespace

core::Sinks record_sinks(const Options &options) {
    core::Sinks sinks;
    if (!options.report.empty()) {
        sinks.add(std::make_unique<core::ReportFile>(options.report));
    }
    if (auto url = store_url(options)) {
        sinks.add(std::make_unique<StoreSink>(std::move(*url)));
    }
    return sinks;
}

std::function<std::optional<std::size_t>(std::string &error)>
unit_numbers(const Options &options, const std::string &station) {
    auto url = store_url(options);
    if (!url) {
        return {};
    }
    return [url = std::move(*url), station](std::string &error) -> std::optional<std::size_t> {
        const std::shared_ptr<records::Store> store = records::shared_store(url, error);
        return store ? store->next_unit(station, error) : std::nullopt;
    };
}

} // namespace shfw::cli
