#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/terminate.h"
#include "platform/platform.h"
#include "platform/posix/posix_last_error.h"
#include "platform/posix/posix_text.h"
#include "platform/spread.h"

namespace {

int as_fd(platform_file file) { return static_cast<int>(reinterpret_cast<std::intptr_t>(file)) - 1; }

// Before a directory's entries are read: a directory that the application
// made read-only (or unreadable) for itself must not keep them.
int open_up_directory(const char* path, const struct stat* status, int kind, struct FTW*) {
    if ((kind == FTW_D || kind == FTW_DNR) && (status->st_mode & S_IRWXU) != S_IRWXU && status->st_uid == geteuid()) {
        chmod(path, (status->st_mode & 07777) | S_IRWXU);
    }
    return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// The files of a tree (with their sizes) and its links, collected by one
// walk so that they can be removed side by side; nftw takes no context.
using tree_files = std::vector<std::pair<off_t, std::string>>;
thread_local tree_files* t_files = nullptr;

int collect_file(const char* path, const struct stat* status, int kind, struct FTW*) {
    if (kind == FTW_F || kind == FTW_SL || kind == FTW_SLN)
        t_files->emplace_back(kind == FTW_F ? status->st_size : 0, path);
    return 0;
}

void unlink_file(void* files, std::size_t index) { unlink((*static_cast<tree_files*>(files))[index].second.c_str()); }

// Removing a file costs the system time in proportion to its size (its
// cached pages are freed), so the files go first, on a few threads, the
// largest first; the walks that follow remove the directories and whatever
// could not go yet.
void remove_files_side_by_side(const std::string& name) {
    tree_files files;
    t_files = &files;
    nftw(name.c_str(), collect_file, 64, FTW_PHYS | FTW_MOUNT);
    t_files = nullptr;
    std::size_t threads = platform_removal_threads(files.size());
    if (threads < 2) return;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    platform_spread_work(files.size(), threads, unlink_file, &files);
}

}  // namespace

platform_file platform_create_file(const char16_t* path) {
    std::string name = posix_from_utf16(path, true);
    // The run directory is fresh and private: only a second record of the
    // same name finds its file there, and overwrites it. Never through a
    // link, which only the application could have left there.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        posix_set_last_error(static_cast<std::uint32_t>(errno));
        return nullptr;
    }
    return reinterpret_cast<platform_file>(static_cast<std::intptr_t>(fd) + 1);
}

bool platform_write_file(platform_file file, const void* bytes, std::uint32_t count) {
    auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t written = write(as_fd(file), next, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            posix_set_last_error(static_cast<std::uint32_t>(written == 0 ? ENOSPC : errno));
            return false;
        }
        next += written;
        count -= static_cast<std::uint32_t>(written);
    }
    return true;
}

void platform_close_file(platform_file file) { close(as_fd(file)); }

platform_directory_result platform_create_directory(const char16_t* path) {
    if (mkdir(posix_from_utf16(path, true).c_str(), 0700) == 0) return platform_directory_result::created;
    return errno == EEXIST ? platform_directory_result::already_exists : platform_directory_result::failed;
}

bool platform_is_directory(const char16_t* path) {
    struct stat status;
    return lstat(posix_from_utf16(path, true).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void platform_delete_tree(const char16_t* path) {
    // Depth first, links removed rather than followed, other file systems
    // left alone. What a read-only directory kept is removed by a second
    // walk, once its directories are opened up.
    std::string name = posix_from_utf16(path, true);
    remove_files_side_by_side(name);
    nftw(name.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    struct stat status;
    if (lstat(name.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
    nftw(name.c_str(), open_up_directory, 64, FTW_PHYS | FTW_MOUNT);
    nftw(name.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::size_t platform_own_executable_path(char16_t* out, std::size_t capacity) {
    char target[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", target, PATH_MAX);
    if (length <= 0) return 0;
    target[length] = 0;
    std::size_t written = posix_to_utf16(target, true, out, capacity);
    if (written >= capacity) {
        // Cut short, as the system would write it.
        if (capacity == 0) return 0;
        out[0] = 0;
        return capacity;
    }
    return written;
}

std::ptrdiff_t platform_final_path(char16_t* path, std::size_t capacity) {
    std::string name = posix_from_utf16(path, true);
    if (access(name.c_str(), F_OK) != 0) return platform_final_path_unopenable;
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return 0;
    std::size_t needed = posix_to_utf16(resolved, true, nullptr, 0);
    if (needed + 1 <= capacity) posix_to_utf16(resolved, true, path, capacity);
    std::free(resolved);
    return static_cast<std::ptrdiff_t>(needed + 1 <= capacity ? needed : needed + 1);
}

std::size_t platform_short_path(const char16_t* path, char16_t* out, std::size_t capacity) {
    std::string name = posix_from_utf16(path, true);
    struct stat status;
    if (stat(name.c_str(), &status) != 0) return 0;
    std::size_t needed = posix_to_utf16(name.c_str(), true, nullptr, 0);
    if (capacity == 0 || needed + 1 > capacity) return needed + 1;
    return posix_to_utf16(name.c_str(), true, out, capacity);
}

const char16_t* platform_native_path(const char16_t* path) {
    std::size_t length = 0;
    while (path[length] != 0) ++length;
    auto* native = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (native == nullptr) terminate_run();
    for (std::size_t i = 0; i <= length; ++i) native[i] = path[i] == u'\\' ? u'/' : path[i];
    return native;
}

void platform_path_from_native(char16_t* path) {
    for (; *path != 0; ++path) {
        if (*path == u'/') *path = u'\\';
    }
}
