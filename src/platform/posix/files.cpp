#include <fcntl.h>
#include <dirent.h>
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
#include "platform/posix/posix_folders.h"
#include "platform/posix/posix_last_error.h"
#include "platform/posix/posix_text.h"
#include "platform/spread.h"

namespace {

int as_fd(platform_file file) { return static_cast<int>(reinterpret_cast<std::intptr_t>(file)) - 1; }

// Calls visit(folder, name, status) for every entry of the directory open at
// fd ("." and ".." left out), never following a link.
template <typename Visit>
void for_each_entry(int fd, Visit visit) {
    int listing_fd = dup(fd);
    if (listing_fd < 0) return;
    DIR* stream = fdopendir(listing_fd);
    if (stream == nullptr) {
        close(listing_fd);
        return;
    }
    // A duplicate shares the position of the descriptor that an earlier
    // listing may have read to its end.
    rewinddir(stream);
    while (dirent* entry = readdir(stream)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct stat status;
        if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        visit(name, status);
    }
    closedir(stream);
}

// The files of a tree (with their sizes, as names relative to its top), and
// its links, collected by one walk so that they can be removed side by side.
using tree_files = std::vector<std::pair<off_t, std::string>>;

void collect_files(int fd, dev_t device, const std::string& prefix, tree_files* files) {
    for_each_entry(fd, [&](const char* name, const struct stat& status) {
        if (S_ISDIR(status.st_mode)) {
            if (status.st_dev != device) return;  // another file system: left alone
            int below = posix_open_folder_at(fd, name);
            if (below < 0) return;
            collect_files(below, device, prefix + name + "/", files);
            close(below);
        } else {
            files->emplace_back(S_ISREG(status.st_mode) ? status.st_size : 0, prefix + name);
        }
    });
}

struct removal {
    int top;
    tree_files* files;
};

void unlink_file(void* context, std::size_t index) {
    auto* work = static_cast<removal*>(context);
    unlinkat(work->top, (*work->files)[index].second.c_str(), 0);
}

// Removing a file costs the system time in proportion to its size (its
// cached pages are freed), so the files go first, on a few threads, the
// largest first; the walk that follows removes the directories and
// whatever could not go yet.
void remove_files_side_by_side(int top, dev_t device) {
    tree_files files;
    collect_files(top, device, "", &files);
    std::size_t threads = platform_threads_for_files(files.size());
    if (threads < 2) return;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    removal work = {top, &files};
    platform_spread_work(files.size(), threads, unlink_file, &work);
}

// Depth first, links removed rather than followed, other file systems left
// alone. A directory that the application made read-only (or unreadable) for
// itself is opened up first: it must not keep its entries.
void remove_below(int fd, dev_t device) {
    for_each_entry(fd, [&](const char* name, const struct stat& status) {
        if (!S_ISDIR(status.st_mode)) {
            unlinkat(fd, name, 0);
            return;
        }
        if (status.st_dev != device) return;
        if ((status.st_mode & S_IRWXU) != S_IRWXU && status.st_uid == geteuid()) {
            fchmodat(fd, name, (status.st_mode & 07777) | S_IRWXU, 0);
        }
        int below = posix_open_folder_at(fd, name);
        if (below < 0) return;
        remove_below(below, device);
        close(below);
        unlinkat(fd, name, AT_REMOVEDIR);
    });
}

}  // namespace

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

bool platform_is_directory(const char16_t* path) {
    std::string leaf;
    posix_parent parent;
    struct stat status;
    return posix_open_parent(posix_from_utf16(path, true), &leaf, &parent) &&
           fstatat(parent.fd, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

void platform_delete_tree(const char16_t* path) {
    // Through the checked folder that holds it, and from there only through
    // descriptors: nothing on the way is looked up by its path again.
    std::string leaf;
    posix_parent parent;
    if (!posix_open_parent(posix_from_utf16(path, true), &leaf, &parent)) return;
    int top = posix_open_folder_at(parent.fd, leaf.c_str());
    if (top < 0) {
        // A link or a file at the top is removed itself, never followed.
        if (errno == ELOOP || errno == ENOTDIR) unlinkat(parent.fd, leaf.c_str(), 0);
        return;
    }
    struct stat status;
    if (fstat(top, &status) == 0) {
        if ((status.st_mode & S_IRWXU) != S_IRWXU && status.st_uid == geteuid()) {
            fchmod(top, (status.st_mode & 07777) | S_IRWXU);
        }
        remove_files_side_by_side(top, status.st_dev);
        remove_below(top, status.st_dev);
    }
    close(top);
    unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR);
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
