// The child's command line, both ways: quoting the parent's arguments into
// one line, and splitting such a line back into arguments.
//
// The rules are Windows' (the C runtime's since 2008): arguments are
// separated by spaces and tabs; double quotes group; 2n backslashes before a
// quote give n backslashes and the quote groups, 2n+1 give n backslashes and
// a literal quote; other backslashes are literal; inside quotes, "" is a
// literal quote. The POSIX layer starts its child with this split of the
// command line, so a Linux child sees exactly the list a Windows child would;
// the split itself sits beneath the platform seam, which uses it.
#pragma once

#include "platform/command_line_split.h"

// Appends one argument to a command line of command_line_capacity units,
// quoted so that split_windows_command_line gives it back unchanged.
void quote_argument(char16_t* line, const char16_t* argument);
