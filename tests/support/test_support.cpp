/*
 * Bridges the tests' standard strings and paths to the launcher's UTF-16 text and platform calls.
 * Text is converted through the packer's UTF-8 functions, and paths through a swap of separators
 * on POSIX. The environment helpers go through the launcher's platform layer, so tests and
 * launcher see the same variables.
 */
#include "support/test_support.h"

#include <cstdio>
#include <stdexcept>

#include "pack.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#else
#include <unistd.h>

#include "platform/posix/posix_text.h"
#endif

std::u16string to_u16(const std::string& utf8) {
    auto converted = morvel::pack::utf8_to_utf16(utf8);
    if (!converted) throw std::runtime_error("not UTF-8: " + utf8);
    return *converted;
}

std::string to_utf8(const std::u16string& text) { return morvel::pack::display_utf8(text); }

std::u16string core_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return std::filesystem::path(path).make_preferred().u16string();
#else
    // For example, /tmp/a/b becomes \tmp\a\b; native_path turns it back.
    std::u16string text = to_u16(path.string());
    for (char16_t& unit : text) {
        if (unit == u'/') unit = u'\\';
    }
    return text;
#endif
}

std::filesystem::path native_path(const std::u16string& core) {
#ifdef _WIN32
    return std::filesystem::path(core);
#else
    std::string text = to_utf8(core);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return std::filesystem::path(text);
#endif
}

void set_test_arguments(const std::vector<std::u16string>& arguments) {
    // Kept for the rest of the process: the launcher holds on to the vector.
    auto* kept = new std::vector<std::u16string>(arguments);
#ifdef _WIN32
    auto** vector = new wchar_t*[kept->size() + 1];
    for (std::size_t i = 0; i < kept->size(); ++i) vector[i] = reinterpret_cast<wchar_t*>((*kept)[i].data());
    vector[kept->size()] = nullptr;
    // Replaces the C runtime's own argument globals.
    __argc = static_cast<int>(kept->size());
    __wargv = vector;
#else
    auto* narrow = new std::vector<std::string>();
    for (auto& argument : *kept) narrow->push_back(to_utf8(argument));
    auto** vector = new char*[narrow->size() + 1];
    for (std::size_t i = 0; i < narrow->size(); ++i) vector[i] = (*narrow)[i].data();
    vector[narrow->size()] = nullptr;
    posix_set_arguments(static_cast<int>(narrow->size()), vector);
#endif
}

std::optional<std::u16string> read_env(const char* name) {
    // Widens unit by unit, which is right for ASCII names only.
    std::u16string wide(name, name + std::char_traits<char>::length(name));
    std::u16string value(32768, u'\0');
    std::size_t length = platform_env_read(wide.c_str(), value.data(), value.size());
    // Length 0 counts as unset, so an empty variable gives nullopt. A length that does not fit the
    // buffer does too.
    if (length == 0 || length >= value.size()) return std::nullopt;
    value.resize(length);
    return value;
}

// The old value is read in the initializer list, before the body overwrites it.
scoped_env::scoped_env(const char* name, std::optional<std::u16string> value)
    : name_(name, name + std::char_traits<char>::length(name)), saved_(read_env(name)) {
    platform_env_write(name_.c_str(), value ? value->c_str() : nullptr);
}

// Nested objects for one name restore properly because they are destroyed in reverse order.
scoped_env::~scoped_env() { platform_env_write(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }

void route_stdout_to_stderr() {
#ifdef _WIN32
    // Changes what later GetStdHandle calls return; the C runtime's stdout keeps its handle.
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
#else
    dup2(2, 1);
#endif
}

// The launcher's own delete: it copes with trees deeper than MAX_PATH.
void delete_test_tree(const std::filesystem::path& path) { platform_delete_tree(core_path(path).c_str()); }
