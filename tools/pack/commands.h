// morvel-pack's commands, one file each (command_*.cpp), and what they share
// with the dispatch in main.cpp: the exit statuses and the help texts.
#pragma once

#include <string_view>

#include "command_line.h"

namespace morvel::pack::command {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// The text of one command, or (for any other name) the overview and every
// command's text, on standard output.
void print_help(std::string_view command);

int run_pack(argument_list& args);
int run_exe(argument_list& args, const char* argv0);
// list and verify: `command` says which.
int run_list(argument_list& args, std::string_view command);
int run_extract(argument_list& args);
int run_where(argument_list& args);

}  // namespace morvel::pack::command
