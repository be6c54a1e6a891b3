// The POSIX layer's side of the seam: the core's UTF-16 Windows-form text is
// UTF-8 with '/' separators here. File names that are not valid UTF-8, or
// that hold a backslash, do not survive the round trip.
#pragma once

#include <cstddef>
#include <string>

// UTF-16 to UTF-8, '\' turned into '/' when as_path.
std::string posix_from_utf16(const char16_t* text, bool as_path);

// UTF-8 to UTF-16 into out (capacity units, terminator included), '/' turned
// into '\' when as_path; invalid bytes become U+FFFD. Returns the length in
// units; when it does not fit, returns the length needed and writes nothing.
std::size_t posix_to_utf16(const char* text, bool as_path, char16_t* out, std::size_t capacity);

// The same into a heap string that lives until the process ends.
char16_t* posix_to_utf16_copy(const char* text);

// Arguments as the entry received them.
void posix_set_arguments(int count, char** arguments);
