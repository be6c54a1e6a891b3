// The access list a run directory is made with, for the Win32 layer and for
// the tests that read it (Wine keeps none that it would enforce).
#pragma once

#include <windows.h>

// Protected from inheritance, admitting the user, the system and the
// administrators; null when the system cannot make it.
PSECURITY_DESCRIPTOR win32_private_security();
