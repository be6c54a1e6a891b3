// Run directories on POSIX: every folder on the way reached and checked
// through descriptors (posix_folders.h), the directory made with mkdirat
// (which fails when anything is in the way), mode 0700, held with flock on
// its descriptor, and everything below it opened from that descriptor
// without following links.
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
#include "platform/posix/posix_folders.h"
#include "platform/posix/posix_last_error.h"
#include "platform/posix/posix_text.h"

struct platform_directory_hold {
    int fd;
};

struct platform_listing {
    DIR* stream;
};

namespace {

void set_errno_error() { posix_set_last_error(static_cast<std::uint32_t>(errno)); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int lock(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// What lies below a held directory, as a name relative to its descriptor.
// Null base: the full path from the working directory's point of view.
struct below {
    int folder;
    std::string name;
};

below resolve_below(const platform_directory_hold* base, const char16_t* path, std::size_t base_length) {
    if (base == nullptr) return {AT_FDCWD, posix_from_utf16(path, true)};
    return {base->fd, posix_from_utf16(path + base_length + 1, true)};
}

// Renames from to to unless anything is at to (EEXIST then); 0 or errno.
int rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to) {
    if (renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: a plain rename would replace an empty
    // directory, which may be anybody's, so it is looked for first; the
    // names the launcher renames to have a random part that no other start
    // of this user's picks.
    if (faccessat(to_folder, to, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(from_folder, from, to_folder, to) == 0 ? 0 : errno;
}

platform_file as_file(int fd) { return reinterpret_cast<platform_file>(static_cast<std::intptr_t>(fd) + 1); }

}  // namespace

platform_chain_result platform_prepare_folders(const char16_t* path, char16_t* at, std::size_t capacity) {
    std::string folder = posix_from_utf16(path, true);
    posix_walk walk = posix_walk_to(folder, true);
    if (walk.fd >= 0) {
        posix_keep_walked(folder, walk.fd);
        return platform_chain_result::ready;
    }
    if (capacity > 0 && posix_to_utf16(walk.at.c_str(), false, at, capacity) >= capacity) at[0] = 0;
    posix_set_last_error(static_cast<std::uint32_t>(walk.error));
    return walk.refused ? platform_chain_result::not_private : platform_chain_result::failed;
}

const bool platform_hold_survives_rename = true;

platform_directory_hold* platform_create_held_directory(const char16_t* path, bool, platform_directory_result* result) {
    std::string leaf;
    posix_parent parent;
    *result = platform_directory_result::failed;
    if (!posix_open_parent(posix_from_utf16(path, true), &leaf, &parent)) {
        set_errno_error();
        return nullptr;
    }
    if (mkdirat(parent.fd, leaf.c_str(), 0700) != 0) {
        set_errno_error();
        if (errno == EEXIST) *result = platform_directory_result::already_exists;
        return nullptr;
    }
    platform_directory_hold* hold = platform_hold_directory(path);
    if (hold != nullptr) *result = platform_directory_result::created;
    return hold;
}

platform_directory_hold* platform_hold_directory(const char16_t* path) {
    std::string leaf;
    posix_parent parent;
    if (!posix_open_parent(posix_from_utf16(path, true), &leaf, &parent)) {
        set_errno_error();
        return nullptr;
    }
    int fd = posix_open_folder_at(parent.fd, leaf.c_str());
    if (fd < 0) {
        set_errno_error();
        return nullptr;
    }
    struct stat held;
    struct stat named;
    // Held first, then checked: once the hold is taken nobody can take the
    // directory away, so a directory that is still the one at its name now
    // stays it.
    if (lock(fd, LOCK_SH) != 0 || fstat(fd, &held) != 0 ||
        fstatat(parent.fd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        set_errno_error();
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
    // malloc, not new: the launcher's own code uses no C++ allocation.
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
    std::string leaf;
    std::string tomb_leaf;
    posix_parent parent;
    posix_parent tomb_parent;
    if (!posix_open_parent(posix_from_utf16(path, true), &leaf, &parent)) {
        if (errno == ENOENT) return platform_take_result::gone;
        set_errno_error();
        return platform_take_result::failed;
    }
    if (!posix_open_parent(posix_from_utf16(tombstone, true), &tomb_leaf, &tomb_parent)) {
        set_errno_error();
        return platform_take_result::failed;
    }
    int fd = posix_open_folder_at(parent.fd, leaf.c_str());
    if (fd < 0) {
        if (errno == ENOENT) return platform_take_result::gone;
        // A link or a file: never the launcher's.
        if (errno == ELOOP || errno == ENOTDIR) return platform_take_result::not_ours;
        set_errno_error();
        return platform_take_result::failed;
    }
    platform_take_result result = platform_take_result::failed;
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) != 0) {
        set_errno_error();
    } else if (held.st_uid != geteuid()) {
        result = platform_take_result::not_ours;
    } else if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            result = platform_take_result::held;
        } else {
            set_errno_error();
        }
    } else if (fstatat(parent.fd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) {
        result = platform_take_result::gone;  // someone else took it first
    } else {
        int error = rename_without_replacing(parent.fd, leaf.c_str(), tomb_parent.fd, tomb_leaf.c_str());
        if (error == 0) {
            result = platform_take_result::taken;
        } else if (error == EEXIST || error == ENOTEMPTY) {
            result = platform_take_result::name_in_use;
        } else {
            posix_set_last_error(static_cast<std::uint32_t>(error));
        }
    }
    close(fd);
    return result;
}

platform_move_result platform_move_held_directory(platform_directory_hold*, const char16_t* from, const char16_t* to) {
    // The lock goes with the directory, whatever its name.
    std::string from_leaf;
    std::string to_leaf;
    posix_parent from_parent;
    posix_parent to_parent;
    if (!posix_open_parent(posix_from_utf16(from, true), &from_leaf, &from_parent) ||
        !posix_open_parent(posix_from_utf16(to, true), &to_leaf, &to_parent)) {
        set_errno_error();
        return platform_move_result::failed;
    }
    int error = rename_without_replacing(from_parent.fd, from_leaf.c_str(), to_parent.fd, to_leaf.c_str());
    if (error == 0) return platform_move_result::moved;
    if (error == EEXIST || error == ENOTEMPTY) return platform_move_result::exists;
    posix_set_last_error(static_cast<std::uint32_t>(error));
    return platform_move_result::failed;
}

platform_file platform_create_file_below(const platform_directory_hold* base, const char16_t* path,
                                         std::size_t base_length) {
    below at = resolve_below(base, path, base_length);
    // The run directory is fresh and private: only a second record of the
    // same name finds its file there, and overwrites it. Never through a
    // link, which only the application could have left there.
    int fd = openat(at.folder, at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        fd = openat(at.folder, at.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) {
        set_errno_error();
        return nullptr;
    }
    return as_file(fd);
}

platform_file platform_create_file(const char16_t* path) { return platform_create_file_below(nullptr, path, 0); }

platform_directory_result platform_create_directory_below(const platform_directory_hold* base, const char16_t* path,
                                                          std::size_t base_length) {
    below at = resolve_below(base, path, base_length);
    if (mkdirat(at.folder, at.name.c_str(), 0700) == 0) return platform_directory_result::created;
    set_errno_error();
    return errno == EEXIST ? platform_directory_result::already_exists : platform_directory_result::failed;
}

platform_directory_result platform_create_directory(const char16_t* path) {
    return platform_create_directory_below(nullptr, path, 0);
}

platform_entry platform_entry_below(const platform_directory_hold* base, const char16_t* path, std::size_t base_length,
                                    std::uint64_t* size) {
    below at = resolve_below(base, path, base_length);
    struct stat status;
    if (fstatat(at.folder, at.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return platform_entry::none;
    if (S_ISDIR(status.st_mode)) return platform_entry::directory;
    if (!S_ISREG(status.st_mode)) return platform_entry::other;
    *size = static_cast<std::uint64_t>(status.st_size);
    return platform_entry::file;
}

std::size_t platform_read_file_start(const platform_directory_hold* base, const char16_t* path, std::size_t base_length,
                                     void* out, std::size_t capacity) {
    int fd;
    if (base != nullptr) {
        below at = resolve_below(base, path, base_length);
        do {
            fd = openat(at.folder, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
    } else {
        // Through the checked walk to its folder, not followed at its name.
        std::string leaf;
        posix_parent parent;
        if (!posix_open_parent(posix_from_utf16(path, true), &leaf, &parent)) return platform_read_failed;
        do {
            fd = openat(parent.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
    }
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
    std::string leaf;
    posix_parent parent;
    if (!posix_open_parent(posix_from_utf16(directory, true), &leaf, &parent)) return nullptr;
    int fd = posix_open_folder_at(parent.fd, leaf.c_str());
    if (fd < 0) return nullptr;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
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
