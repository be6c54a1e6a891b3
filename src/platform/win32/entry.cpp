#include <stdlib.h>

#include "launcher/run.h"
#include "platform/win32/windows_text.h"

// The GUI entry: its parameters are ignored; the argument vector comes from
// the C runtime (__argc/__wargv), and what the launcher returns becomes the
// process's exit status.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return launcher_main(); }
