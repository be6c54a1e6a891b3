// What an application module needs to read the launcher's UTF-16 text: the
// unit type of run_code's strings on each system, and a conversion to UTF-8.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
using unit = wchar_t;
#define RUN_CODE_EXPORT extern "C" __declspec(dllexport)
#else
using unit = char16_t;
#define RUN_CODE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The text must be non-null and end with a zero unit. Reading text[1] stays in bounds because the
// current unit is not zero, so the next one is at worst the terminator.
inline std::string utf8(const unit* text) {
    std::string out;
    for (; *text != 0; ++text) {
        std::uint32_t code = static_cast<std::uint16_t>(*text);
        if (code >= 0xD800 && code <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, which the last branch writes as F0 9F 98 80.
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(text[1]) - 0xDC00);
            ++text;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// An environment variable's value as UTF-8, or "(unset)".
inline std::string environment_text(const char* name) {
#ifdef _WIN32
    // Static, so 64 KB stay off the stack, but concurrent calls would share the buffer.
    static wchar_t value[32768];
    std::wstring wide(name, name + std::strlen(name));
    DWORD length = GetEnvironmentVariableW(wide.c_str(), value, 32768);
    // A length of 0 covers a missing variable and an empty one alike. A length of 32768 or more
    // means that the value did not fit.
    return length == 0 || length >= 32768 ? "(unset)" : utf8(value);
#else
    const char* value = std::getenv(name);
    return value == nullptr ? "(unset)" : value;
#endif
}
