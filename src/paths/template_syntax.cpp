#include "paths/template_syntax.h"

namespace {
using id = template_variable_id;
using kind = template_variable_kind;
using shape = name_token_kind;
}  // namespace

// To add a variable: a row here, and its value in append_variable
// (paths/template.cpp) and in the packer's where_unpacks (tools/pack/where.cpp).
const template_variable template_variables[] = {
    {u"TEMP", id::temp, kind::folder, shape::unit},
    {u"HOME", id::home, kind::folder, shape::unit},
    {u"CACHE_DIR", id::cache_dir, kind::folder, shape::unit},
    {u"PROGRAM_DIR", id::program_dir, kind::folder, shape::unit},
    {u"PROGRAM", id::program, kind::program, shape::unit},
    {u"PROGRAM_BASE", id::program_base, kind::program, shape::unit},
    {u"PID", id::pid, kind::per_run, shape::digits},
    {u"RANDOM", id::random, kind::per_run, shape::random_text},
    {u"TIME", id::time, kind::per_run, shape::digits},
    {u"TIME_US", id::time_us, kind::per_run, shape::six_digits},
    {u"COMPANY", id::company, kind::build_value, shape::unit},
    {u"PRODUCT", id::product, kind::build_value, shape::unit},
    {u"VERSION", id::version, kind::build_value, shape::version},
    {u"FILE_VERSION", id::version, kind::build_value, shape::version},
    {u"PRODUCT_VERSION", id::version, kind::build_value, shape::version},
    {u"PAYLOAD_ID", id::payload_id, kind::payload_id, shape::hex16},
};
const std::size_t template_variable_count = sizeof template_variables / sizeof template_variables[0];

namespace {

char16_t upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; }

bool is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

// Forbidden in Windows names besides the separators: < > : " | ? * and the
// control characters.
bool is_forbidden(char16_t unit) {
    return unit < 0x20 || unit == u'<' || unit == u'>' || unit == u':' || unit == u'"' || unit == u'|' ||
           unit == u'?' || unit == u'*';
}

bool is_letter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }

bool same_upper(const char16_t* text, std::size_t length, const char16_t* known) {
    std::size_t i = 0;
    for (; i < length; ++i) {
        if (known[i] == 0 || upper(text[i]) != known[i]) return false;
    }
    return known[i] == 0;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension, in any
// case and with trailing dots or spaces, which Windows strips.
bool is_reserved_device(const char16_t* text, std::size_t length) {
    while (length > 0 && (text[length - 1] == u'.' || text[length - 1] == u' ')) --length;
    std::size_t stem = 0;
    while (stem < length && text[stem] != u'.') ++stem;
    while (stem > 0 && text[stem - 1] == u' ') --stem;
    if (stem == 3) {
        static const char16_t* const names[] = {u"CON", u"PRN", u"AUX", u"NUL"};
        for (const char16_t* name : names) {
            if (same_upper(text, 3, name)) return true;
        }
        return false;
    }
    if (stem == 4 && (same_upper(text, 3, u"COM") || same_upper(text, 3, u"LPT"))) {
        return text[3] >= u'1' && text[3] <= u'9';
    }
    return false;
}

std::size_t length_of(const char16_t* text) {
    std::size_t length = 0;
    while (text != nullptr && text[length] != 0) ++length;
    return length;
}

bool fail(template_problem* problem, template_fault fault, std::size_t offset, std::size_t length,
          template_value value = template_value::none, char16_t unit = 0) {
    *problem = template_problem{fault, offset, length, value, unit};
    return false;
}

// One component's text as far as the build knows it: literal units and build
// values, with run-time values marked as unknown.
struct component_state {
    std::size_t start = 0;     // offset in the template
    char16_t known[256] = {};  // enough for a device name, whatever follows is cut
    std::size_t known_length = 0;
    bool whole = true;  // no run-time value in it, nothing cut
    std::size_t variables = 0;
    const template_variable* only = nullptr;      // the first variable; the one thing in it without literal text
    template_value value = template_value::none;  // the last build value in it
    bool literal = false;                         // holds literal text
};

void add_known(component_state& component, const char16_t* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (component.known_length + 1 >= sizeof component.known / sizeof component.known[0]) {
            component.whole = false;
            return;
        }
        component.known[component.known_length++] = text[i];
    }
}

template_value value_of(const template_variable* variable) {
    if (variable->id == template_variable_id::company) return template_value::company;
    if (variable->id == template_variable_id::product) return template_value::product;
    return template_value::version;
}

const char16_t* text_of(const template_values& values, template_value which) {
    switch (which) {
        case template_value::company: return values.company;
        case template_value::product: return values.product;
        case template_value::version: return values.version;
        case template_value::none: break;
    }
    return nullptr;
}

}  // namespace

const template_variable* find_template_variable(const char16_t* name, std::size_t length) {
    for (std::size_t i = 0; i < template_variable_count; ++i) {
        if (same_upper(name, length, template_variables[i].name)) return &template_variables[i];
    }
    return nullptr;
}

bool check_template(const char16_t* text, const template_values& values, template_problem* problem) {
    std::size_t length = length_of(text);
    // Braces first: every later rule reads the names they enclose.
    std::size_t open = 0;
    bool in_name = false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == u'{') {
            if (in_name) return fail(problem, template_fault::stray_open_brace, i, 1);
            in_name = true;
            open = i;
        } else if (text[i] == u'}') {
            if (!in_name) return fail(problem, template_fault::stray_close_brace, i, 1);
            in_name = false;
            if (find_template_variable(text + open + 1, i - open - 1) == nullptr) {
                return fail(problem, template_fault::unknown_variable, open, i - open + 1);
            }
        }
    }
    if (in_name) return fail(problem, template_fault::unclosed_brace, open, length - open);

    // Where it begins: a folder variable, a drive ("C:\") or a root ("\",
    // "\\server\share"); anything else follows the current directory.
    std::size_t at = 0;
    bool absolute = false;
    if (length > 0 && text[0] == u'{') {
        std::size_t close = 1;
        while (text[close] != u'}') ++close;
        const template_variable* first = find_template_variable(text + 1, close - 1);
        absolute = first->kind == template_variable_kind::folder;
    } else if (length >= 3 && is_letter(text[0]) && text[1] == u':' && is_separator(text[2])) {
        absolute = true;
        at = 3;
    } else if (length > 0 && is_separator(text[0])) {
        absolute = true;
        at = 1;
        if (length > 1 && is_separator(text[1])) at = 2;
    }
    if (!absolute) return fail(problem, template_fault::not_absolute, 0, length);

    component_state component;
    component.start = at;
    for (std::size_t i = at;; ++i) {
        bool end = i == length;
        if (end || is_separator(text[i])) {
            std::size_t span = i - component.start;
            if (component.known_length == 2 && component.whole && component.variables == 0 &&
                component.known[0] == u'.' && component.known[1] == u'.') {
                return fail(problem, template_fault::dot_dot, component.start, span);
            }
            if (component.whole && component.known_length > 0 &&
                is_reserved_device(component.known, component.known_length)) {
                bool from_value = component.value != template_value::none;
                return fail(problem, from_value ? template_fault::value_reserved_name : template_fault::reserved_name,
                            component.start, span, component.value);
            }
            if (end) {
                bool bare = component.variables == 1 && !component.literal && component.only != nullptr &&
                            component.only->kind == template_variable_kind::folder;
                if (bare || span == 0) return fail(problem, template_fault::bare_folder, component.start, span);
                return true;
            }
            component = component_state{};
            component.start = i + 1;
            continue;
        }
        if (text[i] == u'{') {
            std::size_t close = i + 1;
            while (text[close] != u'}') ++close;
            const template_variable* variable = find_template_variable(text + i + 1, close - i - 1);
            ++component.variables;
            component.only = component.variables == 1 ? variable : nullptr;
            if (variable->kind == template_variable_kind::build_value) {
                template_value which = value_of(variable);
                component.value = which;
                const char16_t* value = text_of(values, which);
                std::size_t value_length = length_of(value);
                for (std::size_t v = 0; v < value_length; ++v) {
                    if (is_separator(value[v])) {
                        return fail(problem, template_fault::value_separator, i, close - i + 1, which, value[v]);
                    }
                    if (is_forbidden(value[v])) {
                        return fail(problem, template_fault::value_forbidden_character, i, close - i + 1, which,
                                    value[v]);
                    }
                }
                add_known(component, value, value_length);
            } else {
                component.whole = false;
            }
            i = close;
            continue;
        }
        if (is_forbidden(text[i]))
            return fail(problem, template_fault::forbidden_character, i, 1, template_value::none, text[i]);
        component.literal = true;
        add_known(component, text + i, 1);
    }
}
