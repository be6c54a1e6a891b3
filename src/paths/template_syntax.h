// The template language's variables, in one table, and the check a packer
// runs on a template before it is built in. Pure functions over text: no
// platform call, no state, so the packer compiles this file too and says at
// build time what a launcher would only find at its start.
#pragma once

#include <cstddef>

enum class template_variable_kind : unsigned char {
    folder,       // a folder of the system or of the program: a template may begin with one
    program,      // the program as it was started
    per_run,      // differs from run to run (a cached build refuses it)
    build_value,  // fixed by the build: the company, the product, the version
    payload_id,   // fixed by the payload
};

// What a variable expands to: the expansion (paths/template.cpp) and the
// packer's `where` switch on it. Variables with the same value share one.
enum class template_variable_id : unsigned char {
    temp,
    home,
    cache_dir,
    program_dir,
    program,
    program_base,
    pid,
    random,
    time,
    time_us,
    company,
    product,
    version,
    payload_id,
};

// A token of a name pattern, which a sweep matches directory names against
// (paths/template.h): a unit as it is, or any value of one shape.
enum class name_token_kind : unsigned char {
    unit,
    digits,       // one or more decimal digits
    six_digits,   // exactly six decimal digits
    random_text,  // eleven units of base64url (A-Z, a-z, 0-9, '-', '_')
    version,      // digits and dots (four numbers of up to five digits)
    hex16,        // sixteen lower-case hex digits
};

struct template_variable {
    const char16_t* name;  // upper case; templates may spell it in any case
    template_variable_id id;
    template_variable_kind kind;
    // The shape of its values, for a sweep's name pattern: a per-run
    // variable's in the patterns of stale run directories, a build's or a
    // payload's in those of other builds' cached unpacks. unit: no shape of
    // its own, the pattern holds the value itself.
    name_token_kind shape;
};

// Every variable a template may name, in the order the documentation lists
// them: the one table that the expansion, the sweeps' patterns and the
// packer's checks read.
extern const template_variable template_variables[];
extern const std::size_t template_variable_count;

// The variable whose name the length units at name spell (any case), or null.
const template_variable* find_template_variable(const char16_t* name, std::size_t length);

// What check_template finds wrong, first fault first.
enum class template_fault : unsigned char {
    none,
    unknown_variable,     // a name in braces that is no variable (an empty one too)
    unclosed_brace,       // a '{' never closed: the expansion would drop the rest
    stray_open_brace,     // a '{' inside a name
    stray_close_brace,    // a '}' that closes no name
    not_absolute,         // begins with neither a folder variable nor a drive or root
    dot_dot,              // a ".." component
    forbidden_character,  // a character Windows forbids in names, in the template's own text
    reserved_name,        // a component that is a device name Windows reserves (CON, nul.txt, ...)
    value_separator,      // a build value used in the path holds '\' or '/'
    value_forbidden_character,
    value_reserved_name,
    bare_folder,  // the last component is a folder variable alone (or nothing): the directory would be that folder
};

// Which build value a value_* fault is about.
enum class template_value : unsigned char { none, company, product, version };

struct template_values {
    const char16_t* company;
    const char16_t* product;
    const char16_t* version;
};

struct template_problem {
    template_fault fault;
    std::size_t offset;  // in the template, in units
    std::size_t length;  // of the name (braces included), brace or component at fault
    template_value value;
    char16_t unit;  // the forbidden character, for the *_forbidden_character faults
};

// Checks a template as a packer should before building it in: its braces,
// its names, that it names an absolute place that is not a folder of the
// system itself, and that the build values it uses fit into one path
// component each. '\' and '/' both separate. True when it is sound; else
// false with the first fault in problem.
bool check_template(const char16_t* text, const template_values& values, template_problem* problem);
