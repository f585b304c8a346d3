// Folders the program creates, with the owner and access the machine expects.
//
// An administrator run (effective uid 0) works in folders of the desktop
// user.  Work below the user's profile runs with the desktop user's rights
// (profile_access.h): every function here switches by itself when its path
// lies in the profile, so what it creates there is the user's.  Per-run
// work folders are private: mode 0700.  In an administrator run a work
// folder is never created or taken through a symbolic link: a link
// standing where such a folder belongs is removed (its target is not
// touched) and a real folder made in its place.
//
// All paths are host paths.  Nothing here logs or throws.
#pragma once
#include <string>
#include <string_view>

namespace platform {

enum class FolderAccess {
  // Created with the usual mode.  An existing folder is left as it is.
  kShared,
  // Created 0700.  In an administrator run an existing folder is made 0700
  // and taken over by the user the thread creates files as (its contents
  // are kept).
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

// A new folder private to this process's user (0700) at `name` inside the
// existing folder `parent`: whatever stood there is removed first (links
// removed, never followed) and the folder is then created exclusively, so
// nothing of an earlier entry is kept.  True when the new folder stands
// there.
bool CreateFreshPrivateFolder(const std::string& parent, std::string_view name);

// Creates `path` with every missing parent (like mkdir -p).  An existing path
// of any kind is left alone and gives true; otherwise the result tells whether
// the folder could be made.  In an administrator run for a desktop user the
// folders are made one component at a time without following any link.
bool CreateFolderTree(const std::string& path);

}  // namespace platform
