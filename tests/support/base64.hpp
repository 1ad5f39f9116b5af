/*
 * Turns bytes into base64 text, three bytes to four characters, with the last group padded by
 * equals signs.
 */
#pragma once
// Standard padded base64, as a client encodes upload chunks.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::testing {

inline std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j) group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        // n bytes give n + 1 letters and the rest is padding: the single byte "M" becomes "TQ==".
        for (size_t j = 0; j < 4; ++j) out += j <= n ? ALPHABET[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
    return out;
}

}  // namespace qm::testing
