/*
 * Decides path containment from text alone, and walks folders by descriptor so links are never
 * followed. Path text is split into components that skip empty and "." parts; ComponentsBelow
 * compares these lists, and AtOrBelow only asks whether that succeeds. WalkFolders moves a
 * duplicated descriptor down one openat at a time. MakeFolderTree and RootOwnedChain build on
 * WalkFolders, either making the folders or checking each one with RootsOnlyFolder.
 */
#include "platform/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Splits `text` at '/' and calls `each` with every component that is not
// empty and not "."; stops when `each` returns false.
template <typename Each>
void ForEachComponent(std::string_view text, Each each) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    // After a trailing slash, start equals the size and the loop ends; "//a/./b/" yields only "a"
    // and "b".
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!each(part)) return;
  }
}

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool AtOrBelow(std::string_view path, std::string_view folder) {
  return ComponentsBelow(path, folder).has_value();
}

std::optional<std::vector<std::string>> ComponentsBelow(std::string_view path,
                                                        std::string_view folder) {
  if (path.empty() || folder.empty() || path[0] != '/' || folder[0] != '/') return std::nullopt;
  std::vector<std::string> in_folder, in_path;
  ForEachComponent(WithoutTrailingSlashes(folder), [&](std::string_view part) {
    in_folder.emplace_back(part);
    return true;
  });
  ForEachComponent(WithoutTrailingSlashes(path), [&](std::string_view part) {
    in_path.emplace_back(part);
    return true;
  });
  // For folder "/a/b" and path "/a/b/c/", the lists are [a,b] and [a,b,c]; the prefix matches and
  // [c] is returned. For "/a/bc", the second component differs, so the result is nothing.
  if (in_path.size() < in_folder.size()) return std::nullopt;
  for (size_t i = 0; i < in_folder.size(); ++i) {
    if (in_path[i] != in_folder[i]) return std::nullopt;
  }
  in_path.erase(in_path.begin(), in_path.begin() + static_cast<std::ptrdiff_t>(in_folder.size()));
  return in_path;
}

FolderWalk WalkFolders(int start, std::string_view relative, MissingFolder missing, mode_t mode,
                       const std::function<bool(int)>& accept) {
  FolderWalk walk;
  // Duplicates start so the result owns its own descriptor and the caller's stays open.
  walk.folder = ScopedFd(fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (walk.folder.get() < 0) {
    walk.error = errno;
    return walk;
  }
  // Set before the loop, so an empty relative gives a complete walk whose folder is the copy of
  // start.
  walk.complete = true;
  ForEachComponent(relative, [&](std::string_view part) {
    const std::string name(part);
    if (name == "..") {
      walk.error = EINVAL;
    } else if (missing == MissingFolder::kMake && mkdirat(walk.folder.get(), name.c_str(), mode) != 0 &&
               errno != EEXIST) {
      walk.error = errno;
    } else {
      ScopedFd next(openat(walk.folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) walk.error = errno;
      else if (accept && !accept(next.get())) walk.error = EACCES;
      else walk.folder = std::move(next);
    }
    walk.complete = walk.error == 0;
    return walk.complete;
  });
  return walk;
}

bool MakeFolderTree(const std::string& path, bool without_links, const std::string& start) {
  if (path.empty()) return false;
  struct stat st {};
  // Uses lstat, so any existing entry, including a dangling link, returns true.
  if (lstat(path.c_str(), &st) == 0) return true;
  if (!without_links) {
    bool made_last = false;
    size_t pos = 0;
    while (pos != std::string::npos) {
      // pos + 1 skips the leading slash; "/a/b" tries "/a", then "/a/b". Only the last mkdir
      // decides made_last.
      pos = path.find('/', pos + 1);
      const std::string part = path.substr(0, pos);
      if (part.empty() || part.back() == '/') continue;
      made_last = mkdir(part.c_str(), 0755) == 0 || errno == EEXIST;
    }
    return made_last && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string top = "/", rest = path;
  // Inside start, the walk begins there with only the remaining components; otherwise it begins at
  // "/" with the whole path.
  if (auto below = ComponentsBelow(path, start)) {
    top = start;
    rest.clear();
    for (const auto& part : *below) rest += "/" + part;
  }
  const ScopedFd from(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return from.get() >= 0 && WalkFolders(from.get(), rest, MissingFolder::kMake, 0755).complete;
}

bool RootsOnlyFolder(int fd) {
  struct stat st {};
  // 022 is the write bits for group and others.
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

bool RootOwnedChain(const std::string& top, std::string_view relative) {
  ScopedFd dir(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !RootsOnlyFolder(dir.get())) return false;
  const FolderWalk walk = WalkFolders(dir.get(), relative, MissingFolder::kStop, 0, RootsOnlyFolder);
  // ENOENT counts as success, so a missing tail passes while every existing folder was still
  // checked.
  return walk.complete || walk.error == ENOENT;
}

}  // namespace platform
