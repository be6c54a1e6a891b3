// The application module of the consumer projects: it says where it runs,
// how many arguments it got, and returns 3 plus their count.
#include <cstdio>

#ifdef _WIN32
using unit = wchar_t;
#define RUN_CODE_EXPORT extern "C" __declspec(dllexport)
#else
using unit = char16_t;
#define RUN_CODE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

RUN_CODE_EXPORT int run_code(int argc, unit**, const unit*) {
    std::printf("consumer application: %d arguments\n", argc);
    std::fflush(stdout);
    return 3 + argc;
}
