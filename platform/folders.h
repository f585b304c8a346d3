// Folders the program creates, with the owner and access the machine expects.
//
// An administrator run (effective uid 0) works in folders of the desktop
// user.  What it shares with the desktop user's own processes (the vendor's
// temporary root, folders below the user's profile) it gives to the desktop
// user; its per-run work folders are private: mode 0700 and its own.  In an
// administrator run a work folder is never created or taken through a
// symbolic link: a link standing where such a folder belongs is removed (its
// target is not touched) and a real folder made in its place.
//
// All paths are host paths.  Nothing here logs or throws.
#pragma once
#include <string>
#include <string_view>

namespace platform {

enum class FolderAccess {
  // Created with the usual mode; in an administrator run a folder it creates
  // is given to the desktop user.  An existing folder is left as it is.
  kShared,
  // Created 0700.  In an administrator run an existing folder is made 0700
  // and taken over by this process's user (its contents are kept).
  kPrivate,
};

// Makes `name` (one path component) a folder inside the existing folder
// `parent`.  In an administrator run a symbolic link at that place is
// replaced by a folder (both kinds); elsewhere a link to a folder counts as
// the folder.  Any other non-folder there is left alone and gives false,
// unless `replace_non_folder`, which removes it first.  Returns true when a
// folder stands there afterwards.
bool EnsureChildFolder(const std::string& parent, std::string_view name, FolderAccess access,
                       bool replace_non_folder = false);

// A folder private to this process's user in every run (a download that the
// process will run lives there): `name` inside the existing folder `parent`
// is created 0700, or, when it exists, must be a folder owned by this
// process's user (an administrator takes it over) and is made 0700.  A
// symbolic link at that place is removed (its target is not touched) and a
// folder made instead.  True when such a folder stands there afterwards.
bool EnsurePrivateFolder(const std::string& parent, std::string_view name);

// Creates `path` with every missing parent (like mkdir -p).  An existing path
// of any kind is left alone and gives true; otherwise the result tells whether
// the folder could be made.  In an administrator run, folders it creates
// below the desktop user's profile folder are given to the desktop user.
bool CreateFolderTree(const std::string& path);

// A file that an administrator run shares with the desktop user's processes
// (a database the store client reads and writes).  In an administrator run:
// the folder holding `path` and the file are given to the desktop user, the
// file being created (0644) when missing, and the files beside it named
// `path` + each of `companions` (e.g. "-wal", "-shm") are given to the
// desktop user when they exist.  Nothing is reached through a symbolic link:
// a link at the folder's last component, at the file or at a companion gives
// false.  Outside an administrator run nothing is done and the result is
// true.  False when a step fails.
bool ShareFileWithDesktopUser(const std::string& path, const char* const* companions = nullptr);

}  // namespace platform
