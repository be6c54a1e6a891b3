#include "module/module.h"

#include "common/report.h"
#include "launcher/run_state.h"
#include "paths/own_path.h"
#include "platform/platform.h"

int run_application_module() {
    if (g_run.main_module_path[0] == 0) report_error("Error, the attached data holds no application module.");
    // The full path in every role, also where a start from within the
    // application reuses this run.
    platform_argument_vector()[0] = const_cast<char16_t*>(platform_native_path(resolve_own_path(false)));
    platform_add_library_directory(g_run.unpack_directory);
    void* module = platform_load_module(g_run.main_module_path);
    if (module == nullptr) report_system_error("Error, load DLL.", platform_last_error());
    auto entry = reinterpret_cast<run_code_function>(platform_module_symbol(module, "run_code"));
    if (entry == nullptr) report_error("Error, DLL entry point not found.");
    return entry(platform_argument_count(), platform_argument_vector(), platform_native_path(g_run.main_module_path));
}
