// The path checks and walks that decide what a privileged process may
// touch, each written once.
//
// AtOrBelow tells from the text of two host paths whether one lies in the
// other's folder.  WalkFolders goes down a relative path one component at
// a time from an open folder, never following a symbolic link, optionally
// making what is missing.  RootOwnedChain checks that every folder of such
// a walk belongs to root and may not be written by group or others.
//
// Nothing here logs, switches rights or throws; the profile's rights
// (profile_access.h) are the caller's business.  Any thread may call.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scoped_fd.h"

namespace platform {

// True when the absolute host path `path` is `folder` or lies below it,
// told from the text, component by component: "/a/bc" is not below
// "/a/b"; trailing and repeated slashes do not count ("/a/b/" is the folder
// "/a/b"); "/" holds every absolute path.  ".." is a component like any
// other: "/a/b/../c" runs through "/a/b" and counts, "/a/../a/b" does not;
// a caller that needs to know where a path ends passes a resolved one, or
// refuses "..".  False for an empty or relative path or folder.
bool AtOrBelow(std::string_view path, std::string_view folder);

// The components of `path` after `folder` when AtOrBelow holds (empty for
// the folder itself), without empty and "." ones; nothing otherwise.
std::optional<std::vector<std::string>> ComponentsBelow(std::string_view path,
                                                        std::string_view folder);

// What WalkFolders does with a component that does not exist.
enum class MissingFolder {
  kStop,  // the walk ends there (error ENOENT)
  kMake,  // made with mkdirat and `mode`, then entered
};

// Where a walk ended.
struct FolderWalk {
  ScopedFd folder;        // the last folder reached (a copy of `start` at worst)
  bool complete = false;  // every component was reached
  int error = 0;          // why it stopped early: an errno of the failing step;
                          // ENOTDIR for a link or a non-folder, EINVAL for "..",
                          // EACCES for a folder `accept` refused
};

// Walks `relative` ('/'-separated; empty and "." components skipped) from
// the folder open as `start`, each component opened with
// O_DIRECTORY|O_NOFOLLOW, so a link anywhere on the way ends the walk
// instead of being taken; ".." ends it too.  `accept`, when given, sees
// every folder entered (not `start`) and ends the walk when it says no.
FolderWalk WalkFolders(int start, std::string_view relative, MissingFolder missing,
                       mode_t mode = 0755, const std::function<bool(int)>& accept = nullptr);

// Creates the folder `path` (an absolute host path) with every missing
// parent, like mkdir -p.  An existing path of any kind is left alone and
// gives true; otherwise the result tells whether the folder could be made.
// With `without_links` the folders are made one component at a time from
// `start` when `path` lies in it (else from "/"), never following a link,
// and ".." refused; without, by path.
bool MakeFolderTree(const std::string& path, bool without_links, const std::string& start = "/");

// True when the folder open as `fd` belongs to root and may not be written
// by group or others.
bool RootsOnlyFolder(int fd);

// True when the folder `top` (a host path; its last component is not
// followed) and every existing folder of `relative` below it are
// RootsOnlyFolder; a missing tail counts (an administrator run makes it
// itself).  `relative` is '/'-separated, as for WalkFolders; ".." gives
// false.
bool RootOwnedChain(const std::string& top, std::string_view relative);

}  // namespace platform
