// Path templates: text with variables in braces, such as
// "{CACHE_DIR}\Lumen\.run{PID}", filled in at run time. Values that could
// differ between parent and child (process id, time, random text) go through
// the environment, so both arrive at the same path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths/build_values.h"
#include "paths/template_syntax.h"
#include "platform/platform.h"

// Expands template_text into output (capacity units, terminator included);
// {COMPANY}, {PRODUCT}, {VERSION} and {PAYLOAD_ID} come from values. False
// when a name is not a known variable, a folder lookup fails, or a literal
// unit finds no room; the caller reports it. A variable's value that does not
// fit ends the run at once.
bool expand_target_template(char16_t* output, const char16_t* template_text, std::size_t capacity,
                            const build_values* values);

// Appends the folder's current path to output. False when the lookup fails.
bool known_folder_append(char16_t* output, platform_folder folder, std::size_t capacity);

// The eleven characters of a random text (and its terminator) for a seed, as
// RANDOM produces them: eight xorshift32 steps, the low byte of each, in
// unpadded base64url.
void random_text_from_seed(std::uint32_t seed, char16_t (&text)[12]);

// TIME_US for a system time (100 ns since 1601): the microseconds of its
// second, always six digits.
void time_us_text(std::uint64_t system_time, char16_t (&text)[7]);

// A name pattern made from a template's last component: every per-run
// variable ({PID}, {TIME}: digits; {TIME_US}: six digits; {RANDOM}: the
// eleven units of its alphabet; the shapes of the table in
// paths/template_syntax.h) stands for any value of its shape, every other
// variable for its value (the build's from values).
struct name_token {
    name_token_kind kind;
    char16_t unit;  // for unit
};

// Writes the pattern of the template's last component and returns its
// length; 0 when that component names no per-run variable, or when the
// pattern cannot be made (a value with a backslash, an unknown variable).
std::size_t last_component_pattern(const char16_t* template_text, name_token* pattern, std::size_t capacity,
                                   const build_values* values);

// The same for a cached build's directories: the variables fixed by the
// build or the payload that have a shape stand for any value of it
// ({VERSION}: digits and dots, {PAYLOAD_ID}: 16 hex digits); 0 when the
// component names none.
std::size_t cached_component_pattern(const char16_t* template_text, name_token* pattern, std::size_t capacity,
                                     const build_values* values);

// Whether the first length units of name are a value of the pattern.
bool name_matches(const name_token* pattern, std::size_t count, const char16_t* name, std::size_t length);
