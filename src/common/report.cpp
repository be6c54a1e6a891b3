#include "common/report.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "platform/platform.h"

namespace {

[[noreturn]] void exit_after_report(int status) {
    run_exit_cleanup();
    // Shown once nothing is left to wait for: a user who sees no stream
    // gets the message all the same.
    platform_show_unseen_output();
    platform_exit(status);
}

// Composes "<message> ([Error <code>] <system text>)" into line.
std::size_t system_error_suffix(char* line, std::size_t capacity, std::uint32_t code) {
    char system_text[1024];
    std::size_t text_length = platform_error_text(code, system_text, sizeof system_text - 1);
    system_text[text_length] = 0;
    // The code prints as the signed 32-bit value it is on Windows; a failure
    // the system tells in words only shows the words.
    int length = platform_error_has_number(code)
                     ? std::snprintf(line, capacity, " ([Error %ld] %s)\n",
                                     static_cast<long>(static_cast<std::int32_t>(code)), system_text)
                     : std::snprintf(line, capacity, " (%s)\n", system_text);
    if (length < 0) return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length) : capacity - 1;
}

// The path in the system's own form, in a buffer of the report's own: the
// separator is learnt once from the platform, so a report allocates nothing.
const char16_t* native_form(const char16_t* path) {
    // Learnt on first use (a second thread learning it too does no harm).
    static const char16_t* separator = nullptr;
    if (separator == nullptr) separator = platform_native_path(u"\\");
    static char16_t native[path_capacity];
    std::size_t length = 0;
    for (; path[length] != 0 && length + 1 < path_capacity; ++length) {
        native[length] = path[length] == u'\\' ? separator[0] : path[length];
    }
    native[length] = 0;
    return native;
}

}  // namespace

void report_error(const char* message) {
    // One write, so the line cannot be torn apart by another thread's output.
    char line[256];
    std::size_t length = std::strlen(message);
    if (length + 1 > sizeof line) terminate_run();
    std::memcpy(line, message, length);
    line[length] = '\n';
    platform_write_stdout(line, length + 1);
    exit_after_report(reported_error_status);
}

void report_system_error(const char* message, std::uint32_t code) {
    char line[1400];
    std::size_t length = std::strlen(message);
    if (length + 1 > sizeof line / 2) terminate_run();
    std::memcpy(line, message, length);
    length += system_error_suffix(line + length, sizeof line - length, code);
    platform_write_stderr(line, length);
    exit_after_report(reported_error_status);
}

void report_path_system_error(const char* prefix, const char16_t* path, std::uint32_t code) {
    char suffix[1400];
    suffix[0] = '\'';
    std::size_t length = 1 + system_error_suffix(suffix + 1, sizeof suffix - 1, code);
    suffix[length] = 0;
    report_text_failure(prefix, native_form(path), suffix);
    exit_after_report(reported_error_status);
}

void report_path_error(const char* prefix, const char16_t* path, const char* suffix) {
    report_text_failure(prefix, native_form(path), suffix);
    exit_after_report(reported_error_status);
}

void report_text_failure(const char* prefix, const char16_t* text, const char* suffix) {
    // Composed into one buffer so the message reaches the stream in one write
    // whenever it fits (a 4096-unit path is at most 12288 bytes of UTF-8).
    static char line[16384];
    std::size_t used = 0;
    std::size_t prefix_length = std::strlen(prefix);
    std::size_t suffix_length = std::strlen(suffix);
    std::memcpy(line, prefix, prefix_length < sizeof line ? prefix_length : sizeof line);
    used = prefix_length < sizeof line ? prefix_length : sizeof line;
    std::size_t remaining = text_length(text);
    while (remaining > 0) {
        std::size_t consumed = 0;
        used += text_to_utf8(text, remaining, line + used, sizeof line - used, &consumed);
        text += consumed;
        remaining -= consumed;
        if (remaining > 0) {  // full: send what we have and go on
            platform_write_stderr(line, used);
            used = 0;
        }
    }
    if (used + suffix_length > sizeof line) {
        platform_write_stderr(line, used);
        used = 0;
    }
    std::memcpy(line + used, suffix, suffix_length);
    used += suffix_length;
    platform_write_stderr(line, used);
}

void report_unexpandable_template(const char16_t* template_text) {
    report_text_failure("Error, couldn't runtime expand spec '", template_text, "'.\n");
    terminate_run();
}

void report_incomplete_executable(std::uint64_t file_size, std::uint64_t needed) {
    char line[160];
    int length = std::snprintf(line, sizeof line,
                               "Error, the executable is incomplete or damaged (its file holds %llu bytes of the "
                               "%llu its image needs).\n",
                               static_cast<unsigned long long>(file_size), static_cast<unsigned long long>(needed));
    platform_write_stderr(line, static_cast<std::size_t>(length));
    exit_after_report(reported_error_status);
}
