// The Win32 layer takes the launcher's UTF-16 text as wchar_t, which on
// Windows is the same 16-bit unit.
#pragma once

#include <windows.h>

inline const wchar_t* as_wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* as_wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline char16_t* as_utf16(wchar_t* text) { return reinterpret_cast<char16_t*>(text); }

// Capacities handed to Win32 are DWORDs; the launcher's never exceed them.
inline DWORD as_dword(std::size_t capacity) {
    return capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
}

// A function of a system module looked up at run time; null when absent.
template <typename function>
function system_function(HMODULE module, const char* name) {
    return reinterpret_cast<function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
