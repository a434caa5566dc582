// What the dashboard's server checks of every request before it answers:
// the Host header (no other site's name resolved to this machine: DNS
// rebinding), and for a control its Origin, its content type and its
// token; and the token's file itself, as outside input.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shfw::web {

// Whether a Host header names this server: an IP address literal (IPv4, or
// IPv6 in brackets), or one of `names` (localhost, the machine's name),
// without regard to case, with or without a port (a proxy in front may
// serve it on another). A rebinding page's Host is its own site's name,
// which is none of these.
bool host_allowed(const std::string &host, const std::vector<std::string> &names);

// Whether a control's Origin is the page's own (http:// and the Host it was
// sent to); a request without one (not from a browser) passes.
bool origin_allowed(const std::string &origin, const std::string &host);

// Whether a control's content type is one no plain form can send: none with
// an empty body, else application/json.
bool content_type_allowed(const std::string &content_type, const std::string &body);

// Whether two secrets are the same, in a time that does not depend on where
// they first differ.
bool same_secret(const std::string &given, const std::string &secret);

// The token --http-token names: a regular file of this user's that no one
// else may read or write, of 16 to 4096 bytes, holding one line of printable
// ASCII of at least 16 characters (its line end dropped). None, with the
// reason, otherwise.
std::optional<std::string> read_token_file(const std::string &path, std::string &error);

// The token a control carries: `Authorization: Bearer TOKEN`; empty without.
std::string bearer_token(const std::string &authorization);

} // namespace shfw::web
