/*
 * Makes directories and writes files straight through Win32 calls. Paths arrive as UTF-8 and pass
 * through widen before each call that takes one, while error messages keep the UTF-8 form and add
 * the number from GetLastError.
 */
#include "platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace bench {
namespace {

std::wstring widen(const std::string& utf8) {
    // MultiByteToWideChar rejects a length of zero, so empty text is answered here.
    if (utf8.empty()) return {};
    // This call only counts; passing the length keeps a terminator out of the count.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string last_error(const std::string& path) { return path + ": Win32 error " + std::to_string(GetLastError()); }

}  // namespace

bool make_directory(const std::string& utf8_path) {
    return CreateDirectoryW(widen(utf8_path).c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool write_file(const std::string& utf8_path, const unsigned char* data, std::size_t size, std::size_t piece,
                std::string& error) {
    // Share mode 0 keeps others from opening the file until it is closed.
    HANDLE file = CreateFileW(widen(utf8_path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error(utf8_path);
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        DWORD want = static_cast<DWORD>(size - done < piece ? size - done : piece);
        DWORD written = 0;
        if (!WriteFile(file, data + done, want, &written, nullptr)) {
            // Built before CloseHandle, which could replace the error code.
            error = last_error(utf8_path);
            CloseHandle(file);
            return false;
        }
        done += written;
    }
    if (!CloseHandle(file)) {
        error = last_error(utf8_path);
        return false;
    }
    return true;
}

}  // namespace bench
