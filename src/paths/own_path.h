// The launcher's own executable path, plain (as the system reports it) and
// resolved (links followed, directory part in short form), so that two paths
// naming the same executable compare equal as text.
#pragma once

#include <cstddef>

const char16_t* resolve_own_path(bool resolved);

// Rewrites path in place to the final path of the file it names, with the
// "\\?\" and "\\?\UNC\" forms turned into plain drive and network paths.
void final_path_form(char16_t* path, std::size_t capacity);

// The text half of final_path_form: "\\?\C:\x" becomes "C:\x" and
// "\\?\UNC\server\share" becomes "\\server\share"; anything else stays.
void plain_path_form(char16_t* path);

// Rewrites the directory part of path in place to its short form; the file
// name is kept long.
void short_directory_form(char16_t* path, std::size_t capacity);

// The two rewrites of a path for comparison, in their order.
void comparable_path_form(char16_t* path, std::size_t capacity);
