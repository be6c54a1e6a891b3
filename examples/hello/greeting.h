// The demo's second library, which the module imports like any other.
#pragma once

#ifdef _WIN32
#ifdef GREETING_BUILD
#define GREETING_API __declspec(dllexport)
#else
#define GREETING_API __declspec(dllimport)
#endif
#else
#define GREETING_API __attribute__((visibility("default")))
#endif

extern "C" GREETING_API const char* greeting_answer();
