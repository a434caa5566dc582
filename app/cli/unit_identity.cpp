// Each unit its own: the identity plan the options ask for, read and checked
// before any bridge is opened (the places, the image's bytes under them,
// the unit-data list, the pool's serials left), and a unit's serial and
// fields given to it before the first block that holds them is sent: kept
// from its flash with --keep-serial, else taken from the record store and
// patched into the bytes its write sends.
#include "app/cli/run.h"

#include "app/core/events.h"
#include "app/core/operations.h"
#include "app/identity/csv.h"
#include "app/identity/format.h"
#include "app/records/store.h"
#include "platform/files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace shfw::cli {

namespace {

// Each option of the plan given away from its default, by its name.
std::vector<const char *> identity_options_given(const Options &o) {
    const Options d;
    std::vector<const char *> given;
    const std::pair<bool, const char *> options[] = {
        {o.serial_at.has_value(), "--serial-at"},
        {o.unit_data != d.unit_data, "--unit-data"},
        {o.serial_format != d.serial_format, "--serial-format"},
        {o.serial_start != d.serial_start, "--serial-start"},
        {o.serial_step != d.serial_step, "--serial-step"},
        {o.serial_pool != d.serial_pool, "--serial-pool"},
        {o.serial_overwrite, "--serial-overwrite"},
        {o.keep_serial, "--keep-serial"},
        {!o.unit_fields.empty(), "--unit-field"},
    };
    for (const auto &[set, name] : options) {
        if (set) {
            given.push_back(name);
        }
    }
    return given;
}

// What is wrong with the identity options together, or empty.
std::string options_fault(const Options &o) {
    const bool placed = o.serial_at.has_value();
    const bool listed = !o.unit_data.empty();
    const Options d;
    for (const auto &[set, name] :
         {std::pair{o.serial_format != d.serial_format, "--serial-format"},
          std::pair{o.serial_overwrite, "--serial-overwrite"},
          std::pair{o.keep_serial, "--keep-serial"}}) {
        if (set && !placed) {
            return std::string(name) + " goes with --serial-at ADDR, which places the serial";
        }
    }
    if (o.serial_pool != d.serial_pool && !placed && !listed) {
        return "--serial-pool goes with --serial-at ADDR or --unit-data FILE";
    }
    for (const auto &[set, name] : {std::pair{o.serial_start != d.serial_start, "--serial-start"},
                                    std::pair{o.serial_step != d.serial_step, "--serial-step"}}) {
        if (set && (listed || !placed)) {
            return std::string(name) +
                   (listed ? ": the serials come from the list --unit-data names, not a counter"
                           : " goes with --serial-at ADDR, which places the serial");
        }
    }
    if (!o.unit_fields.empty() && !listed) {
        return "--unit-field places a field of the list --unit-data FILE names";
    }
    return {};
}

// The serial's place and format, and the counter's start checked against
// it; what is wrong, or empty.
std::string serial_fault(const Options &o, identity::Plan &plan) {
    std::string error;
    const std::optional<identity::Format> format = identity::parse_format(o.serial_format, error);
    if (!format) {
        return "--serial-format: " + error;
    }
    plan.serial.place = identity::Place{*o.serial_at, *format};
    if (o.unit_data.empty()) {
        if (!format->numeric()) {
            return "--serial-format " + o.serial_format +
                   ": a counter's serial is a number (u32le, u32be, u64le, u64be, ascii:WIDTH, "
                   "text:TEMPLATE); hex:BYTES holds a list's bytes";
        }
        if (!identity::encode_number(*format, o.serial_start, error)) {
            return "--serial-start " + std::to_string(o.serial_start) + ": " + error;
        }
    }
    return {};
}

// The plan of the options, without its list: places and settings checked.
std::optional<identity::Plan> plan_of(const Options &o, std::string &error) {
    if (error = options_fault(o); !error.empty()) {
        return std::nullopt;
    }
    identity::Plan plan;
    plan.serial.start = o.serial_start;
    plan.serial.step = o.serial_step;
    plan.serial.overwrite = o.serial_overwrite;
    plan.serial.keep = o.keep_serial;
    // By default a counter's pool is the image's file name, a list's the
    // list's: a pool holds one kind of serial.
    const std::string &named = o.unit_data.empty() ? o.image : o.unit_data;
    plan.serial.pool =
        o.serial_pool.empty() ? std::filesystem::path(named).filename().string() : o.serial_pool;
    if (o.serial_at) {
        if (error = serial_fault(o, plan); !error.empty()) {
            return std::nullopt;
        }
    }
    for (const auto &[name, where] : o.unit_fields) {
        // Read as --unit-field reads it: ADDRESS,FORMAT.
        const std::size_t comma = where.find(',');
        const auto address = core::parse_number(where.substr(0, comma), 0xFFFF);
        const auto format = identity::parse_format(where.substr(comma + 1), error);
        if (!address || !format) {
            std::string said = "--unit-field ";
            said.append(name).append("=").append(where).append(": ").append(error);
            error = std::move(said);
            return std::nullopt;
        }
        plan.fields.push_back({name, {static_cast<std::uint32_t>(*address), *format}});
    }
    if (error = identity::check_places(plan); !error.empty()) {
        return std::nullopt;
    }
    return plan;
}

// The list file's text: a regular file, at most max_list_file_bytes.
std::optional<std::string> list_text(const std::string &file, std::string &error) {
    std::FILE *in = platform_open_regular(file.c_str());
    if (in == nullptr) {
        error = file + ": cannot read the unit-data list (it is missing, or not a regular file)";
        return std::nullopt;
    }
    std::string text(identity::max_list_file_bytes + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), in);
    const bool failed = std::ferror(in) != 0;
    (void)std::fclose(in);
    if (failed || got > identity::max_list_file_bytes) {
        error = file + (failed ? ": cannot read the unit-data list"
                               : ": the unit-data list is larger than " +
                                     std::to_string(identity::max_list_file_bytes >> 20) + " MiB");
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

// A station's worker reads the station's copy of the list; messages name
// the list as it was given.
bool read_list_into(const Run &run, identity::Plan &plan, std::string &error) {
    const Options &o = run.options;
    const std::string &file = !run.list_file.empty()      ? run.list_file
                              : !o.unit_data_from.empty() ? o.unit_data_from
                                                          : o.unit_data;
    const std::optional<std::string> text = list_text(file, error);
    if (!text) {
        return false;
    }
    const std::optional<identity::CsvTable> table = identity::parse_csv(*text, o.unit_data, error);
    if (!table) {
        return false;
    }
    plan.list = identity::read_list(*table, o.unit_data, plan, error);
    return plan.list.has_value();
}

} // namespace

identity::Pool pool_of(const Run &run);

namespace {

// Before any unit is programmed: the pool has a serial left (a list not
// used up, a counter whose next number fits its format).
Exit check_left(Run &run) {
    std::string error;
    const identity::Pool pool = pool_of(run);
    const std::optional<std::uint64_t> left = run.serials->left(pool, 1, error);
    if (!left) {
        return run.fail(Exit::file, error + "; nothing was written");
    }
    if (*left > 0) {
        return Exit::ok;
    }
    const identity::Plan &plan = *run.identity;
    if (plan.list) {
        return run.fail(Exit::file, "every unit of the list " + plan.list->file +
                                        " has had its serial (pool " + pool.name +
                                        "); nothing was written");
    }
    return run.fail(Exit::usage, "the pool " + pool.name + "'s next number does not fit " +
                                     plan.serial.place->format.name +
                                     " (--serial-format): no unit can take a serial; nothing "
                                     "was written");
}

} // namespace

identity::Pool pool_of(const Run &run) {
    const identity::Plan &plan = *run.identity;
    identity::Pool pool;
    pool.name = plan.serial.pool;
    pool.start = plan.serial.start;
    pool.step = plan.serial.step;
    if (plan.list) {
        pool.serials = run.list_serials;
        return pool;
    }
    const identity::Format format = plan.serial.place->format;
    pool.largest = format.largest();
    pool.text = [format](std::uint64_t n) {
        std::string ignored;
        const auto encoded = identity::encode_number(format, n, ignored);
        return encoded ? encoded->text : std::string();
    };
    return pool;
}

Exit prepare_identity(Run &run) {
    const Options &options = run.options;
    const std::vector<const char *> given = identity_options_given(options);
    if (given.empty()) {
        return Exit::ok;
    }
    std::string error;
    std::optional<identity::Plan> plan = plan_of(options, error);
    if (!plan) {
        return run.fail(Exit::usage, error);
    }
    if (error = identity::check_image(*plan, *run.image); !error.empty()) {
        return run.fail(Exit::usage, error + "; nothing was written");
    }
    if (!options.unit_data.empty() && !read_list_into(run, *plan, error)) {
        return run.fail(Exit::file, error + "; nothing was written");
    }
    if (plan->list) {
        run.list_serials.clear();
        for (const identity::ListRow &row : plan->list->rows) {
            run.list_serials.push_back(row.serial);
        }
    }
    run.identity = std::move(plan);
    if (options.dry_run) {
        return Exit::ok; // a dry run takes no serial and needs no store
    }
    run.serials = serial_source(options, error);
    if (!run.serials) {
        return run.fail(Exit::usage,
                        std::string(given.front()) +
                            ": every unit's serial is handed out by the record store, so that "
                            "no two units ever get one: name it with --records URL" +
                            (error.empty() ? std::string() : " (" + error + ")"));
    }
    return options.worker ? Exit::ok : check_left(run);
}

namespace {

// Who takes the unit's serial: the station's unit on its slot, or the
// command's bridge.
identity::Taker taker_of(const core::UnitRecord &record) {
    identity::Taker taker;
    taker.key.run = record.run;
    taker.key.slot = record.slot;
    taker.key.slot_unit = record.slot_unit;
    if (!record.slot) {
        taker.key.index = record.index;
    }
    taker.key.since = record.started;
    taker.station = record.station;
    taker.host = record.host;
    return taker;
}

// The unit's values in its record, and told as it gets them.
void record_given(Run &run, const identity::Given &given) {
    const identity::Plan &plan = *run.identity;
    run.record.unit_serial = given.serial;
    run.record.unit_serial_pool = given.pool;
    run.record.unit_serial_kept = given.kept;
    if (plan.list || !plan.fields.empty()) {
        run.record.unit_data = given.data;
    }
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    for (const auto &[field, value] : given.data) {
        data[field] = value;
    }
    run.output.event({{"event", "identity"},
                      {"unit_serial", given.serial},
                      {"unit_serial_pool", given.pool.empty() ? nlohmann::ordered_json()
                                                              : nlohmann::ordered_json(given.pool)},
                      {"unit_serial_kept", given.kept},
                      {"unit_data", run.record.unit_data ? data : nlohmann::ordered_json()}});
    std::string text = given.kept ? "The unit keeps its serial " + given.serial
                                  : "Serial " + given.serial + " (pool " + given.pool + ")";
    if (plan.serial.place) {
        text += " at " + core::hex_address(plan.serial.place->address);
    }
    for (const auto &[field, value] : given.data) {
        text.append(", ").append(field).append(" ").append(value);
    }
    run.output.text(text + ".");
}

// With --keep-serial: what the unit holds at the serial's place (and its
// fields), read first; none when it holds no serial.
std::optional<identity::Given> kept_serial(Run &run, Exit &failed) {
    const identity::Plan &plan = *run.identity;
    std::vector<std::uint8_t> flash(FLASH_LIMIT, 0xFF);
    const core::BlocksResult read = core::read_listed(run.link, identity::field_blocks(plan),
                                                      flash.data(), "keep", "nothing was written");
    if (!read.ok()) {
        failed = run.fail(read.exit, read.message);
        return std::nullopt;
    }
    std::string error;
    std::optional<identity::Given> kept = identity::kept_from(plan, flash, error);
    if (!error.empty()) {
        failed = run.fail(Exit::wrong_target, error + "; nothing was written");
    }
    return kept;
}

// The pool's next serial for this unit, taken from the store.
std::optional<identity::Given> taken_serial(Run &run, Exit &failed) {
    const identity::Plan &plan = *run.identity;
    const identity::Pool pool = pool_of(run);
    const identity::Take take = run.serials->take(pool, taker_of(run.record));
    if (!take.taken) {
        if (take.exhausted) {
            run.output.event(core::exhausted_event(pool.name));
        }
        failed = run.fail(Exit::file,
                          (take.exhausted
                               ? (plan.list ? "every unit of the list " + plan.list->file +
                                                  " has had its serial (pool " + pool.name + ")"
                                            : "the pool " + pool.name +
                                                  " has no serial left: its next number "
                                                  "does not fit " +
                                                  plan.serial.place->format.name)
                               : take.error) +
                              "; nothing was written");
        return std::nullopt;
    }
    if (plan.list) {
        const std::size_t row = take.taken->row.value_or(0);
        if (row >= plan.list->rows.size() || plan.list->rows[row].serial != take.taken->serial) {
            failed = run.fail(Exit::file, run.serials->name() + " gave the serial " +
                                              take.taken->serial + ", which is not row " +
                                              std::to_string(row + 1) + " of " + plan.list->file +
                                              "; nothing was written");
            return std::nullopt;
        }
        return identity::given_row(plan, plan.list->rows[row]);
    }
    std::string error;
    std::optional<identity::Given> given =
        identity::given_number(plan, take.taken->number.value_or(0), error);
    if (!given) {
        failed = run.fail(Exit::file, "the serial taken from " + run.serials->name() + ": " +
                                          error + "; nothing was written");
    }
    return given;
}

} // namespace

Exit give_identity(Run &run, HubImage &sent) {
    if (!run.identity) {
        return Exit::ok;
    }
    Exit failed = Exit::ok;
    std::optional<identity::Given> given;
    if (run.identity->serial.keep) {
        given = kept_serial(run, failed);
    }
    if (!given && failed == Exit::ok) {
        given = taken_serial(run, failed);
    }
    if (!given) {
        return failed;
    }
    record_given(run, *given);
    identity::apply(given->patch, sent);
    return Exit::ok;
}

void identity_taken_by(const Run &run, core::UnitRecord &record) {
    if (!run.identity || !run.serials) {
        return;
    }
    const identity::Plan &plan = *run.identity;
    std::string error;
    const std::optional<identity::Taken> taken =
        run.serials->taken_by(pool_of(run), taker_of(record), error);
    if (!taken) {
        return;
    }
    std::optional<identity::Given> given;
    if (plan.list && taken->row && *taken->row < plan.list->rows.size()) {
        given = identity::given_row(plan, plan.list->rows[*taken->row]);
    } else if (!plan.list && taken->number) {
        given = identity::given_number(plan, *taken->number, error);
    }
    record.unit_serial = given ? given->serial : taken->serial;
    record.unit_serial_pool = plan.serial.pool;
    record.unit_serial_kept = false;
    if (given && (plan.list || !plan.fields.empty())) {
        record.unit_data = given->data;
    }
}

std::shared_ptr<identity::SerialSource> serial_source(const Options &options, std::string &error) {
    // Serials are handed out by the record store alone.
    error.clear();
    if (options.records.empty()) {
        return nullptr;
    }
    const std::optional<records::StoreUrl> url = records::parse_store_url(options.records, error);
    return url ? records::store_serials(*url) : nullptr;
}

} // namespace shfw::cli
