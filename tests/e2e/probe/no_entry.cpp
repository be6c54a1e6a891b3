// An application module that lacks run_code.
#ifdef _WIN32
extern "C" __declspec(dllexport) int something_else() { return 1; }
#else
extern "C" __attribute__((visibility("default"))) int something_else() { return 1; }
#endif
