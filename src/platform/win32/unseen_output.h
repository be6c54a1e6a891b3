// What the launcher wrote while neither standard stream reached anything,
// kept for the message box that platform_show_unseen_output() shows.
#pragma once

#include <cstddef>

// Appends to the kept text (as much as fits).
void win32_keep_unseen_output(const char* bytes, std::size_t count);

// Copies the kept text into out; returns its length.
std::size_t win32_unseen_output(char* out, std::size_t capacity);
