// Naming the library that keeps a module from loading. The loader only says
// that "the specified module could not be found"; the module's own import
// table, read from the file, says which one it is.
#pragma once

#include <cstddef>

// Writes "Missing library 'NAME'." (or "Missing library 'NAME', needed by
// 'FILE'." when a library of the application lacks it) for the first import
// of the module at module_path, or of the libraries beside it that it pulls
// in, that the loader would not find: in the module's directory, in
// extra_directory (may be null) or in the system directory. Returns the
// length written; 0 when every import is there or the files cannot be read.
std::size_t win32_describe_missing_import(const char16_t* module_path, const char16_t* extra_directory, char* out,
                                          std::size_t capacity);
