#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/little_endian.h"
#include "platform/posix/posix_folders.h"

namespace {

constexpr int max_links = 40;

bool trusted_owner(uid_t owner) { return owner == geteuid() || owner == 0; }

// The access list as the kernel stores it (the system.posix_acl_access
// attribute): a version, then entries of tag, permissions and id.
constexpr std::uint32_t acl_version = 2;
constexpr std::uint16_t acl_user = 0x02;
constexpr std::uint16_t acl_group = 0x08;
constexpr std::uint16_t acl_mask = 0x10;
constexpr std::uint16_t acl_write = 0x02;

// Whether a named user (other than this one) or a named group may write,
// as the mask lets it. An access list that cannot be read as one is taken
// as granting it.
bool access_list_lets_others_write(int fd) {
    unsigned char bytes[1024];
    ssize_t size = fgetxattr(fd, "system.posix_acl_access", bytes, sizeof bytes);
    if (size < 0) return errno == ERANGE;  // ENODATA, ENOTSUP: none beyond the mode
    if (size < 4 || (size - 4) % 8 != 0 || load_le32(bytes) != acl_version) return true;
    std::uint16_t mask = 0x07;
    for (ssize_t at = 4; at < size; at += 8) {
        if (load_le16(bytes + at) == acl_mask) mask = load_le16(bytes + at + 2);
    }
    for (ssize_t at = 4; at < size; at += 8) {
        std::uint16_t tag = load_le16(bytes + at);
        std::uint16_t granted = load_le16(bytes + at + 2) & mask;
        if ((granted & acl_write) == 0) continue;
        if (tag == acl_group) return true;
        if (tag == acl_user && load_le32(bytes + at + 4) != geteuid()) return true;
    }
    return false;
}

// Folders walked to, kept open for the process's life: a run knows only a
// few (its directory's, and the candidates of a sweep that it reads the
// marks of). Never closed once kept, so that a descriptor handed out stays
// valid on every thread. Global because the seam's calls that use them take
// a path, not the walk that checked it.
struct walked_folder {
    std::string path;
    int fd = -1;
};
constexpr std::size_t walked_capacity = 16;
std::mutex g_walked_lock;
walked_folder g_walked[walked_capacity];
std::size_t g_walked_count = 0;

}  // namespace

bool posix_folder_is_private(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || !trusted_owner(status.st_uid)) return false;
    // The sticky bit keeps others to their own entries: they may add, but
    // not rename or remove this user's.
    if ((status.st_mode & S_ISVTX) != 0) return true;
    if ((status.st_mode & S_IWOTH) != 0) return false;
    if ((status.st_mode & S_IWGRP) != 0 && !(status.st_uid == geteuid() && status.st_gid == getegid())) return false;
    return !access_list_lets_others_write(fd);
}

namespace {

std::vector<std::string> components_of(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

}  // namespace

posix_walk posix_walk_to(const std::string& path, bool make) {
    posix_walk walk;
    // Messages name the folder as the path given names it, also where a link
    // on the way led elsewhere: each component still to walk knows which of
    // the given ones it stands for.
    const std::vector<std::string> given = components_of(path);
    auto given_prefix = [&given](std::size_t count) {
        std::string prefix;
        for (std::size_t i = 0; i < count && i < given.size(); ++i) prefix += "/" + given[i];
        return prefix.empty() ? std::string("/") : prefix;
    };
    struct part {
        std::string name;
        std::size_t origin;  // how many given components lead to it
    };
    std::vector<part> pending;  // last first
    auto push = [&pending](const std::vector<std::string>& names, std::size_t origin, bool given_ones) {
        for (std::size_t i = names.size(); i-- > 0;) pending.push_back({names[i], given_ones ? i + 1 : origin});
    };
    auto fail = [&walk](int error, const std::string& at, bool refused) {
        if (walk.fd >= 0) close(walk.fd);
        walk.fd = -1;
        walk.error = error;
        walk.refused = refused;
        walk.at = at;
        return walk;
    };
    if (path.empty() || path[0] != '/') return fail(ENOENT, path, false);
    walk.fd = posix_open_folder_at(AT_FDCWD, "/");
    if (walk.fd < 0) return fail(errno, "/", false);
    if (!posix_folder_is_private(walk.fd)) return fail(EACCES, "/", true);
    push(given, 0, true);
    int links = 0;
    while (!pending.empty()) {
        part next_part = pending.back();
        pending.pop_back();
        const char* name = next_part.name.c_str();
        std::string here = given_prefix(next_part.origin);
        int next = posix_open_folder_at(walk.fd, name);
        bool made = false;
        if (next < 0 && errno == ENOENT && make) {
            made = mkdirat(walk.fd, name, 0700) == 0;
            if (!made && errno != EEXIST) return fail(errno, here, false);
            next = posix_open_folder_at(walk.fd, name);
        }
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat status;
            if (fstatat(walk.fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, here, false);
            if (!S_ISLNK(status.st_mode)) return fail(ENOTDIR, here, !trusted_owner(status.st_uid));
            // A link that only this user or root could have made is
            // followed, by this same walk, from the folder that holds it.
            if (!trusted_owner(status.st_uid)) return fail(EACCES, here, true);
            if (++links > max_links) return fail(ELOOP, here, false);
            std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4096) + 1);
            ssize_t length = readlinkat(walk.fd, name, target.data(), target.size());
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return fail(ELOOP, here, false);
            std::string text(target.data(), static_cast<std::size_t>(length));
            if (!text.empty() && text[0] == '/') {
                close(walk.fd);
                walk.fd = posix_open_folder_at(AT_FDCWD, "/");
                if (walk.fd < 0) return fail(errno, here, false);
            }
            push(components_of(text), next_part.origin, false);
            continue;
        }
        if (next < 0) return fail(errno, here, false);
        if (made) {
            // mkdir's mode passes through the umask, which may have taken the
            // user's own bits; anyone else's it never adds.
            struct stat status;
            if (fstat(next, &status) == 0 && (status.st_mode & 0700) != 0700) fchmod(next, 0700);
        }
        close(walk.fd);
        walk.fd = next;
        if (!posix_folder_is_private(walk.fd)) return fail(EACCES, here, true);
    }
    return walk;
}

bool posix_open_parent(const std::string& path, std::string* leaf, posix_parent* parent) {
    std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 >= path.size()) {
        errno = ENOENT;
        return false;
    }
    *leaf = path.substr(cut + 1);
    std::string folder = cut == 0 ? "/" : path.substr(0, cut);
    std::lock_guard<std::mutex> guard(g_walked_lock);
    walked_folder* kept = nullptr;
    for (std::size_t i = 0; i < g_walked_count; ++i) {
        if (g_walked[i].path != folder) continue;
        // A folder removed since (and perhaps made again) is walked to again;
        // its old descriptor stays open, as another thread may still use it.
        struct stat status;
        if (fstat(g_walked[i].fd, &status) == 0 && status.st_nlink > 0) {
            parent->fd = g_walked[i].fd;
            return true;
        }
        kept = &g_walked[i];
    }
    posix_walk walk = posix_walk_to(folder, false);
    if (walk.fd < 0) {
        errno = walk.error;
        return false;
    }
    parent->fd = walk.fd;
    if (kept != nullptr) {
        kept->fd = walk.fd;
    } else if (g_walked_count < walked_capacity) {
        g_walked[g_walked_count++] = {folder, walk.fd};
    } else {
        parent->owned = true;
    }
    return true;
}

void posix_keep_walked(const std::string& folder, int fd) {
    std::lock_guard<std::mutex> guard(g_walked_lock);
    for (std::size_t i = 0; i < g_walked_count; ++i) {
        if (g_walked[i].path == folder) {
            g_walked[i].fd = fd;
            return;
        }
    }
    if (g_walked_count < walked_capacity) {
        g_walked[g_walked_count++] = {folder, fd};
        return;
    }
    close(fd);
}

int posix_open_folder_at(int parent, const char* name) {
    int fd;
    do {
        fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

posix_parent::~posix_parent() {
    if (owned && fd >= 0) close(fd);
}
