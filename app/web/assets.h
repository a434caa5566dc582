// The page's files, built into the module (app/web/page/, made into
// assets.cpp by cmake/embed.cmake): the page works with no network.
#pragma once

#include <cstddef>

namespace shfw::web {

struct Asset {
    const char *path; // as served: "/", "/app.js"
    const char *type; // its Content-Type
    const unsigned char *bytes;
    std::size_t size;
};

extern const Asset assets[];
extern const std::size_t asset_count;

} // namespace shfw::web
