// The packer's module check over any bytes.
//
// Input: the bytes of a would-be module file. read_module must accept them
// or refuse them with a module_refusal: no other exception, and no read
// outside the input (the sanitizers watch that). Whatever it accepts, it
// accepts again under the target it reported, and refuses under the other.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "module_check.h"

namespace pack = morvel::pack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    pack::module_info info;
    try {
        info = pack::read_module(bytes);
    } catch (const pack::module_refusal&) {
        return 0;
    }
    pack::target_system other = info.target == pack::target_system::windows_x64 ? pack::target_system::linux_x64
                                                                                : pack::target_system::windows_x64;
    try {
        if (pack::read_module(bytes, info.target).imports != info.imports) std::abort();
    } catch (const pack::module_refusal&) {
        std::abort();
    }
    try {
        pack::read_module(bytes, other);
        std::abort();
    } catch (const pack::module_refusal&) {}
    // A module is a library too, read the same way but for run_code.
    try {
        if (pack::read_library(bytes, info.target).imports != info.imports) std::abort();
    } catch (const pack::module_refusal&) {
        std::abort();
    }
    return 0;
}
