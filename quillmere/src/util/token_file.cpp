#include "util/token_file.h"

namespace util {

namespace {

bool is_plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The number of bytes a UTF-8 sequence announces in its first byte.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string file_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (is_plain(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '_';
        // Skip the continuation bytes of the character, so it gives one "_".
        std::size_t end = i + 1;
        std::size_t limit = i + sequence_length(c);
        while (end < limit && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        i = end;
    }
    return out;
}

std::filesystem::path token_file(const std::filesystem::path& folder, std::string_view key) {
    return folder / (file_safe(key) + ".token");
}

}  // namespace util
