// Which names a Windows unpack can hold safely. The launcher writes every name
// as stored into <unpack dir>\<name> without looking at it, so everything that
// could escape the unpack directory, collide with a device, or be silently
// altered by Win32 path normalisation is refused here.
#include "internal.h"

#include <array>
#include <cstdio>

namespace morvel::pack {
namespace {

std::string in_quotes(std::u16string_view component) { return "'" + display_utf8(component) + "'"; }

std::string code_point_label(char16_t unit) {
    char text[8];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(unit));
    return text;
}

char16_t ascii_upper(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool equals_ascii_upper(std::u16string_view text, std::u16string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i]) return false;
    }
    return true;
}

bool is_device_digit(char16_t unit) {
    // Windows documents the superscript digits 1-3 as reserved too ("COM\u00B9").
    return (unit >= u'0' && unit <= u'9') || unit == u'\u00B9' || unit == u'\u00B2' ||
           unit == u'\u00B3';
}

} // namespace

namespace detail {

bool is_reserved_device_name(std::u16string_view component) {
    // The device is what precedes the first dot ("NUL.tar.gz" opens NUL), and
    // Win32 drops spaces before that dot too ("NUL .txt").
    std::u16string_view base = component.substr(0, component.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);

    static constexpr std::array<std::u16string_view, 6> kPlain = {u"CON", u"PRN", u"AUX",
                                                                   u"NUL", u"CONIN$", u"CONOUT$"};
    for (auto device : kPlain) {
        if (equals_ascii_upper(base, device)) return true;
    }
    if (base.size() == 4 && is_device_digit(base[3])) {
        auto prefix = base.substr(0, 3);
        return equals_ascii_upper(prefix, u"COM") || equals_ascii_upper(prefix, u"LPT");
    }
    return false;
}

} // namespace detail

std::optional<NameProblem> check_component(std::u16string_view component) {
    if (component.empty()) return NameProblem{NameIssue::empty_component, "empty path component"};
    if (component == u"." || component == u"..") {
        return NameProblem{NameIssue::dot_component,
                           "path component " + in_quotes(component) + " is not allowed"};
    }
    if (component.size() > kMaxComponentUnits) {
        return NameProblem{NameIssue::component_too_long,
                           "path component of " + std::to_string(component.size()) +
                               " UTF-16 units; Windows file systems allow at most " +
                               std::to_string(kMaxComponentUnits)};
    }
    for (std::size_t i = 0; i < component.size(); ++i) {
        char16_t unit = component[i];
        if (unit < 0x20) {
            return NameProblem{NameIssue::control_character,
                               "control character " + code_point_label(unit) + " in " +
                                   in_quotes(component)};
        }
        switch (unit) {
        case u':':
            return NameProblem{NameIssue::forbidden_character,
                               "':' in " + in_quotes(component) +
                                   " (Windows reads it as a drive or a data stream)"};
        case u'\\':
        case u'/':
            return NameProblem{NameIssue::forbidden_character,
                               std::string("'") + static_cast<char>(unit) + "' in " + in_quotes(component) +
                                   " (a path separator on Windows)"};
        case u'<':
        case u'>':
        case u'"':
        case u'|':
        case u'?':
        case u'*':
            return NameProblem{NameIssue::forbidden_character,
                               std::string("'") + static_cast<char>(unit) + "' in " + in_quotes(component) +
                                   " is not allowed in Windows file names"};
        default:
            break;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < component.size() && component[i + 1] >= 0xDC00 && component[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return NameProblem{NameIssue::invalid_utf16, "unpaired surrogate in " + in_quotes(component)};
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return NameProblem{NameIssue::invalid_utf16, "unpaired surrogate in " + in_quotes(component)};
        }
    }
    if (component.back() == u'.' || component.back() == u' ') {
        return NameProblem{NameIssue::trailing_dot_or_space,
                           in_quotes(component) + " ends in a " +
                               (component.back() == u'.' ? "dot" : "space") +
                               ", which Windows strips from file names"};
    }
    if (detail::is_reserved_device_name(component)) {
        return NameProblem{NameIssue::reserved_device_name,
                           in_quotes(component) + " is a reserved device name on Windows"};
    }
    return std::nullopt;
}

std::optional<NameProblem> check_name(std::u16string_view name) {
    if (name.empty()) return NameProblem{NameIssue::empty, "empty name"};
    if (name.size() > kMaxNameUnits) {
        return NameProblem{NameIssue::too_long, "name of " + std::to_string(name.size()) +
                                                    " UTF-16 units; the launcher holds at most " +
                                                    std::to_string(kMaxNameUnits)};
    }
    if (name.front() == u'\\' || name.front() == u'/') {
        return NameProblem{NameIssue::absolute, "absolute name"};
    }
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find(kSeparator, start);
        auto component = name.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos
                                                                             : end - start);
        if (auto problem = check_component(component)) return problem;
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace morvel::pack
