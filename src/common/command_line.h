// Splitting a command line by the Windows rules that quote_argument inverts
// (the C runtime's rules since 2008): arguments are separated by spaces and
// tabs; double quotes group; 2n backslashes before a quote give n backslashes
// and the quote groups, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; inside quotes, "" is a literal quote.
//
// The POSIX layer starts its child with this split of the command line, so a
// Linux child sees exactly the list a Windows child would.
#pragma once

// Returns a heap vector (with a null after the last argument) that lives
// until the process ends; *count gets the number of arguments.
char16_t** split_windows_command_line(const char16_t* line, int* count);
