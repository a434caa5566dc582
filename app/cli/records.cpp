// records: the record store asked (--records): its records listed as a table,
// as report lines (--json) or as CSV; summed up by station, slot, image or
// hour; a report file imported; the records exported; the records' pages
// and their search served to browsers (serve --http).
#include "app/cli/run.h"
#include "app/cli/web.h"

#include "app/records/store.h"
#include "console/terminal.h"
#include "platform/files.h"
#include "platform/signals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace shfw::cli {

namespace {

using Json = nlohmann::ordered_json;

// The report line's fields in its order: the columns of CSV.
std::vector<std::string> line_fields() {
    // The columns are read off the line of a blank record, so a field that report_line writes for
    // such a record becomes a column with no change here. ordered_json keeps the keys as they were
    // written, where plain json would sort them.
    const Json line = Json::parse(core::report_line(core::UnitRecord{}, 0));
    const auto items = line.items();
    std::vector<std::string> fields;
    std::transform(items.begin(), items.end(), std::back_inserter(fields),
                   [](const auto &item) { return item.key(); });
    return fields;
}

// A CSV cell (RFC 4180): quoted when it holds a comma, a quote or a line
// end; a text that a spreadsheet would take for a formula (=, +, -, @)
// gets a ' before it. On a terminal, its control characters are shown as ?.
std::string csv_cell(const Json &value, bool terminal) {
    // A null becomes an empty cell, not the word null.
    if (value.is_null()) {
        return {};
    }
    // A string is taken without its JSON quotes. Any other value is its JSON text, so the commas
    // of an array lead to quoting further down.
    std::string text = value.is_string() ? value.get<std::string>() : core::json_line(value);
    // Only strings get the ' in front: a number such as -5 has to stay a number for the
    // spreadsheet.
    if (value.is_string() && !text.empty() &&
        std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) {
        text.insert(0, "'");
    }
    // This comes before the search for commas and quotes, so that the cell is quoted by the text
    // that is really put out.
    if (terminal) {
        text = core::shown(text);
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    // Quotes inside are doubled and the whole is wrapped: a"b,c becomes "a""b,c".
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// Joins cells that are ready to go out: nothing is quoted here, so a text from outside must have
// been through csv_cell first. The row ends in CR LF, as RFC 4180 has it, on every platform.
std::string csv_row(const std::vector<std::string> &cells) {
    std::string row;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        row += (i > 0 ? "," : "") + cells[i];
    }
    return row + "\r\n";
}

// Turns a report line into a row by looking up each of the header's fields, so every row has as
// many cells as the header, in the same order. A field the line lacks gives an empty cell, and a
// key that is not among the fields is left out.
std::string csv_of_line(const std::string &line, const std::vector<std::string> &fields,
                        bool terminal) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is no
    // object, and so gives a row of empty cells instead of ending the command.
    const Json object = Json::parse(line, nullptr, false);
    std::vector<std::string> cells;
    for (const std::string &field : fields) {
        const auto found = object.is_object() ? object.find(field) : object.end();
        cells.push_back(object.is_object() && found != object.end() ? csv_cell(*found, terminal)
                                                                    : std::string());
    }
    return csv_row(cells);
}

// The filter the options give, its times counted from now.
records::Filter filter_of(const Options &options) {
    records::Filter filter;
    filter.serial = options.query_serial;
    filter.unit_serial = options.query_unit_serial;
    filter.sha256 = options.query_sha256;
    // An empty name means that no station was asked for. The filter is then left unset, so that it
    // does not look for records whose station is empty.
    if (!options.station_name.empty()) {
        filter.station = options.station_name;
    }
    filter.slot = options.query_slot;
    filter.result = options.query_result;
    // One reading of the clock serves both bounds, so that a since and an until relative to now
    // are measured from the same moment.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::string ignored; // read and checked with the options already
    if (options.query_since) {
        filter.since = records::parse_time(*options.query_since, now, ignored);
    }
    if (options.query_until) {
        filter.until = records::parse_time(*options.query_until, now, ignored);
    }
    filter.labels = options.labels;
    filter.limit = options.query_limit;
    return filter;
}

// Columns of text, each as wide as its widest cell, two spaces apart.
std::vector<std::string> table(const std::vector<std::vector<std::string>> &rows) {
    // The widths need a pass over all rows before the first line can be made. Rows may differ in
    // length: the list of widths grows to the longest one.
    std::vector<std::size_t> widths;
    for (const auto &row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::vector<std::string> lines;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The last cell of a row is not padded, so lines carry no trailing spaces. Elsewhere,
            // a cell of 2 characters in a column 7 wide is followed by 7 - 2 + 2 = 7 spaces.
            if (c + 1 < row.size()) {
                line += std::string(widths[c] - row[c].size() + 2, ' ');
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// The dash keeps an empty cell visible in its column. Other text passes through core::shown, as it
// comes from stored records and may hold control characters.
std::string text_or_dash(const std::string &text) {
    return text.empty() ? std::string("-") : core::shown(text);
}

// Only a missing number becomes a dash; a zero is printed as 0.
template <typename T>
std::string number_or_dash(const std::optional<T> &value) {
    return value ? std::to_string(*value) : std::string("-");
}

// The cells must stay in the order of the header row that list() begins its table with, as nothing
// but their position ties the two together. An end time of 0 counts as none, and the digest is cut
// to its first 12 characters to keep the table narrow.
std::vector<std::string> table_row(const core::UnitRecord &r) {
    return {r.ended != 0 ? core::utc_time(r.ended) : std::string("-"),
            text_or_dash(r.station),
            r.slot ? text_or_dash(*r.slot) : std::string("-"),
            number_or_dash(r.unit),
            text_or_dash(r.serial),
            r.result_word(),
            std::to_string(core::code(r.exit)),
            number_or_dash(r.blocks()),
            core::format("%.1f", r.seconds),
            r.sha256.empty() ? std::string("-") : r.sha256.substr(0, 12),
            core::shown(r.message)};
}

// The store hands over one line at a time. JSON and CSV are written as the lines arrive, while the
// table's rows are held until the last one, since its column widths depend on all of them.
Exit list(Run &run, records::Store &store) {
    const Options &options = run.options;
    const records::Filter filter = filter_of(options);
    std::size_t count = 0;
    std::string error;
    std::vector<std::vector<std::string>> rows{{"ended", "station", "slot", "unit", "serial",
                                                "result", "exit", "blocks", "seconds", "sha256",
                                                "message"}};
    const std::vector<std::string> fields = line_fields();
    const bool terminal = platform_stdout_terminal();
    if (options.csv) {
        // The header goes out before the store is read, so a listing that finds no record is still
        // a CSV with its columns named.
        put(stdout, csv_row(fields));
    }
    const bool read = store.list(
        filter,
        [&](const std::string &line) {
            ++count;
            if (options.json) {
                put(stdout, line + "\n");
            } else if (options.csv) {
                put(stdout, csv_of_line(line, fields, terminal));
            } else if (const auto record = core::record_of(Json::parse(line, nullptr, false))) {
                rows.push_back(table_row(*record));
            }
        },
        error);
    // JSON or CSV lines put out before the failure stay on standard output; the exit status is
    // what tells a script that the listing is incomplete.
    if (!read) {
        return run.fail(Exit::file, error);
    }
    if (options.json) {
        // The records alone, each a report line: no result event follows
        // them (a failure still ends with one).
        return Exit::ok;
    }
    if (options.csv) {
        // The closing sentence of succeed() must not end up among the rows, so text is turned to
        // standard error before it is given.
        run.output.set_text_to_stderr();
    } else if (count > 0) {
        for (const std::string &line : table(rows)) {
            run.output.text(line);
        }
    }
    return run.succeed(core::plural(count, "record", "records") + " in " + store.url().text);
}

// A summary row's counts: the yield of the units that ended (passed or
// failed), and the units an hour over the time from the first unit's start
// to the last one's end.
nlohmann::ordered_json summary_event(const records::SummaryRow &row, records::SummaryBy by) {
    // For one value of `by`, each row gives the same keys in the same order, with null for what is
    // unknown. summary() relies on this when it takes its header from the first row alone.
    nlohmann::ordered_json event{{"event", "summary"}, {"by", records::summary_by_name(by)}};
    const auto text = [](const std::optional<std::string> &value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
    };
    // The meaning of row.key depends on `by`: a slot needs two parts, its station and its own
    // name, and the other groupings use the first part only.
    switch (by) {
    case records::SummaryBy::slot:
        event["station"] = text(row.key[0]);
        event["slot"] = text(row.key[1]);
        break;
    case records::SummaryBy::image:
        event["sha256"] = text(row.key[0]);
        event["image"] = text(row.image);
        break;
    case records::SummaryBy::hour:
        event["hour"] = text(row.key[0]);
        break;
    default:
        event["station"] = text(row.key[0]);
        break;
    }
    // Interrupted units are left out of the yield but are counted separately. With 2 passed, 1
    // failed and 1 interrupted, the yield is taken over 3.
    const std::size_t ended = row.passed + row.failed;
    event["units"] = row.units;
    event["passed"] = row.passed;
    event["failed"] = row.failed;
    event["interrupted"] = row.interrupted;
    // A percentage with one decimal: 2 passed of 3 gives 666.67, rounded to 667, then 66.7. When
    // no unit has ended it is null, which also avoids a division by zero.
    event["yield"] =
        ended > 0 ? nlohmann::ordered_json(std::round(1000.0 * static_cast<double>(row.passed) /
                                                      static_cast<double>(ended)) /
                                           10.0)
                  : nlohmann::ordered_json();
    // One decimal again: 50 units in 5400 seconds give 333.3, rounded to 333, then 33.3 an hour.
    // Without a time above zero there is no rate, and the value is null.
    event["units_per_hour"] =
        row.seconds && *row.seconds > 0
            ? nlohmann::ordered_json(
                  std::round(10.0 * static_cast<double>(row.units) * 3600.0 / *row.seconds) / 10.0)
            : nlohmann::ordered_json();
    return event;
}

// Each row is made into its event once, and the cells of the table and the CSV are read back from
// that event, so that all forms show the same fields and the same rounding.
Exit summary(Run &run, records::Store &store) {
    const Options &options = run.options;
    const records::SummaryBy by = *records::parse_summary_by(options.summary_by);
    std::string error;
    const auto rows = store.summary(filter_of(options), by, error);
    if (!rows) {
        return run.fail(Exit::file, error);
    }
    std::vector<std::vector<std::string>> cells;
    std::vector<std::string> header;
    bool first = true;
    for (const records::SummaryRow &row : *rows) {
        const nlohmann::ordered_json event = summary_event(row, by);
        run.output.event(event);
        std::vector<std::string> line;
        for (const auto &[key, value] : event.items()) {
            // These two are the same in every row and would only make idle columns.
            if (key == "event" || key == "by") {
                continue;
            }
            // The keys of the first event name the columns for all the rows.
            if (first) {
                header.push_back(key);
            }
            line.push_back(value.is_null()     ? std::string("-")
                           : value.is_string() ? value.get<std::string>()
                                               : value.dump());
        }
        first = false;
        cells.push_back(std::move(line));
    }
    if (options.csv) {
        const bool terminal = platform_stdout_terminal();
        std::string text = csv_row(header);
        for (const auto &line : cells) {
            std::vector<std::string> quoted;
            std::transform(line.begin(), line.end(), std::back_inserter(quoted),
                           [&](const std::string &cell) { return csv_cell(Json(cell), terminal); });
            text += csv_row(quoted);
        }
        put(stdout, text);
        run.output.set_text_to_stderr();
    } else if (!rows->empty()) {
        // The header joins the rows before the table is laid out, so that its words count towards
        // the column widths.
        cells.insert(cells.begin(), header);
        for (const std::string &line : table(cells)) {
            // The cells are raw here, unlike those of table_row, so control characters are dealt
            // with on the finished line.
            run.output.text(core::shown(line));
        }
    }
    return run.succeed(core::plural(rows->size(), "row", "rows") + " by " + options.summary_by +
                       " in " + store.url().text);
}

// The lines of a report file; an unreadable one says so.
std::optional<std::vector<std::string>> lines_of(const std::string &file, std::string &error) {
    std::FILE *in = platform_open_regular(file.c_str());
    if (in == nullptr) {
        error = "records import: cannot read " + file + " (it is missing, or not a regular file)";
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::string line;
    char chunk[65536];
    std::size_t got = 0;
    // A line may run across two chunks: `line` keeps its beginning until the line end turns up in
    // a later one.
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                lines.push_back(std::move(line));
                // A moved-from string has no promised content, so it is emptied before the next
                // line is gathered.
                line.clear();
            } else {
                line += chunk[i];
            }
        }
    }
    // fread gives 0 both at the end of the file and on an error. Only ferror tells them apart, and
    // it has to be asked before the file is closed.
    const bool read = std::ferror(in) == 0;
    (void)std::fclose(in);
    if (!read) {
        error = "records import: cannot read " + file;
        return std::nullopt;
    }
    // Keeps a last line that has no line end. A file that does end in one gives no extra empty
    // line: "a\nb" and "a\nb\n" both give two.
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

// Works in two stages: every line is read and checked first, and only then is the store given them
// all. A faulty line therefore ends the command before the store is touched.
Exit import(Run &run, records::Store &store) {
    const std::string &file = run.options.file;
    std::string error;
    const auto lines = lines_of(file, error);
    if (!lines) {
        return run.fail(Exit::file, error);
    }
    std::vector<records::ReportLine> read;
    for (std::size_t n = 0; n < lines->size(); ++n) {
        std::string text = (*lines)[n];
        // Files with CR LF line ends leave the CR at the end of each line, as lines_of splits at
        // the LF alone.
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Blank lines are passed over, but n still counts them, so the line number in a message is
        // the one an editor shows.
        if (text.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        std::string why;
        auto line = records::read_report_line(text, why);
        if (!line) {
            std::string message = "records import: " + file;
            message += " line " + std::to_string(n + 1) + ": " + why + "; nothing was imported";
            return run.fail(Exit::file, message);
        }
        read.push_back(std::move(*line));
    }
    const auto imported = store.import(read, error);
    if (!imported) {
        return run.fail(Exit::file, error);
    }
    return run.succeed("imported " + core::plural(imported->added, "record", "records") + " from " +
                       file + " into " + store.url().text + "; " + std::to_string(imported->held) +
                       " of its lines were held already");
}

Exit export_records(Run &run, records::Store &store) {
    const Options &options = run.options;
    const bool to_stdout = options.file.empty() || options.file == "-";
    // Refused before the store is read, since events and records on one stream could not be told
    // apart.
    if (to_stdout && options.json) {
        return run.fail(Exit::usage, "records export: standard output cannot take the records with "
                                     "--json, whose events go there; name a FILE");
    }
    // The whole export is gathered in memory before anything is written, so a store that fails
    // half way leaves neither a partial output nor a changed file.
    std::string text;
    std::size_t count = 0;
    const std::vector<std::string> fields = line_fields();
    // Control characters are replaced for a terminal only; a file or a pipe gets the text as it is
    // stored.
    const bool terminal = to_stdout && platform_stdout_terminal();
    if (options.csv) {
        text = csv_row(fields);
    }
    std::string error;
    if (!store.list(
            filter_of(options),
            [&](const std::string &line) {
                ++count;
                text += options.csv ? csv_of_line(line, fields, terminal) : line + "\n";
            },
            error)) {
        return run.fail(Exit::file, error);
    }
    const std::string done =
        "exported " + core::plural(count, "record", "records") + " from " + store.url().text;
    if (to_stdout) {
        // Set before the write, so that the failure message, too, stays off the stream that
        // carries the records.
        run.output.set_text_to_stderr();
        const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        // fwrite may have done no more than fill the buffer; a full disk or a closed pipe can show
        // only at the flush.
        if (!written || std::fflush(stdout) != 0) {
            return run.fail(Exit::file, "records export: standard output could not be written");
        }
        return run.succeed(done + " to standard output");
    }
    // Made whole beside the target, then put in its place.
    const std::string target = platform_link_target(options.file);
    std::string temporary;
    // The new file's name comes back in `temporary`, which the replacement and the clean-up below
    // need.
    std::FILE *out = platform_create_beside(target, temporary, error);
    if (out == nullptr) {
        return run.fail(Exit::file, "records export: cannot create a file beside " + options.file +
                                        " (" + error + ")");
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // A statement of its own, so that the file is closed even after a failed write. Its result
    // counts because the last buffered bytes are written here.
    const bool closed = std::fclose(out) == 0;
    // The order matters: the target is replaced only once the new file is written and closed. On
    // any failure the temporary file is removed.
    if (!written || !closed || !platform_replace(temporary, target, error)) {
        (void)std::remove(temporary.c_str());
        // A failed write or close sets no error text, hence the test for an empty one.
        return run.fail(Exit::file, "records export: could not write " + options.file +
                                        (error.empty() ? std::string() : ": " + error));
    }
    return run.succeed(done + " into " + options.file);
}

// The records' pages and their search, served until a stop signal: a
// supervisor's desk with no station. --station keeps them to one station's.
Exit serve(Run &run, const records::StoreUrl &url) {
    const Options &options = run.options;
    if (!options.http) {
        return run.fail(Exit::usage,
                        "records serve: give --http [ADDR:]PORT, the address to serve on");
    }
    // A token is refused instead of ignored, so that nobody believes it guards these pages.
    if (!options.http_token.empty()) {
        return run.fail(Exit::usage,
                        "records serve has no controls: --http-token is the station's");
    }
    web::WebOptions web;
    std::string error;
    (void)parse_http_address(*options.http, web.host, web.port, error);
    // Without a station name the search is given none and spans the store; with one, it is bound
    // to that station from the start.
    web.search = store_search(url, options.station_name.empty()
                                       ? std::nullopt
                                       : std::optional<std::string>(options.station_name));
    web.title = "shfw records";
    const std::unique_ptr<web::WebServer> server = start_dashboard(web, error);
    if (!server) {
        return run.fail(Exit::usage, error);
    }
    run.output.text("records: the records are at " + server->url() + " (until stopped)");
    // This thread only waits, looking for a signal ten times a second, so a stop is noticed within
    // about 100 ms.
    while (platform_stop_signal() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server->stop();
    // A signal is the only way out of the loop, so a server that has started ends through fail(),
    // with the status that belongs to its signal and not Exit::ok.
    return run.fail(core::interrupted_by(platform_stop_signal()),
                    std::string("records serve: stopped by ") +
                        platform_signal_name(platform_stop_signal()));
}

} // namespace

// Goes through three gates before any work: a store is named, its URL can be read, and the store
// can be had. The first two end as usage errors, the third as a file error.
Exit records_command(Run &run) {
    const Options &options = run.options;
    if (options.records.empty()) {
        return run.fail(Exit::usage, "records: no record store is named: give --records URL, "
                                     "`records` in the settings file or SHFW_RECORDS");
    }
    std::string error;
    const auto url = records::parse_store_url(options.records, error);
    if (!url) {
        return run.fail(Exit::usage, "--records: " + error);
    }
    // Asked for even when serving, which itself takes only the URL: a store that cannot be had is
    // then reported before any page is offered. The pointer held here keeps the store alive while
    // the functions below use it by reference.
    const std::shared_ptr<records::Store> store = records::shared_store(*url, error);
    if (!store) {
        return run.fail(Exit::file, error);
    }
    if (options.what == "summary") {
        return summary(run, *store);
    }
    if (options.what == "import") {
        return import(run, *store);
    }
    if (options.what == "export") {
        return export_records(run, *store);
    }
    if (options.what == "serve") {
        return serve(run, *url);
    }
    // Whatever matched none of the words above is a listing, so a new subcommand needs its own
    // test before this line.
    return list(run, *store);
}

} // namespace shfw::cli
