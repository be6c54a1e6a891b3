/*
 * Returns a string literal; GREETING_BUILD must precede the header to export the function on
 * Windows.
 */
#define GREETING_BUILD
#include "greeting.h"

const char* greeting_answer() { return "42, from the greeting library"; }
