#pragma once
// The files compiled into the executable: the web interface and the icons,
// each compressed with Brotli by the build.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere_app::assets {

struct Asset {
    const char* key;   // the path, beginning "/"
    const char* mime;  // its Content-Type
    const unsigned char* data;
    std::size_t size;      // compressed
    std::size_t raw_size;  // decompressed
};

// Every file of ui/dist.
std::span<const Asset> web();
// The tray images, the menu's attention dot and the window icon ("/32x32.png").
std::span<const Asset> icons();

// The entry with that key, or none.
const Asset* find(std::span<const Asset> table, std::string_view key);

// The file's bytes; none when the compressed data is damaged.
std::optional<std::string> unpack(const Asset& asset);

}  // namespace quillmere_app::assets
