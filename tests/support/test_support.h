// Helpers shared by the launcher's unit tests, on both targets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_build_values.h"
#include "support/test_files.h"

std::u16string to_u16(const std::string& utf8);
std::string to_utf8(const std::u16string& text);

// A path as the launcher's core holds it: Windows form, backslash separators.
std::u16string core_path(const std::filesystem::path& path);
std::filesystem::path native_path(const std::u16string& core);

// Sets the runtime's argument vector that the launcher reads.
void set_test_arguments(const std::vector<std::u16string>& arguments);

// Sets (or, with nullopt, removes) an environment variable for the life of
// the object, restoring what was there before.
class scoped_env {
public:
    scoped_env(const char* name, std::optional<std::u16string> value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::u16string name_;
    std::optional<std::u16string> saved_;
};

std::optional<std::u16string> read_env(const char* name);

// For death tests, which see only standard error: messages the launcher
// prints on standard output go there too.
void route_stdout_to_stderr();
