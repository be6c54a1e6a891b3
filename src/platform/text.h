// Bounded UTF-16 text. Every fixed-capacity buffer of the launcher is written
// through these helpers only: each write is checked against the capacity
// (units, terminator included) and an overflow ends the run at once, so no
// copy or append ever truncates silently. They sit beneath the platform seam,
// portable code like spread.cpp, because the platform layers write through
// them too and include nothing above themselves.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacities, in UTF-16 units including the terminating zero.
inline constexpr std::size_t path_capacity = 4096;           // unpack directory, full paths, main module path
inline constexpr std::size_t own_path_capacity = 4097;       // the launcher's own path caches
inline constexpr std::size_t command_line_capacity = 32768;  // the child's command line
inline constexpr std::size_t env_value_capacity = 32768;     // one environment value
inline constexpr std::size_t env_name_capacity = 40;         // an ASCII name of at most 39 characters
inline constexpr std::size_t folder_path_capacity = 260;     // a shell folder's path
// (An archive record's name, and any name the launcher holds: payload_name_capacity
// in payload/format.h, the format's number.)

std::size_t text_length(const char16_t* text);
bool text_equal(const char16_t* a, const char16_t* b);

// dst = src.
void text_copy(char16_t* dst, std::size_t capacity, const char16_t* src);
// dst += src.
void text_append(char16_t* dst, std::size_t capacity, const char16_t* src);
// dst += the first count units of src.
void text_append_units(char16_t* dst, std::size_t capacity, const char16_t* src, std::size_t count);
// dst += unit.
void text_append_unit(char16_t* dst, std::size_t capacity, char16_t unit);
// dst[*length] = unit, for appends in a loop that keeps the length itself
// (no scan for the end); *length grows by one.
void text_put_unit(char16_t* dst, std::size_t capacity, std::size_t* length, char16_t unit);
// dst += the decimal digits of value.
void text_append_decimal(char16_t* dst, std::size_t capacity, std::uint64_t value);
// Where the last separator ('\' or '/': the launcher takes both alike, on
// both systems) in the first length units of text stands, or text_not_found
// when there is none. Every split of a path goes through here.
inline constexpr std::size_t text_not_found = static_cast<std::size_t>(-1);
std::size_t text_last_separator(const char16_t* text, std::size_t length);
inline constexpr bool text_is_separator(char16_t unit) { return unit == u'\\' || unit == u'/'; }
// A heap copy of text that lives until the process ends (the launcher never
// frees its environment copies or directory-memo entries).
const char16_t* text_heap_copy(const char16_t* text);
// Cuts dst to length units (length must not exceed its current length).
void text_truncate(char16_t* dst, std::size_t length);

// Converts UTF-16 to UTF-8 for messages; unpaired surrogates become U+FFFD.
// Writes at most capacity bytes and returns how many units of src it consumed
// in *consumed, so long text converts in pieces. Returns bytes written.
std::size_t text_to_utf8(const char16_t* src, std::size_t src_length, char* out, std::size_t capacity,
                         std::size_t* consumed);
