// Which role this process plays: the parent that unpacks and starts the
// child, or that child.
#pragma once

#include <cstdint>

#include "common/launcher_role.h"

// Child when MORVEL_ONEFILE_PARENT names a live process running this same
// executable; parent otherwise (any failure on the way means parent).
launcher_role decide_role();

// Parses a process id as the role decision reads it: optional leading white
// space, an optional sign ('-' negates modulo 2^32), digits, nothing after,
// at most 4294967295. False when the text is no such number.
bool parse_process_id(const char16_t* text, std::uint32_t* id);
