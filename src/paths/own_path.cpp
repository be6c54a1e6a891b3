#include "paths/own_path.h"

#include <cstdlib>

#include "common/report.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

bool starts_with(const char16_t* text, const char16_t* prefix) {
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text != *prefix) return false;
    }
    return true;
}

void remove_leading_units(char16_t* text, std::size_t count) {
    std::size_t length = text_length(text);
    for (std::size_t i = count; i <= length; ++i) text[i - count] = text[i];
}

}  // namespace

void final_path_form(char16_t* path, std::size_t capacity) {
    std::ptrdiff_t reported = platform_final_path(path, capacity);
    // Without a file to open, a "\\?\" prefix stays, since plain_path_form is not reached.
    if (reported == platform_final_path_unopenable) return;
    if (reported > 0 && static_cast<std::size_t>(reported) >= capacity) terminate_run();
    plain_path_form(path);
}

void plain_path_form(char16_t* path) {
    if (starts_with(path, u"\\\\?\\") && text_length(path) >= 6 && path[5] == u':') {
        remove_leading_units(path, 4);
    }
    if (starts_with(path, u"\\\\?\\UNC\\")) {
        // Six of the eight prefix units go: "\\?\UNC\srv\x" becomes "C\srv\x", and the left-over C
        // is then overwritten to give "\\srv\x".
        remove_leading_units(path, 6);
        path[0] = u'\\';
    }
}

void short_directory_form(char16_t* path, std::size_t capacity) {
    static char16_t file_name[own_path_capacity];
    std::size_t cut = text_last_separator(path, text_length(path));
    if (cut != text_not_found) {
        text_copy(file_name, own_path_capacity, path + cut + 1);
        text_truncate(path, cut);
    }
    std::size_t announced = platform_short_path(path, nullptr, 0);
    if (announced != 0) {
        auto* short_form = static_cast<char16_t*>(std::malloc((announced + 1) * sizeof(char16_t)));
        if (short_form == nullptr) terminate_run();
        std::size_t written = platform_short_path(path, short_form, announced + 1);
        if (written > announced) terminate_run();
        if (written != 0) text_copy(path, capacity, short_form);
        std::free(short_form);
    }
    if (cut != text_not_found) {
        text_append_unit(path, capacity, u'\\');
        text_append(path, capacity, file_name);
    }
}

void comparable_path_form(char16_t* path, std::size_t capacity) {
    final_path_form(path, capacity);
    short_directory_form(path, capacity);
}

const char16_t* resolve_own_path(bool resolved) {
    static char16_t plain_cache[own_path_capacity];
    static char16_t resolved_cache[own_path_capacity];
    // An empty first unit marks a cache as not yet filled.
    if (plain_cache[0] == 0) platform_own_executable_path(plain_cache, own_path_capacity);
    if (!resolved) return plain_cache;
    if (resolved_cache[0] == 0) {
        text_copy(resolved_cache, own_path_capacity, plain_cache);
        comparable_path_form(resolved_cache, own_path_capacity);
    }
    return resolved_cache;
}
