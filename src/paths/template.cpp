#include "paths/template.h"

#include "common/report.h"
#include "common/text.h"
#include "paths/environment.h"
#include "payload/format.h"

namespace {

char16_t lower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

// Ignores ASCII case, so {pid} and {PID} are the same variable. Both texts must end together, so
// TIME does not match TIME_US.
bool name_is(const char16_t* name, const char16_t* known) {
    while (*name != 0 && lower(*name) == lower(*known)) {
        ++name;
        ++known;
    }
    return *name == 0 && *known == 0;
}

void strip_trailing_separators(char16_t* output) {
    std::size_t length = text_length(output);
    while (length > 0 && text_is_separator(output[length - 1])) --length;
    text_truncate(output, length);
}

// The text of a shared value: inherited from the environment when set, else
// made now and stored first, so later expansions and the child see the same.
void append_shared(char16_t* output, std::size_t capacity, const char* name, const char16_t* fresh) {
    const char16_t* inherited = env_get(name);
    if (inherited != nullptr) {
        text_append(output, capacity, inherited);
        return;
    }
    env_set(name, fresh);
    text_append(output, capacity, fresh);
}

void make_random_text(char16_t (&text)[12]) {
    // The counter's address stirs in where the stack happens to be.
    volatile std::uint64_t counter = platform_performance_counter();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): only the number is used
    auto address = reinterpret_cast<std::uintptr_t>(&counter);
    std::uint64_t q = counter;
    std::uint32_t seed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(address) >> 32) ^ platform_process_id() ^
                         static_cast<std::uint32_t>(q >> 32) ^ static_cast<std::uint32_t>(q) ^
                         static_cast<std::uint32_t>(address);
    // Xorshift maps 0 to 0, so a zero seed would give eight zero bytes and a text of eleven A's.
    random_text_from_seed(seed == 0 ? 1 : seed, text);
}

void append_time(char16_t* output, std::size_t capacity, bool microseconds_only) {
    std::uint64_t now = platform_system_time();
    if (microseconds_only) {
        char16_t fresh[7];
        time_us_text(now, fresh);
        append_shared(output, capacity, MORVEL_ENV_TIME_US, fresh);
    } else {
        // Zeroed because text_append_decimal adds to existing text. A 64-bit number has at most 20
        // digits, so 24 units hold it with its terminator.
        char16_t fresh[24] = {};
        text_append_decimal(fresh, sizeof fresh / sizeof fresh[0], now);
        append_shared(output, capacity, MORVEL_ENV_START, fresh);
    }
}

// A parent's id takes precedence over this process's own, so a child expands {PID} to the same
// text as its parent. Unlike append_shared, this stores nothing.
void append_pid(char16_t* output, std::size_t capacity) {
    const char16_t* parent = env_get(MORVEL_ENV_PARENT);
    if (parent == nullptr) {
        text_append_decimal(output, capacity, platform_process_id());
        return;
    }
    // The value goes into the path as it stands, so anything but digits, such as a backslash, ends
    // the run.
    for (const char16_t* unit = parent; *unit != 0; ++unit) {
        if (*unit < u'0' || *unit > u'9') terminate_run();
    }
    text_append(output, capacity, parent);
}

const char16_t* first_argument() {
    char16_t** arguments = platform_argument_vector();
    if (platform_argument_count() < 1 || arguments == nullptr || arguments[0] == nullptr) terminate_run();
    return arguments[0];
}

// length must be the full length of text, because name_is compares up to the terminator and not up
// to a count.
bool ends_with_exe(const char16_t* text, std::size_t length) {
    if (length < 4) return false;
    return name_is(text + length - 4, u".exe");
}

// Appends the value of one variable (a row of paths/template_syntax.h's
// table). False when the expansion must fail.
bool append_variable(char16_t* output, const char16_t* name, std::size_t capacity, const build_values* values) {
    const template_variable* variable = find_template_variable(name, text_length(name));
    if (variable == nullptr) return false;
    std::size_t start = text_length(output);
    switch (variable->id) {
        case template_variable_id::temp:
            // The system writes straight into the remaining room. A folder that
            // does not fit, or none at all, fails the expansion: the path without
            // it would name another place (the root's).
            if (platform_temp_directory(output + start, capacity - start) == 0) {
                text_truncate(output, start);
                return false;
            }
            strip_trailing_separators(output);
            break;
        case template_variable_id::program: text_append(output, capacity, first_argument()); break;
        case template_variable_id::program_base: {
            text_append(output, capacity, first_argument());
            std::size_t appended = text_length(output + start);
            if (ends_with_exe(output + start, appended)) text_truncate(output, start + appended - 4);
            break;
        }
        case template_variable_id::program_dir: {
            text_append(output, capacity, first_argument());
            std::size_t cut = text_last_separator(output + start, text_length(output + start));
            if (cut != text_not_found) text_truncate(output, start + cut);
            break;
        }
        case template_variable_id::pid: append_pid(output, capacity); break;
        case template_variable_id::home:
            if (!known_folder_append(output, platform_folder::profile, capacity)) return false;
            strip_trailing_separators(output);
            break;
        case template_variable_id::cache_dir:
            if (!known_folder_append(output, platform_folder::local_app_data, capacity)) return false;
            strip_trailing_separators(output);
            break;
        case template_variable_id::company: text_append(output, capacity, values->company); break;
        case template_variable_id::product: text_append(output, capacity, values->product); break;
        case template_variable_id::version: text_append(output, capacity, values->version); break;
        case template_variable_id::payload_id: {
            char16_t id[17];
            for (int i = 0; i < 16; ++i) id[i] = u"0123456789abcdef"[(values->payload_id >> (60 - 4 * i)) & 15];
            id[16] = 0;
            text_append(output, capacity, id);
            break;
        }
        case template_variable_id::random: {
            char16_t fresh[12];
            make_random_text(fresh);
            append_shared(output, capacity, MORVEL_ENV_RANDOM, fresh);
            break;
        }
        case template_variable_id::time_us: append_time(output, capacity, true); break;
        case template_variable_id::time: append_time(output, capacity, false); break;
    }
    return true;
}

}  // namespace

bool known_folder_append(char16_t* output, platform_folder folder, std::size_t capacity) {
    // As long as any path the launcher holds: the system may allow long ones.
    static char16_t path[path_capacity];
    if (!platform_folder_path(folder, path, path_capacity)) return false;
    text_append(output, capacity, path);
    return true;
}

// Six bytes make two groups of three, each giving four characters; the last two bytes give three
// more. With seed 1 the first three low bytes are 0x21, 0x01 and 0xC5, which split into the
// indexes 8, 16, 7 and 5, so the text starts with "IQHF".
void random_text_from_seed(std::uint32_t seed, char16_t (&text)[12]) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::uint8_t bytes[8];
    std::uint32_t s = seed;
    for (auto& byte : bytes) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        byte = static_cast<std::uint8_t>(s);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < 6; i += 3) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text[out++] = static_cast<char16_t>(alphabet[(group >> 18) & 63]);
        text[out++] = static_cast<char16_t>(alphabet[(group >> 12) & 63]);
        text[out++] = static_cast<char16_t>(alphabet[(group >> 6) & 63]);
        text[out++] = static_cast<char16_t>(alphabet[group & 63]);
    }
    // Sixteen bits remain, taken as six, six and four. The last four are shifted up by two, so the
    // final character's index is a multiple of 4.
    text[out++] = static_cast<char16_t>(alphabet[bytes[6] >> 2]);
    text[out++] = static_cast<char16_t>(alphabet[((bytes[6] & 3) << 4) | (bytes[7] >> 4)]);
    text[out++] = static_cast<char16_t>(alphabet[(bytes[7] & 15) << 2]);
    text[out] = 0;
}

// Digits are filled from the right, which keeps leading zeros: 20001230 is 2000123 microseconds,
// the remainder is 123, and the text is "000123".
void time_us_text(std::uint64_t system_time, char16_t (&text)[7]) {
    std::uint64_t microseconds = (system_time / 10) % 1000000;
    for (int i = 5; i >= 0; --i) {
        text[i] = static_cast<char16_t>(u'0' + microseconds % 10);
        microseconds /= 10;
    }
    text[6] = 0;
}

bool expand_target_template(char16_t* output, const char16_t* template_text, std::size_t capacity,
                            const build_values* values) {
    if (capacity == 0) terminate_run();
    output[0] = 0;
    // Names longer than the 1023-unit name buffer can be no variable: they
    // are remembered as too long and fail like any unknown name.
    char16_t name[payload_name_capacity];
    std::size_t name_length = 0;
    bool in_name = false;
    bool name_too_long = false;
    std::size_t length = 0;
    for (const char16_t* unit = template_text; *unit != 0; ++unit) {
        if (*unit == u'{') {
            in_name = true;
            name_length = 0;
            name_too_long = false;
        } else if (*unit == u'}' && in_name) {
            in_name = false;
            name[name_length] = 0;
            if (name_too_long || !append_variable(output, name, capacity, values)) return false;
            length = text_length(output);
        } else if (in_name) {
            if (name_length + 1 < payload_name_capacity) {
                name[name_length++] = *unit;
            } else {
                name_too_long = true;
            }
        } else {
            // A '}' outside a name is plain text, like any other unit.
            if (length + 1 >= capacity) return false;
            output[length++] = *unit;
            output[length] = 0;
        }
    }
    // One form for every path the launcher makes: '/' and '\\' alike, as the
    // core's '\\' from here on.
    for (char16_t* unit = output; *unit != 0; ++unit) {
        if (*unit == u'/') *unit = u'\\';
    }
    return true;
}

namespace {

// The shape a variable stands for in a pattern: a per-run variable's in the
// pattern of run directories; unit (its value) for every other one.
name_token_kind per_run_shape(const char16_t* name) {
    const template_variable* variable = find_template_variable(name, text_length(name));
    if (variable == nullptr || variable->kind != template_variable_kind::per_run) return name_token_kind::unit;
    return variable->shape;
}

// A cached build's directories differ in what the build or its payload fixes.
name_token_kind cached_shape(const char16_t* name) {
    const template_variable* variable = find_template_variable(name, text_length(name));
    if (variable == nullptr) return name_token_kind::unit;
    bool fixed_by_build = variable->kind == template_variable_kind::build_value ||
                          variable->kind == template_variable_kind::payload_id;
    return fixed_by_build ? variable->shape : name_token_kind::unit;
}

bool is_digit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

bool is_hex(char16_t unit) { return is_digit(unit) || (unit >= u'a' && unit <= u'f'); }

bool is_random_unit(char16_t unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || is_digit(unit) || unit == u'-' ||
           unit == u'_';
}

// Backtracking over the digit runs; steps bounds what a pathological
// template could cost.
bool match_from(const name_token* pattern, std::size_t count, const char16_t* name, std::size_t length,
                unsigned* steps) {
    // The counter is shared by all branches, so once it passes the limit every pending attempt
    // fails too, and the name counts as not matching.
    if (++*steps > 100000) return false;
    // The pattern must use up the whole name: ".run12x" does not match ".run{PID}".
    if (count == 0) return length == 0;
    switch (pattern->kind) {
        case name_token_kind::unit:
            return length > 0 && *name == pattern->unit &&
                   match_from(pattern + 1, count - 1, name + 1, length - 1, steps);
        case name_token_kind::six_digits:
        case name_token_kind::random_text:
        case name_token_kind::hex16: {
            auto kind = pattern->kind;
            std::size_t width = kind == name_token_kind::six_digits ? 6 : kind == name_token_kind::hex16 ? 16 : 11;
            if (length < width) return false;
            for (std::size_t i = 0; i < width; ++i) {
                bool fits = kind == name_token_kind::six_digits ? is_digit(name[i])
                            : kind == name_token_kind::hex16    ? is_hex(name[i])
                                                                : is_random_unit(name[i]);
                if (!fits) return false;
            }
            return match_from(pattern + 1, count - 1, name + width, length - width, steps);
        }
        case name_token_kind::digits:
        case name_token_kind::version: {
            // A version: four numbers of up to five digits, with dots.
            bool dots = pattern->kind == name_token_kind::version;
            std::size_t run = 0;
            if (length == 0 || !is_digit(name[0])) return false;
            // The limits are the longest texts expected: 20 digits for a 64-bit number, 23 units
            // for four five-digit numbers with three dots.
            while (run < length && run < (dots ? 23 : 20) && (is_digit(name[run]) || (dots && name[run] == u'.'))) {
                ++run;
            }
            // The longest run is tried first, then shorter ones, since a digit may belong to what
            // follows. For "{PID}5" and "125", taking 3 leaves nothing for the 5, while taking 2
            // matches.
            for (std::size_t taken = run; taken >= 1; --taken) {
                if (match_from(pattern + 1, count - 1, name + taken, length - taken, steps)) return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace

namespace {

std::size_t component_pattern(const char16_t* template_text, name_token* pattern, std::size_t capacity,
                              name_token_kind (*shape_of)(const char16_t*), const build_values* values) {
    const char16_t* last = template_text;
    bool in_name = false;
    for (const char16_t* unit = template_text; *unit != 0; ++unit) {
        if (*unit == u'{') in_name = true;
        if (*unit == u'}') in_name = false;
        if (text_is_separator(*unit) && !in_name) last = unit + 1;
    }
    std::size_t count = 0;
    bool wildcard = false;
    auto put = [&](name_token_kind kind, char16_t unit) {
        if (count >= capacity) return false;
        pattern[count++] = name_token{kind, unit};
        return true;
    };
    static char16_t name[payload_name_capacity];
    static char16_t expanded[path_capacity];
    for (const char16_t* unit = last; *unit != 0; ++unit) {
        if (*unit != u'{') {
            if (!put(name_token_kind::unit, *unit)) return 0;
            continue;
        }
        const char16_t* close = unit + 1;
        while (*close != 0 && *close != u'}') ++close;
        if (*close == 0 || static_cast<std::size_t>(close - unit) + 1 > payload_name_capacity) return 0;
        std::size_t name_length = static_cast<std::size_t>(close - unit) + 1;  // with the braces
        for (std::size_t i = 0; i < name_length; ++i) name[i] = unit[i];
        name[name_length] = 0;
        name[name_length - 1] = 0;
        name_token_kind shape = shape_of(name + 1);
        if (shape != name_token_kind::unit) {
            wildcard = true;
            if (!put(shape, 0)) return 0;
        } else {
            // Any other variable stands for its value, which must stay
            // within the component.
            name[name_length - 1] = u'}';
            if (!expand_target_template(expanded, name, path_capacity, values)) return 0;
            for (const char16_t* e = expanded; *e != 0; ++e) {
                if (text_is_separator(*e) || !put(name_token_kind::unit, *e)) return 0;
            }
        }
        unit = close;
    }
    return wildcard ? count : 0;
}

}  // namespace

std::size_t last_component_pattern(const char16_t* template_text, name_token* pattern, std::size_t capacity,
                                   const build_values* values) {
    return component_pattern(template_text, pattern, capacity, per_run_shape, values);
}

std::size_t cached_component_pattern(const char16_t* template_text, name_token* pattern, std::size_t capacity,
                                     const build_values* values) {
    return component_pattern(template_text, pattern, capacity, cached_shape, values);
}

// name needs no terminator, as length alone bounds the reads. Each call starts with a fresh step
// count.
bool name_matches(const name_token* pattern, std::size_t count, const char16_t* name, std::size_t length) {
    unsigned steps = 0;
    return match_from(pattern, count, name, length, &steps);
}
