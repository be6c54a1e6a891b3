#include "module/module.h"

#include "common/report.h"
#include "paths/own_path.h"
#include "platform/platform.h"

int run_application_module(const char16_t* module_path, const char16_t* unpack_directory) {
    if (module_path[0] == 0) report_error("Error, the attached data holds no application module.");
    // The full path in every role, also where a start from within the
    // application reuses this run.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): a fresh copy, which the vector owns from now on
    platform_argument_vector()[0] = const_cast<char16_t*>(platform_native_path(resolve_own_path(false)));
    platform_add_library_directory(unpack_directory);
    void* module = platform_load_module(module_path);
    if (module == nullptr) report_system_error("Error, load DLL.", platform_last_error());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a symbol's address is the function
    auto entry = reinterpret_cast<run_code_function>(platform_module_symbol(module, "run_code"));
    if (entry == nullptr) report_error("Error, DLL entry point not found.");
    return entry(platform_argument_count(), platform_argument_vector(), platform_native_path(module_path));
}
