#include "platform/command_line_split.h"

#include <cstdlib>

#include "platform/terminate.h"
#include "platform/text.h"

char16_t** split_windows_command_line(const char16_t* line, int* count) {
    std::size_t length = text_length(line);
    // Arguments never take more units than the line, plus one terminator
    // each; there are at most length / 2 + 1 of them.
    std::size_t most = length / 2 + 2;
    auto* units = static_cast<char16_t*>(std::malloc((length + most) * sizeof(char16_t)));
    auto** arguments = static_cast<char16_t**>(std::malloc((most + 1) * sizeof(char16_t*)));
    if (units == nullptr || arguments == nullptr) terminate_run();

    int n = 0;
    char16_t* out = units;
    const char16_t* p = line;
    for (;;) {
        while (*p == u' ' || *p == u'\t') ++p;
        if (*p == 0) break;
        arguments[n++] = out;
        bool quoted = false;
        while (*p != 0 && (quoted || (*p != u' ' && *p != u'\t'))) {
            std::size_t backslashes = 0;
            while (*p == u'\\') {
                ++backslashes;
                ++p;
            }
            if (*p == u'"') {
                for (std::size_t i = 0; i < backslashes / 2; ++i) *out++ = u'\\';
                if (backslashes % 2 == 1) {
                    *out++ = u'"';
                    ++p;
                } else if (quoted && p[1] == u'"') {
                    *out++ = u'"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                for (std::size_t i = 0; i < backslashes; ++i) *out++ = u'\\';
                if (*p != 0 && (quoted || (*p != u' ' && *p != u'\t'))) *out++ = *p++;
            }
        }
        *out++ = 0;
    }
    arguments[n] = nullptr;
    *count = n;
    return arguments;
}
