// The probe's own library, imported like any dependency of an application.
#pragma once

#ifdef _WIN32
#ifdef PROBE_LIB_BUILD
#define PROBE_LIB_API __declspec(dllexport)
#else
#define PROBE_LIB_API __declspec(dllimport)
#endif
#else
#define PROBE_LIB_API __attribute__((visibility("default")))
#endif

extern "C" PROBE_LIB_API const char* probe_lib_origin();
