// The unpack template, checked when it is built in by the code the launcher
// is built from (src/paths/template_syntax.cpp): what the launcher could
// only refuse at its start, or worse, take for a different place, is
// refused here with the value at fault and why.
#include "exe.h"

#include "paths/template_syntax.h"

#include <algorithm>

namespace morvel::pack {
namespace {

// Lists just the variables that stand for a folder, as only those can make the start of a template
// absolute.
std::string folder_names() {
    std::string names;
    for (std::size_t i = 0; i < template_variable_count; ++i) {
        if (template_variables[i].kind != template_variable_kind::folder) continue;
        if (!names.empty()) names += ", ";
        names += "{" + display_utf8(template_variables[i].name) + "}";
    }
    return names;
}

std::string all_names() {
    std::string names;
    for (std::size_t i = 0; i < template_variable_count; ++i) {
        if (!names.empty()) names += " ";
        names += "{" + display_utf8(template_variables[i].name) + "}";
    }
    return names;
}

std::string shown_unit(char16_t unit) {
    // Control characters are shown by number, a line feed as U+000A, since printed raw they would
    // break up the message.
    if (unit < 0x20) {
        char text[16];
        std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(unit));
        return text;
    }
    return "'" + display_utf8(std::u16string(1, unit)) + "'";
}

}  // namespace

// Turns each slash into a backslash, so that both spellings of a template yield the same text:
// "{TEMP}/app" becomes "{TEMP}\app".
std::string normalized_template(std::string_view unpack_template) {
    std::string text(unpack_template);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Returns quietly when check_template accepts the template with its three values; otherwise turns
// the one problem it reports into a bad_option error that quotes the text at fault.
void check_unpack_template(const exe_build_values& values) {
    auto wide = [](const std::string& text) { return utf8_to_utf16(text).value_or(std::u16string()); };
    std::u16string text = wide(values.unpack_template);
    std::u16string company = wide(values.company), product = wide(values.product), version = wide(values.version);
    template_problem problem{};
    if (check_template(text.c_str(), {company.c_str(), product.c_str(), version.c_str()}, &problem)) return;

    std::string shown = "template \"" + values.unpack_template + "\"";
    // Offset and length count UTF-16 units, so the part is cut from the converted text. In the
    // UTF-8 original, an "é" before it would already shift the position by one byte.
    std::string part = display_utf8(std::u16string_view{text}.substr(problem.offset, problem.length));
    // Counted from one for the reader: offset 6 is shown as unit 7.
    std::string where = " (unit " + std::to_string(problem.offset + 1) + ")";
    // The value picked here and below matters only to the three value faults, where the template
    // itself is well formed and what is filled in breaks it. The other cases never use these
    // strings.
    const char* value_name = problem.value == template_value::company   ? "company"
                             : problem.value == template_value::product ? "product"
                                                                        : "version";
    const std::string& value = problem.value == template_value::company   ? values.company
                               : problem.value == template_value::product ? values.product
                                                                          : values.version;
    std::string used = std::string("the ") + value_name + " \"" + value + "\", which the " + shown + " uses as " + part;
    std::string why;
    // There is no default: a fault added without a case of its own would still be thrown below,
    // but with an empty explanation.
    switch (problem.fault) {
        case template_fault::none: return;
        case template_fault::unknown_variable:
            why = shown + ": " + part + where + " is no template variable; the variables are " + all_names();
            break;
        // A launcher that drops the rest would turn "{TEMP}\app{" into the plain folder
        // "{TEMP}\app", the same one for each run, so this is refused rather than passed over.
        case template_fault::unclosed_brace:
            why = shown + ": the '{'" + where +
                  " is never closed; the launcher would drop everything from it on, and every run would share "
                  "what is left";
            break;
        case template_fault::stray_open_brace:
            why = shown + ": the '{'" + where + " opens a name inside another name";
            break;
        case template_fault::stray_close_brace: why = shown + ": the '}'" + where + " closes no name"; break;
        // The two alternatives offered are a folder variable in front or a literal drive or root.
        // A relative path would be resolved against the current directory, which changes with the
        // way the program is started.
        case template_fault::not_absolute:
            why = shown + " is not absolute: it must begin with a folder variable (" + folder_names() +
                  ") or a drive or root, or the unpack would land wherever the program is started from";
            break;
        case template_fault::dot_dot: why = shown + ": a '..' component" + where + " leaves the folder it names"; break;
        case template_fault::forbidden_character:
            why = shown + ": " + shown_unit(problem.unit) + where + " is a character Windows forbids in names";
            break;
        case template_fault::reserved_name:
            why = shown + ": '" + part + "'" + where + " is a name Windows reserves for a device";
            break;
        // Separators are fine in the template but not in a value: a company "A/B" would produce a
        // folder A with B inside instead of one component.
        case template_fault::value_separator:
            why = used + ", holds a path separator (" + shown_unit(problem.unit) +
                  "), which would make folders of its parts; leave it out of the template or choose the value "
                  "without one";
            break;
        case template_fault::value_forbidden_character:
            why = used + ", holds " + shown_unit(problem.unit) + ", a character Windows forbids in names";
            break;
        // The template gives no hint of this by itself; the component becomes a device name such
        // as NUL only once the value is filled in.
        case template_fault::value_reserved_name:
            why = used + ", makes the component '" +
                  display_utf8(std::u16string_view{text}.substr(problem.offset, problem.length)) +
                  "', a name Windows reserves for a device";
            break;
        case template_fault::bare_folder:
            // A length of zero marks a template that ends in a separator, where there is no
            // component to quote. Otherwise the part is the last component, which names an
            // existing folder rather than a new one below it. Either way the launcher's cleanup
            // would hit a folder it does not own.
            why = shown +
                  (problem.length == 0 ? " ends in a separator" : ": its last component is " + part + " alone") +
                  ", so the run directory would be a folder the launcher did not make, which it removes at the end";
            break;
    }
    throw pack_error(pack_error_kind::bad_option, "", why);
}

}  // namespace morvel::pack
