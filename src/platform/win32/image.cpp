#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/win32/progress_window.h"

// The loader maps the image whole, headers included, at the module's base,
// so the section table is read where it lies.
const unsigned char* platform_image_section(const char (&name)[8], std::uint64_t* size,
                                            platform_image_shortfall* shortfall) {
    // The loader refuses a file too short for the image it describes.
    *shortfall = {0, 0};
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (base == nullptr) return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (std::memcmp(section->Name, name, sizeof name) != 0) continue;
        *size = section->Misc.VirtualSize;
        return base + section->VirtualAddress;
    }
    return nullptr;
}

bool win32_is_console_program() {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (base == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE && nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}
