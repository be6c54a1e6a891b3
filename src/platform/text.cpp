#include "platform/text.h"

#include <cstdlib>

#include "platform/terminate.h"

std::size_t text_length(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool text_equal(const char16_t* a, const char16_t* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void text_append_units(char16_t* dst, std::size_t capacity, const char16_t* src, std::size_t count) {
    std::size_t length = text_length(dst);
    if (count >= capacity - length) terminate_run();
    for (std::size_t i = 0; i < count; ++i) dst[length + i] = src[i];
    dst[length + count] = 0;
}

void text_copy(char16_t* dst, std::size_t capacity, const char16_t* src) {
    if (capacity == 0) terminate_run();
    dst[0] = 0;
    text_append_units(dst, capacity, src, text_length(src));
}

void text_append(char16_t* dst, std::size_t capacity, const char16_t* src) {
    text_append_units(dst, capacity, src, text_length(src));
}

void text_append_unit(char16_t* dst, std::size_t capacity, char16_t unit) {
    text_append_units(dst, capacity, &unit, 1);
}

void text_put_unit(char16_t* dst, std::size_t capacity, std::size_t* length, char16_t unit) {
    if (*length + 1 >= capacity) terminate_run();
    dst[(*length)++] = unit;
    dst[*length] = 0;
}

void text_append_decimal(char16_t* dst, std::size_t capacity, std::uint64_t value) {
    char16_t digits[21];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    char16_t ordered[21];
    for (std::size_t i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
    text_append_units(dst, capacity, ordered, n);
}

void text_truncate(char16_t* dst, std::size_t length) { dst[length] = 0; }

const char16_t* text_heap_copy(const char16_t* text) {
    std::size_t length = text_length(text);
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (copy == nullptr) terminate_run();
    for (std::size_t i = 0; i <= length; ++i) copy[i] = text[i];
    return copy;
}

std::size_t text_last_separator(const char16_t* text, std::size_t length) {
    for (std::size_t i = length; i > 0; --i) {
        if (text_is_separator(text[i - 1])) return i - 1;
    }
    return text_not_found;
}

std::size_t text_to_utf8(const char16_t* src, std::size_t src_length, char* out, std::size_t capacity,
                         std::size_t* consumed) {
    std::size_t in = 0;
    std::size_t written = 0;
    while (in < src_length) {
        std::uint32_t code = src[in];
        std::size_t units = 1;
        if (code >= 0xD800 && code <= 0xDBFF && in + 1 < src_length && src[in + 1] >= 0xDC00 && src[in + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (src[in + 1] - 0xDC00);
            units = 2;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        char bytes[4];
        std::size_t n;
        if (code < 0x80) {
            bytes[0] = static_cast<char>(code);
            n = 1;
        } else if (code < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (code >> 6));
            bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
            n = 2;
        } else if (code < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | (code >> 12));
            bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
            n = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | (code >> 18));
            bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
            n = 4;
        }
        if (written + n > capacity) break;
        for (std::size_t i = 0; i < n; ++i) out[written + i] = bytes[i];
        written += n;
        in += units;
    }
    *consumed = in;
    return written;
}
