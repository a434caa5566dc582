/*
 * Turns the text that names a record store into a StoreUrl, or refuses it with a reason in
 * `error`. The text is screened for emptiness, length and control characters, then sorted by what
 * stands before its first colon, and last by its file ending. A PostgreSQL URI is searched for a
 * password first and refused if one is found. Messages quote the caller's text only when it shows
 * no sign of a password. Nothing is opened or connected here.
 */
#include "app/records/url.h"

#include <algorithm>
#include <cctype>

namespace shfw::records {

namespace {

// The ending must be given in lower case, as only the text's letters are lowered: `LINE.DB` ends
// with `.db`. The text must be longer than the ending, so a bare `.db` does not match.
bool ends_with(std::string_view text, std::string_view end) {
    return text.size() > end.size() &&
           std::equal(end.rbegin(), end.rend(), text.rbegin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        // Without the cast, a char with a negative value (a byte of a UTF-8 name, say) would be
        // undefined behaviour in tolower.
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return out;
}

// %XX decoded, as libpq decodes a URI's parameter names; nullopt for a
// broken escape.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie within the text and be hexadecimal, which also keeps std::stoi
        // below from throwing. A `%4` at the very end is refused here.
        if (i + 2 >= text.size() || std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) == 0) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// What is wrong with a postgresql:// URI (after its scheme): a password in
// it, a control character, a broken escape; empty when nothing is.
std::string postgresql_fault(std::string_view rest) {
    const std::size_t query = rest.find('?');
    const std::string_view authority_and_path = rest.substr(0, query);
    const std::string_view authority = authority_and_path.substr(0, authority_and_path.find('/'));
    // The last @ ends the user part, so only a colon before it counts: `ann:x@db` is refused,
    // while the port's colon in `ann@db:5432` passes.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos &&
        authority.substr(0, at).find(':') != std::string_view::npos) {
        return "the URI holds a password (user:password@); give the password in PGPASSWORD or a "
               "pgpass file instead, never in the URI";
    }
    if (query == std::string_view::npos) {
        return {};
    }
    std::string_view parameters = rest.substr(query + 1);
    while (!parameters.empty()) {
        const std::size_t amp = parameters.find('&');
        const std::string_view pair = parameters.substr(0, amp);
        // The name is decoded before it is compared, as an escape could otherwise hide it:
        // `pass%77ord` is `password` too. The value is not looked at.
        const auto name = percent_decoded(pair.substr(0, pair.find('=')));
        if (!name) {
            return "a parameter of the URI has a broken %-escape";
        }
        if (lower(*name) == "password") {
            return "the URI holds a password (a password parameter); give it in PGPASSWORD or a "
                   "pgpass file instead, never in the URI";
        }
        // With no further & the rest becomes empty, which ends the loop.
        parameters =
            amp == std::string_view::npos ? std::string_view() : parameters.substr(amp + 1);
    }
    return {};
}

// A name with an @ or a password parameter may be a URI whose scheme was
// left off or mistyped, a password anywhere in it: no part of such a name
// is repeated in a message.
bool may_hold_a_password(std::string_view text) {
    return text.find('@') != std::string_view::npos ||
           lower(text).find("password") != std::string::npos;
}

// A scheme of no kind of store.
std::string no_kind(std::string_view text, const std::string &scheme) {
    // The scheme is quoted only if the whole text passes the check, since what stands before the
    // first colon may itself be part of a secret.
    const std::string named = may_hold_a_password(text)
                                  ? "the name is of no kind of record store"
                                  : "'" + scheme + "' is no kind of record store";
    return named + ": name sqlite:PATH, a file ending in .db or .sqlite, or a postgresql:// URI";
}

} // namespace

// `error` is written only on failure. The order of the checks matters: the known schemes come
// before the file endings, so that a PostgreSQL URI whose text ends in `.db` is not taken for a
// file.
std::optional<StoreUrl> parse_store_url(std::string_view text, std::string &error) {
    if (text.empty()) {
        error = "an empty record store";
        return std::nullopt;
    }
    if (text.size() > 4096 || std::any_of(text.begin(), text.end(), [](char c) {
            // Compared as unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken
            // for control characters.
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) {
        error = "the record store's name is longer than 4096 bytes or holds a control character";
        return std::nullopt;
    }
    StoreUrl url;
    url.text = std::string(text);
    const std::size_t colon = text.find(':');
    const std::string scheme =
        colon == std::string_view::npos ? std::string() : lower(text.substr(0, colon));
    if (scheme == "postgresql" || scheme == "postgres") {
        if (text.substr(colon + 1, 2) != "//") {
            error = "a PostgreSQL store is a URI: postgresql://[USER@]HOST[:PORT]/DATABASE[?...]";
            return std::nullopt;
        }
        if (const std::string fault = postgresql_fault(text.substr(colon + 3)); !fault.empty()) {
            error = fault;
            return std::nullopt;
        }
        url.kind = StoreKind::postgresql;
        // The location keeps the whole URI, scheme included, whereas `sqlite:` is cut off below.
        url.location = std::string(text);
        return url;
    }
    if (scheme == "sqlite") {
        // After `sqlite:` any file name will do, whatever its ending.
        url.location = std::string(text.substr(colon + 1));
        if (url.location.empty()) {
            error = "sqlite: names no file (sqlite:PATH)";
            return std::nullopt;
        }
        return url;
    }
    // A scheme of one letter is a Windows drive (C:\line\records.db).
    const bool drive = colon == 1 && std::isalpha(static_cast<unsigned char>(text[0])) != 0;
    if (ends_with(text, ".db") || ends_with(text, ".sqlite") || ends_with(text, ".sqlite3")) {
        if (!scheme.empty() && !drive && text.substr(colon + 1, 2) == "//") {
            error = no_kind(text, scheme);
            return std::nullopt;
        }
        url.location = std::string(text);
        return url;
    }
    if (!scheme.empty() && !drive) {
        error = no_kind(text, scheme);
        return std::nullopt;
    }
    // Reached by names without a scheme and by drive paths, when they have none of the known
    // endings, such as `records` or `C:\line\records`.
    const std::string named =
        may_hold_a_password(text) ? std::string("the name") : "'" + std::string(text) + "'";
    error = named + " is no record store: name sqlite:PATH, a file ending in .db or "
                    ".sqlite, or a postgresql:// URI";
    return std::nullopt;
}

} // namespace shfw::records
