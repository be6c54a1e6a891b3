#include "command_line/command_line.h"

#include <cstddef>

#include "common/text.h"

namespace {

bool needs_quotes(const char16_t* argument) {
    for (const char16_t* unit = argument; *unit != 0; ++unit) {
        switch (*unit) {
            case u' ':
            case u'\t':
            case u'\n':
            case u'\v':
            case u'"': return true;
            default: break;
        }
    }
    return false;
}

void put_backslashes(char16_t* line, std::size_t* length, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) text_put_unit(line, command_line_capacity, length, u'\\');
}

}  // namespace

void quote_argument(char16_t* line, const char16_t* argument) {
    // An empty argument is sent as a pair of quotes: written as nothing it
    // would vanish, and the child would not see the parent's argument list.
    if (argument[0] == 0) {
        text_append(line, command_line_capacity, u"\"\"");
        return;
    }
    if (!needs_quotes(argument)) {
        text_append(line, command_line_capacity, argument);
        return;
    }
    // Unit by unit at a known length: a scan for the end at every unit would
    // make a long argument cost the square of its length.
    std::size_t length = text_length(line);
    text_put_unit(line, command_line_capacity, &length, u'"');
    std::size_t backslashes = 0;
    for (const char16_t* unit = argument;; ++unit) {
        if (*unit == u'\\') {
            ++backslashes;
            continue;
        }
        if (*unit == 0) {
            put_backslashes(line, &length, 2 * backslashes);
            break;
        }
        put_backslashes(line, &length, *unit == u'"' ? 2 * backslashes + 1 : backslashes);
        text_put_unit(line, command_line_capacity, &length, *unit);
        backslashes = 0;
    }
    text_put_unit(line, command_line_capacity, &length, u'"');
}
