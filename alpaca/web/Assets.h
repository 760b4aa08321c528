#pragma once
// The page's files, built into the program from alpaca/web/assets/, each also gzipped at build
// time: the pier computer has no network to fetch them from, and a phone on the observatory's
// Wi-Fi gets a third of the bytes.

#include <cstddef>

namespace alpaca::web::assets {

struct Asset {
    const char* name;         // "app.js"
    const char* contentType;
    const char* text;
    std::size_t size;
    const unsigned char* gzip;
    std::size_t gzipSize;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace alpaca::web::assets
