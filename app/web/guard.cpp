#include "app/web/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace shfw::web {

namespace {

constexpr std::size_t token_min = 16;
constexpr std::size_t token_file_max = 4096;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_ipv4(const std::string &text) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string part =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            return parts == 4;
        }
        start = dot + 1;
    }
}

bool is_ipv6(const std::string &text) {
    return !text.empty() && text.size() <= 45 && text.find(':') != std::string::npos &&
           text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

} // namespace

bool host_allowed(const std::string &host, const std::vector<std::string> &names) {
    std::string name = host;
    std::string port_text;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string::npos) {
            return false;
        }
        const std::string rest = name.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) {
            return false;
        }
        port_text = rest.empty() ? std::string() : rest.substr(1);
        name = name.substr(1, close - 1);
        if (!is_ipv6(name)) {
            return false;
        }
    } else {
        const std::size_t colon = name.find(':');
        if (colon != std::string::npos) {
            port_text = name.substr(colon + 1);
            name.resize(colon);
            if (port_text.empty()) {
                return false;
            }
        }
        const std::string wanted = lower(name);
        if (!is_ipv4(name) && std::none_of(names.begin(), names.end(), [&](const std::string &n) {
                return !n.empty() && lower(n) == wanted;
            })) {
            return false;
        }
    }
    return port_text.empty() || (port_text.size() <= 5 &&
                                 port_text.find_first_not_of("0123456789") == std::string::npos);
}

bool origin_allowed(const std::string &origin, const std::string &host) {
    return origin.empty() || lower(origin) == "http://" + lower(host);
}

bool content_type_allowed(const std::string &content_type, const std::string &body) {
    if (content_type.empty()) {
        return body.empty();
    }
    const std::string type = lower(content_type.substr(0, content_type.find(';')));
    const std::size_t end = type.find_last_not_of(" \t");
    return type.substr(0, end == std::string::npos ? 0 : end + 1) == "application/json";
}

bool same_secret(const std::string &given, const std::string &secret) {
    // Every byte of the longer is looked at, whatever the lengths.
    const std::size_t length = std::max(given.size(), secret.size());
    unsigned difference = given.size() == secret.size() ? 0U : 1U;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
        const auto b = static_cast<unsigned char>(i < secret.size() ? secret[i] : 0);
        difference |= static_cast<unsigned>(a ^ b);
    }
    return difference == 0;
}

std::optional<std::string> read_token_file(const std::string &path, std::string &error) {
    const std::string named = "--http-token " + path + ": ";
    // Never follows a link, never waits on a pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = named + "cannot open it (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    struct stat info {};
    std::array<char, token_file_max + 1> bytes{};
    ssize_t got = -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = named + "not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        error = named + "the file is another user's";
    } else if ((info.st_mode & 077) != 0) {
        error = named + "others may read or write it: make it the owner's alone (chmod 600)";
    } else {
        got = ::read(fd, bytes.data(), bytes.size());
        if (got < 0) {
            error = named + "cannot read it (" + std::strerror(errno) + ")";
        }
    }
    ::close(fd);
    if (!error.empty()) {
        return std::nullopt;
    }
    std::string token(bytes.data(), static_cast<std::size_t>(got));
    if (token.size() > token_file_max) {
        error = named + "larger than " + std::to_string(token_file_max) + " bytes";
        return std::nullopt;
    }
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
        token.pop_back();
    }
    if (std::any_of(token.begin(), token.end(), [](char c) { return c <= ' ' || c > '~'; })) {
        error = named + "the token must be one line of printable ASCII without blanks";
        return std::nullopt;
    }
    if (token.size() < token_min) {
        error = named + "the token is shorter than " + std::to_string(token_min) + " characters";
        return std::nullopt;
    }
    return token;
}

std::string bearer_token(const std::string &authorization) {
    constexpr const char *scheme = "bearer ";
    if (authorization.size() <= std::strlen(scheme) ||
        lower(authorization.substr(0, std::strlen(scheme))) != scheme) {
        return {};
    }
    return authorization.substr(std::strlen(scheme));
}

} // namespace shfw::web
