// Where the records go, as the user names it (--records URL): a SQLite file
// on this machine, or a PostgreSQL server a line of stations shares. The
// text is outside input (the command line, the settings file, SHFW_RECORDS):
// it is read here once, and a URI that holds a password is refused without
// the password ever being repeated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shfw::records {

enum class StoreKind { sqlite, postgresql };

struct StoreUrl {
    StoreKind kind = StoreKind::sqlite;
    // The SQLite file's path, or the libpq connection URI as given.
    std::string location;
    // As the user named it (what messages call the store).
    std::string text;

    bool operator==(const StoreUrl &) const = default;
};

// `sqlite:PATH`, a path ending in .db, .sqlite or .sqlite3, or a
// `postgresql://` or `postgres://` URI without a password (neither as
// user:password@ nor as a password= parameter); nullopt with what is wrong
// (never quoting a password) otherwise.
std::optional<StoreUrl> parse_store_url(std::string_view text, std::string &error);

} // namespace shfw::records
