/*
 * Converts text between UTF-8 and UTF-16 and folds the case of UTF-16 names through a constant
 * table. Decoding UTF-8 is strict: one malformed sequence rejects the whole string. The two
 * conversions back to UTF-8 share a surrogate-pairing walker and an encoder, and differ only in
 * their callback for an unpaired surrogate: one fails, the other substitutes U+FFFD.
 */
#include "pack.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace morvel::pack {
namespace {

struct case_pair {
    char16_t from;
    char16_t to;
};

// Must be sorted ascending by from, since fold_case searches it by bisection; a misplaced entry
// could be missed silently.
constexpr case_pair upcase[] = {
#include "upcase_table.inc"
};

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Does not validate cp: a surrogate would come out as three bytes, so callers must filter those
// first. For example, 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Walks UTF-16 code points; unpaired surrogates are reported as such.
template <typename OnCodePoint, typename OnUnpaired>
void for_each_code_point(std::u16string_view s, OnCodePoint on_cp, OnUnpaired on_unpaired) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t unit = s[i];
        if (is_high_surrogate(unit) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            on_cp(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                  (static_cast<char32_t>(s[i + 1]) - 0xDC00));
            // Skips the low half, which the next round would otherwise report as unpaired.
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            on_unpaired();
        } else {
            on_cp(unit);
        }
    }
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view s) {
    std::u16string out;
    // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto lead = static_cast<unsigned char>(s[i]);
        std::size_t length;
        char32_t cp;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            // Stray continuation bytes end here, as do C0 and C1, which could only encode values
            // below 0x80, and F5 upwards, which exceed 0x10FFFF.
            return std::nullopt;
        }
        // Must precede the loop below, which reads s[i + k] unchecked.
        if (s.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Rejects overlong forms, such as E0 80 AF for 0x2F, and encoded surrogates.
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view s) {
    std::string out;
    bool valid = true;
    for_each_code_point(
        s, [&](char32_t cp) { append_utf8(out, cp); }, [&] { valid = false; });
    if (!valid) return std::nullopt;
    return out;
}

std::string display_utf8(std::u16string_view s) {
    std::string out;
    for_each_code_point(
        s, [&](char32_t cp) { append_utf8(out, cp); }, [&] { append_utf8(out, 0xFFFD); });
    return out;
}

// Maps unit by unit, so the length never changes.
std::u16string fold_case(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& unit : out) {
        auto it = std::lower_bound(std::begin(upcase), std::end(upcase), unit,
                                   [](const case_pair& pair, char16_t u) { return pair.from < u; });
        // The search yields the first entry not below unit, which may belong to a different one;
        // unlisted units stay unchanged.
        if (it != std::end(upcase) && it->from == unit) unit = it->to;
    }
    return out;
}

}  // namespace morvel::pack
