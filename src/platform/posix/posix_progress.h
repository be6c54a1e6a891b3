// The terminal's progress line seen from the rest of the POSIX layer.
#pragma once

// Erases the progress line, if one shows, and stops it: what the launcher
// writes next (a failure) starts on a clean line. From the main thread.
void posix_erase_progress_line();
