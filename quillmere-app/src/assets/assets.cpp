/*
 * Finds a compiled-in asset by exact key with a linear scan, and decompresses one with Brotli into
 * a buffer already sized to its recorded decompressed length.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

namespace quillmere_app::assets {

const Asset* find(std::span<const Asset> table, std::string_view key) {
    for (const Asset& asset : table)
        if (key == asset.key) return &asset;
    return nullptr;
}

std::optional<std::string> unpack(const Asset& asset) {
    std::string out(asset.raw_size, '\0');
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data()));
    // A decompression that succeeds but yields fewer bytes than raw_size is also treated as
    // damage.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size) return std::nullopt;
    return out;
}

}  // namespace quillmere_app::assets
