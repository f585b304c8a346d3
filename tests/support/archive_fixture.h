// Archives for tests: 7z files written entry by entry with libarchive (so a
// test can store names and links that no careful writer would make), the
// independent 7zz program of Debian's 7zip package, and a snapshot of a
// folder tree to show what an operation wrote.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveEntry {
  enum Kind { kFile, kFolder, kSymlink };
  Kind kind = kFile;
  std::string name;     // stored as given (backslashes, "..", absolute...)
  std::string content;  // file bytes, or the link's target
  mode_t mode = 0644;
};

// Writes a 7z archive of `entries`, in order.  False (with a gtest failure
// message) when libarchive refuses.
bool Write7z(const std::string& path, const std::vector<ArchiveEntry>& entries);

// Path of the 7zz program, or empty when it is not installed.
std::string SevenZipProgram();
// Runs 7zz with `args` in the folder `cwd`; its exit code.
int Run7zz(const std::vector<std::string>& args, const std::string& cwd);

// Everything below `root`, as relative path -> "file:<bytes>", "dir" or
// "link:<target>"; symbolic links are not followed.
std::map<std::string, std::string> TreeSnapshot(const std::string& root);

}  // namespace testing_support
