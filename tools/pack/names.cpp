// Which names a Windows unpack can hold safely. The launcher writes every name
// as stored into <unpack dir>\<name> without looking at it, so everything that
// could escape the unpack directory, collide with a device, or be silently
// altered by Win32 path normalisation is refused here.
#include "internal.h"

#include <array>
#include <cstdio>

namespace morvel::pack {
namespace {

// Validates stored names one path component at a time and reports the first problem found as an
// issue code plus readable text; nullopt means the name passed. check_name handles limits on the
// whole name, splits it at name_separator and hands each piece to check_component, whose first
// refusal ends the walk. check_component goes from cheap whole-component tests to a scan of the
// UTF-16 units, then to rules on the ending and on device names. Nothing is altered or normalised
// along the way, and no state is kept between calls. The small helpers here format message text
// and compare ASCII without regard to case.
std::string in_quotes(std::u16string_view component) { return "'" + display_utf8(component) + "'"; }

// The buffer fits exactly what is needed with one byte spare: "U+", four hex digits and the
// terminator take 7 of 8. A char16_t never needs more than four digits; a tab gives "U+0009".
std::string code_point_label(char16_t unit) {
    char text[8];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(unit));
    return text;
}

// Folds a-z only and is independent of the locale; other units pass through unchanged.
char16_t ascii_upper(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// Only `text` is folded, so `upper` must already be in upper case or a letter in it can never
// match.
bool equals_ascii_upper(std::u16string_view text, std::u16string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i]) return false;
    }
    return true;
}

bool is_device_digit(char16_t unit) {
    // Windows documents the superscript digits 1-3 as reserved too ("COM\u00B9").
    return (unit >= u'0' && unit <= u'9') || unit == u'\u00B9' || unit == u'\u00B2' || unit == u'\u00B3';
}

}  // namespace

namespace detail {

// Expects one component, not a whole path. For "nul .tar.gz" the base is cut to "nul " and then
// trimmed to "nul", which matches. Without a dot the whole component is the base; for ".txt" the
// base is empty and matches nothing.
bool is_reserved_device_name(std::u16string_view component) {
    // The device is what precedes the first dot ("NUL.tar.gz" opens NUL), and
    // Win32 drops spaces before that dot too ("NUL .txt").
    std::u16string_view base = component.substr(0, component.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);

    static constexpr std::array<std::u16string_view, 6> plain_device_names = {u"CON", u"PRN",    u"AUX",
                                                                              u"NUL", u"CONIN$", u"CONOUT$"};
    for (auto device : plain_device_names) {
        if (equals_ascii_upper(base, device)) return true;
    }
    // The exact length keeps longer names usable: "com1.log" has base "com1" and is reserved,
    // while "COM10" and "COMET" are not.
    if (base.size() == 4 && is_device_digit(base[3])) {
        auto prefix = base.substr(0, 3);
        return equals_ascii_upper(prefix, u"COM") || equals_ascii_upper(prefix, u"LPT");
    }
    return false;
}

}  // namespace detail

// The order of the tests decides which issue is reported when several apply, and the early empty
// test is what makes the later back() calls valid.
std::optional<name_problem> check_component(std::u16string_view component) {
    if (component.empty()) return name_problem{name_issue::empty_component, "empty path component"};
    // Must come before the trailing dot test, which would otherwise claim both of these names.
    if (component == u"." || component == u"..") {
        return name_problem{name_issue::dot_component, "path component " + in_quotes(component) + " is not allowed"};
    }
    // Counts UTF-16 units, so a character outside the basic plane uses two.
    if (component.size() > max_component_units) {
        return name_problem{name_issue::component_too_long, "path component of " + std::to_string(component.size()) +
                                                                " UTF-16 units; Windows file systems allow at most " +
                                                                std::to_string(max_component_units)};
    }
    for (std::size_t i = 0; i < component.size(); ++i) {
        char16_t unit = component[i];
        if (unit < 0x20) {
            return name_problem{name_issue::control_character,
                                "control character " + code_point_label(unit) + " in " + in_quotes(component)};
        }
        switch (unit) {
            case u':':
                return name_problem{
                    name_issue::forbidden_character,
                    "':' in " + in_quotes(component) + " (Windows reads it as a drive or a data stream)"};
            // Whichever slash is not name_separator survives the split in check_name and is caught
            // here.
            case u'\\':
            case u'/':
                return name_problem{name_issue::forbidden_character, std::string("'") + static_cast<char>(unit) +
                                                                         "' in " + in_quotes(component) +
                                                                         " (a path separator on Windows)"};
            case u'<':
            case u'>':
            case u'"':
            case u'|':
            case u'?':
            case u'*':
                return name_problem{name_issue::forbidden_character, std::string("'") + static_cast<char>(unit) +
                                                                         "' in " + in_quotes(component) +
                                                                         " is not allowed in Windows file names"};
            default: break;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < component.size() && component[i + 1] >= 0xDC00 && component[i + 1] <= 0xDFFF) {
                // Steps over the low half, so a low surrogate that reaches the test further down
                // has no high one before it.
                ++i;
                continue;
            }
            return name_problem{name_issue::invalid_utf16, "unpaired surrogate in " + in_quotes(component)};
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return name_problem{name_issue::invalid_utf16, "unpaired surrogate in " + in_quotes(component)};
        }
    }
    if (component.back() == u'.' || component.back() == u' ') {
        return name_problem{name_issue::trailing_dot_or_space, in_quotes(component) + " ends in a " +
                                                                   (component.back() == u'.' ? "dot" : "space") +
                                                                   ", which Windows strips from file names"};
    }
    if (detail::is_reserved_device_name(component)) {
        return name_problem{name_issue::reserved_device_name,
                            in_quotes(component) + " is a reserved device name on Windows"};
    }
    return std::nullopt;
}

// Returns the problem of the leftmost bad component.
std::optional<name_problem> check_name(std::u16string_view name) {
    if (name.empty()) return name_problem{name_issue::empty, "empty name"};
    if (name.size() > max_name_units) {
        return name_problem{name_issue::too_long, "name of " + std::to_string(name.size()) +
                                                      " UTF-16 units; the launcher holds at most " +
                                                      std::to_string(max_name_units)};
    }
    // A leading separator would otherwise be reported less clearly, as an empty component.
    if (name.front() == u'\\' || name.front() == u'/') {
        return name_problem{name_issue::absolute, "absolute name"};
    }
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find(name_separator, start);
        // A doubled or trailing separator yields an empty component, which check_component
        // refuses. After a trailing one, start equals name.size(), which substr still accepts.
        auto component = name.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (auto problem = check_component(component)) return problem;
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace morvel::pack
