/*
 * Reaches environment variables through byte-string names, each widened into a stack buffer before
 * the platform call.
 */
#include "paths/environment.h"

#include "common/report.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

void widen_name(const char* name, char16_t (&wide)[env_name_capacity]) {
    std::size_t i = 0;
    for (; name[i] != 0; ++i) {
        if (i + 1 >= env_name_capacity) terminate_run();
        // Going through unsigned char keeps a byte such as 0xE9 from being sign-extended to
        // 0xFFE9.
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
    }
    wide[i] = 0;
}

}  // namespace

const char16_t* env_get(const char* name) {
    char16_t wide_name[env_name_capacity];
    widen_name(name, wide_name);
    static char16_t value[env_value_capacity];
    std::size_t length = platform_env_read(wide_name, value, env_value_capacity);
    // Callers get null for an empty value as well as for one too long for the buffer.
    if (length == 0 || length >= env_value_capacity) return nullptr;
    // The next call overwrites the static buffer, so the result has to be a copy.
    return text_heap_copy(value);
}

void env_set(const char* name, const char16_t* value) {
    char16_t wide_name[env_name_capacity];
    widen_name(name, wide_name);
    platform_env_write(wide_name, value);
}

void env_unset(const char* name) {
    char16_t wide_name[env_name_capacity];
    widen_name(name, wide_name);
    platform_env_write(wide_name, nullptr);
}
