// Folders reached by a walk of descriptors from '/': every folder on the way
// is opened without following a link at its name and checked through the
// descriptor it was opened as (owner, mode, access list), and what is made
// on the way is made relative to the folder checked before it. Whatever is
// done in a folder afterwards is done through that descriptor, so that the
// folder checked is the folder used, whatever another user renames meanwhile.
#pragma once

#include <string>

// Opens the folder name in parent (a descriptor, or AT_FDCWD) without
// following a link at its name; -1 with errno set when it is none.
int posix_open_folder_at(int parent, const char* name);

struct posix_walk {
    int fd = -1;           // the folder reached, when it was
    int error = 0;         // why not: errno of what failed, EACCES when refused
    bool refused = false;  // a folder on the way is not private to this user
    std::string at;        // the folder that failed or was refused
};

// Walks to the folder at path (absolute), making the missing ones (mode
// 0700) when make is set. A link on the way is followed, by the same walk,
// only when this user or root owns it.
posix_walk posix_walk_to(const std::string& path, bool make);

// Whether the folder open at fd may be written by nobody but this user
// (and root): owned by either, not writable by its group (unless that group
// is the user's own) or by others, unless the sticky bit keeps them to their
// own entries, and no named entry of its access list grants writing.
bool posix_folder_is_private(int fd);

// The folder that holds path's last component, reached by a walk (that
// makes nothing) and kept open for later calls about the same folder; leaf
// gets that last component. False (errno set) when the folder cannot be
// reached or is not private.
struct posix_parent {
    int fd = -1;
    bool owned = false;  // not kept: closed with this
    posix_parent() = default;
    posix_parent(const posix_parent&) = delete;
    posix_parent& operator=(const posix_parent&) = delete;
    ~posix_parent();
};
bool posix_open_parent(const std::string& path, std::string* leaf, posix_parent* parent);

// Keeps the descriptor of a folder just walked to (path as it was walked),
// for the calls about it that follow: they use it rather than walking again.
void posix_keep_walked(const std::string& folder, int fd);
