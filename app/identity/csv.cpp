#include "app/identity/csv.h"

#include "app/core/text.h"

#include <algorithm>

namespace shfw::identity {

namespace {

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Reads the text a row at a time.
class Reader {
public:
    Reader(std::string_view text, const std::string &name) : text_(text), name_(name) {}

    // The next row's fields; nullopt at the end or at a fault (error() says
    // which). Blank lines are skipped.
    std::optional<CsvRow> row() {
        while (at_ < text_.size() && line_end()) {
            skip_line_end();
        }
        if (at_ >= text_.size() || !error_.empty()) {
            return std::nullopt;
        }
        CsvRow row;
        row.line = line_;
        for (;;) {
            std::optional<std::string> field = next_field(row);
            if (!field) {
                return std::nullopt;
            }
            row.fields.push_back(std::move(*field));
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            skip_line_end();
            return row;
        }
    }

    const std::string &error() const { return error_; }

    // "NAME line L: " and, once the header is read, the row and the field.
    std::string place(const CsvRow &row, std::size_t field) const {
        std::string text = name_ + " line " + std::to_string(row.line);
        if (header_ != nullptr) {
            text += " (row " + std::to_string(rows_) + ")";
            if (field < header_->size()) {
                text += ", field " + (*header_)[field];
            }
        }
        return text + ": ";
    }

    void header_read(const std::vector<std::string> &header) { header_ = &header; }
    void next_row() { ++rows_; }

private:
    bool line_end() const { return text_[at_] == '\n' || text_.substr(at_, 2) == "\r\n"; }

    void skip_line_end() {
        if (at_ < text_.size() && text_[at_] == '\r') {
            ++at_;
        }
        if (at_ < text_.size() && text_[at_] == '\n') {
            ++at_;
            ++line_;
        }
    }

    void fail(const CsvRow &row, const std::string &what) {
        if (error_.empty()) {
            error_ = place(row, row.fields.size()) + what;
        }
    }

    std::optional<std::string> quoted_field(const CsvRow &row) {
        std::string field;
        ++at_; // the opening quote
        for (;;) {
            if (at_ >= text_.size()) {
                fail(row, "a quoted field is not closed (a '\"' is missing)");
                return std::nullopt;
            }
            const char c = text_[at_++];
            if (c == '"') {
                if (at_ < text_.size() && text_[at_] == '"') {
                    field += '"';
                    ++at_;
                    continue;
                }
                if (at_ < text_.size() && text_[at_] != ',' && !line_end()) {
                    fail(row, "text after a quoted field's closing '\"'");
                    return std::nullopt;
                }
                return field;
            }
            if (control(c)) {
                fail(row, "a quoted field holds a control character (a line end among them)");
                return std::nullopt;
            }
            field += c;
        }
    }

    std::optional<std::string> next_field(const CsvRow &row) {
        std::optional<std::string> field;
        if (at_ < text_.size() && text_[at_] == '"') {
            field = quoted_field(row);
        } else {
            field.emplace();
            while (at_ < text_.size() && text_[at_] != ',' && !line_end()) {
                const char c = text_[at_++];
                if (c == '"') {
                    fail(row, "a '\"' inside a field that is not quoted (quote the whole field, "
                              "and write \"\" for a '\"')");
                    return std::nullopt;
                }
                if (control(c)) {
                    fail(row, "a control character");
                    return std::nullopt;
                }
                *field += c;
            }
        }
        if (field && field->size() > max_csv_field_bytes) {
            fail(row, "the field is longer than " + std::to_string(max_csv_field_bytes) + " bytes");
            return std::nullopt;
        }
        return field;
    }

    std::string_view text_;
    const std::string &name_;
    std::size_t at_ = 0;
    std::uint32_t line_ = 1;
    std::size_t rows_ = 0;
    const std::vector<std::string> *header_ = nullptr;
    std::string error_;
};

std::string header_fault(const std::vector<std::string> &header) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string &name = header[i];
        if (name.empty() || name.size() > 64 ||
            !std::all_of(name.begin(), name.end(), name_character)) {
            return "the header's field " + std::to_string(i + 1) + " '" + core::shown(name) +
                   "' is not a name of letters, digits, '_', '-' and '.' (at most 64)";
        }
        if (std::find(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(i), name) !=
            header.begin() + static_cast<std::ptrdiff_t>(i)) {
            return "the header names the field " + name + " twice";
        }
    }
    return {};
}

} // namespace

std::optional<CsvTable> parse_csv(std::string_view text, const std::string &name,
                                  std::string &error) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    Reader reader(text, name);
    CsvTable table;
    std::optional<CsvRow> header = reader.row();
    if (!header) {
        error = reader.error().empty() ? name + ": the list is empty: its first line names the "
                                                "fields, each line after it is a unit"
                                       : reader.error();
        return std::nullopt;
    }
    table.header = std::move(header->fields);
    if (const std::string fault = header_fault(table.header); !fault.empty()) {
        error = reader.place(*header, table.header.size()) + fault;
        return std::nullopt;
    }
    reader.header_read(table.header);
    for (;;) {
        reader.next_row();
        std::optional<CsvRow> row = reader.row();
        if (!row) {
            break;
        }
        if (row->fields.size() != table.header.size()) {
            const bool fewer = row->fields.size() < table.header.size();
            error = reader.place(*row, table.header.size()) +
                    (fewer ? "the field " + table.header[row->fields.size()] + " is missing (" +
                                 std::to_string(row->fields.size()) + " fields, the header names " +
                                 std::to_string(table.header.size()) + ")"
                           : std::to_string(row->fields.size()) + " fields, but the header names " +
                                 std::to_string(table.header.size()) +
                                 " (a comma inside a value needs the value quoted)");
            return std::nullopt;
        }
        table.rows.push_back(std::move(*row));
    }
    if (!reader.error().empty()) {
        error = reader.error();
        return std::nullopt;
    }
    return table;
}

} // namespace shfw::identity
