// Run directories on POSIX: made with mkdir (which fails when anything is in
// the way), mode 0700, opened without following links, held with flock.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_last_error.h"
#include "platform/posix/posix_text.h"

struct platform_directory_hold {
    int fd;
};

struct platform_listing {
    DIR* stream;
};

namespace {

bool fail_with_errno() {
    posix_set_last_error(static_cast<std::uint32_t>(errno));
    return false;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int open_directory_here(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int lock(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Others may write a folder that is writable by its group or by everyone,
// unless the sticky bit keeps them to their own entries. A folder writable by
// the group that only this user's own group is, is this user's.
bool writable_by_others(const struct stat& status) {
    if ((status.st_mode & S_ISVTX) != 0) return false;
    if ((status.st_mode & S_IWOTH) != 0) return true;
    return (status.st_mode & S_IWGRP) != 0 && !(status.st_uid == geteuid() && status.st_gid == getegid());
}

bool trusted_owner(uid_t owner) { return owner == geteuid() || owner == 0; }

bool offend(const std::string& folder, char16_t* offender, std::size_t capacity) {
    if (capacity > 0 && posix_to_utf16(folder.c_str(), false, offender, capacity) >= capacity) offender[0] = 0;
    return false;
}

}  // namespace

platform_directory_result platform_create_private_directory(const char16_t* path) {
    if (mkdir(posix_from_utf16(path, true).c_str(), 0700) == 0) return platform_directory_result::created;
    if (errno == EEXIST) return platform_directory_result::already_exists;
    fail_with_errno();
    return platform_directory_result::failed;
}

platform_directory_hold* platform_hold_directory(const char16_t* path) {
    std::string name = posix_from_utf16(path, true);
    int fd = open_directory_here(name);
    if (fd < 0) {
        fail_with_errno();
        return nullptr;
    }
    struct stat held;
    struct stat named;
    // Held first, then checked: once the hold is taken nobody can take the
    // directory away, so a directory that is still the one at path now stays it.
    if (lock(fd, LOCK_SH) != 0 || fstat(fd, &held) != 0 || lstat(name.c_str(), &named) != 0) {
        fail_with_errno();
        close(fd);
        return nullptr;
    }
    if (!same_file(held, named) || held.st_uid != geteuid()) {
        posix_set_last_error(static_cast<std::uint32_t>(!same_file(held, named) ? ENOENT : EACCES));
        close(fd);
        return nullptr;
    }
    // mkdir's mode passes through the umask, which may have taken the
    // user's own bits; anyone else's it never adds.
    if ((held.st_mode & 07777) != 0700) fchmod(fd, 0700);
    // malloc, not new: the launcher links none of the C++ runtime's.
    auto* hold = static_cast<platform_directory_hold*>(std::malloc(sizeof(platform_directory_hold)));
    if (hold == nullptr) {
        close(fd);
        return nullptr;
    }
    hold->fd = fd;
    return hold;
}

void platform_release_directory(platform_directory_hold* hold) {
    if (hold == nullptr) return;
    close(hold->fd);
    std::free(hold);
}

platform_take_result platform_take_directory(const char16_t* path, const char16_t* tombstone) {
    std::string name = posix_from_utf16(path, true);
    std::string tomb = posix_from_utf16(tombstone, true);
    int fd = open_directory_here(name);
    if (fd < 0) {
        if (errno == ENOENT) return platform_take_result::gone;
        struct stat status;
        if (lstat(name.c_str(), &status) != 0) return platform_take_result::gone;
        // A link is never followed: it is moved aside and removed itself.
        if (S_ISLNK(status.st_mode) && rename(name.c_str(), tomb.c_str()) == 0) return platform_take_result::taken;
        fail_with_errno();
        return platform_take_result::failed;
    }
    platform_take_result result = platform_take_result::failed;
    struct stat held;
    struct stat named;
    if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? platform_take_result::held : platform_take_result::failed;
    } else if (fstat(fd, &held) != 0 || lstat(name.c_str(), &named) != 0 || !same_file(held, named)) {
        result = platform_take_result::gone;  // someone else took it first
    } else if (held.st_uid != geteuid()) {
        errno = EACCES;
    } else if (rename(name.c_str(), tomb.c_str()) == 0) {
        result = platform_take_result::taken;
    }
    if (result == platform_take_result::failed) fail_with_errno();
    close(fd);
    return result;
}

bool platform_folder_chain_is_private(const char16_t* path, char16_t* offender, std::size_t capacity) {
    std::string given = posix_from_utf16(path, true);
    // Every link on the way must be this user's or root's, as must every
    // folder on the resolved way.
    for (std::size_t end = given.find('/', 1);; end = given.find('/', end + 1)) {
        std::string prefix = end == std::string::npos ? given : given.substr(0, end);
        struct stat status;
        if (!prefix.empty() && lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode) &&
            !trusted_owner(status.st_uid)) {
            return offend(prefix, offender, capacity);
        }
        if (end == std::string::npos) break;
    }
    // The folders still missing are made by this user, below the deepest
    // one that exists: that one and those above it decide.
    std::string existing = given;
    char* resolved = realpath(existing.c_str(), nullptr);
    while (resolved == nullptr && errno == ENOENT && existing.size() > 1) {
        std::size_t cut = existing.rfind('/');
        existing = cut == 0 || cut == std::string::npos ? "/" : existing.substr(0, cut);
        resolved = realpath(existing.c_str(), nullptr);
    }
    if (resolved == nullptr) return true;
    std::string real = resolved;
    std::free(resolved);
    for (std::size_t end = 1;; end = real.find('/', end + 1)) {
        std::string prefix = end == std::string::npos ? real : real.substr(0, end);
        struct stat status;
        if (stat(prefix.c_str(), &status) == 0 && (!trusted_owner(status.st_uid) || writable_by_others(status))) {
            return offend(prefix, offender, capacity);
        }
        if (end == std::string::npos || end + 1 >= real.size()) break;
    }
    return true;
}

platform_move_result platform_move_held_directory(platform_directory_hold*, const char16_t* from, const char16_t* to) {
    // The lock goes with the directory, whatever its name.
    std::string source = posix_from_utf16(from, true);
    std::string target = posix_from_utf16(to, true);
    int result = renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
        // A file system without the flag: a plain rename replaces only an
        // empty directory, which holds no unpack anyone uses.
        result = rename(source.c_str(), target.c_str());
    }
    if (result == 0) return platform_move_result::moved;
    if (errno == EEXIST || errno == ENOTEMPTY) return platform_move_result::exists;
    fail_with_errno();
    return platform_move_result::failed;
}

bool platform_file_size(const char16_t* path, std::uint64_t* size) {
    struct stat status;
    if (lstat(posix_from_utf16(path, true).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

std::size_t platform_read_file_start(const char16_t* path, void* out, std::size_t capacity) {
    int fd;
    do {
        fd = open(posix_from_utf16(path, true).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return platform_read_failed;
    struct stat status;
    std::size_t count = platform_read_failed;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        count = 0;
        auto* bytes = static_cast<char*>(out);
        while (count < capacity) {
            ssize_t got = read(fd, bytes + count, capacity - count);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                count = platform_read_failed;
                break;
            }
            if (got == 0) break;
            count += static_cast<std::size_t>(got);
        }
        char more;
        if (count == capacity && read(fd, &more, 1) == 1) count = capacity + 1;
    }
    close(fd);
    return count;
}

platform_listing* platform_open_listing(const char16_t* directory) {
    DIR* stream = opendir(posix_from_utf16(directory, true).c_str());
    if (stream == nullptr) return nullptr;
    auto* listing = static_cast<platform_listing*>(std::malloc(sizeof(platform_listing)));
    if (listing == nullptr) {
        closedir(stream);
        return nullptr;
    }
    listing->stream = stream;
    return listing;
}

bool platform_next_name(platform_listing* listing, char16_t* out, std::size_t capacity) {
    for (;;) {
        dirent* entry = readdir(listing->stream);
        if (entry == nullptr) return false;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        // A backslash would turn into a separator on the way back out.
        bool representable = true;
        for (const char* c = name; *c != 0; ++c) representable = representable && *c != '\\';
        if (representable && posix_to_utf16(name, true, out, capacity) < capacity) return true;
    }
}

void platform_close_listing(platform_listing* listing) {
    if (listing == nullptr) return;
    closedir(listing->stream);
    std::free(listing);
}
