#include <cstdlib>
#include <cstring>

#include "platform/terminate.h"
#include "platform/text.h"
#include "platform/posix/posix_text.h"

std::string posix_from_utf16(const char16_t* text, bool as_path) {
    std::string result;
    std::size_t remaining = text_length(text);
    char piece[1024];
    while (remaining > 0) {
        std::size_t consumed = 0;
        std::size_t written = text_to_utf8(text, remaining, piece, sizeof piece, &consumed);
        result.append(piece, written);
        text += consumed;
        remaining -= consumed;
    }
    if (as_path) {
        // Replacing single bytes is enough: in UTF-8 every byte of a multi-byte character is 0x80
        // or above, so none can be mistaken for a backslash.
        for (char& c : result) {
            if (c == '\\') c = '/';
        }
    }
    return result;
}

namespace {

// Decodes one UTF-8 sequence at text; returns its code point (U+FFFD for an
// invalid one) and advances text.
std::uint32_t next_code_point(const unsigned char*& text) {
    unsigned char lead = *text++;
    if (lead < 0x80) return lead;
    // The number of bytes that must follow the lead. 0x80 to 0xC1 can't start a valid sequence and
    // give -1; leads above 0xF4 are turned away on the next line.
    int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
    if (extra < 0 || lead > 0xF4) return 0xFFFD;
    std::uint32_t code = lead & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        // The offending byte isn't consumed: it may start the next character, or be the
        // terminator, which must not be skipped.
        if ((*text & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (*text++ & 0x3F);
    }
    static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past Unicode's end and lone surrogates. E0 80 80 decodes to
    // 0, below the 0x800 that three bytes require.
    if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
    return code;
}

}  // namespace

std::size_t posix_to_utf16(const char* text, bool as_path, char16_t* out, std::size_t capacity) {
    // Measured first, so that a result which does not fit writes nothing.
    std::size_t needed = 0;
    for (auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        needed += next_code_point(p) >= 0x10000 ? 2 : 1;
    }
    if (needed + 1 > capacity) return needed;
    std::size_t n = 0;
    for (auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        std::uint32_t code = next_code_point(p);
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower bits 0x200 give
            // 0xDE00.
            code -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (code >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out[n++] = as_path && code == '/' ? u'\\' : static_cast<char16_t>(code);
        }
    }
    out[n] = 0;
    return n;
}

char16_t* posix_to_utf16_copy(const char* text) {
    std::size_t needed = posix_to_utf16(text, false, nullptr, 0);
    auto* copy = static_cast<char16_t*>(std::malloc((needed + 1) * sizeof(char16_t)));
    if (copy == nullptr) terminate_run();
    posix_to_utf16(text, false, copy, needed + 1);
    return copy;
}
