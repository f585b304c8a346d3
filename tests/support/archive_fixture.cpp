/*
 * Builds inputs and inspects results for archive tests. Write7z streams a list of entries into a
 * 7z file through libarchive's writer. SevenZipProgram and Run7zz find the 7zz program and run it
 * as a child through RunChild. TreeSnapshot flattens a folder tree into a sorted map that a test
 * can compare in one assertion.
 */
#include "support/archive_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"

namespace testing_support {

namespace fs = std::filesystem;

bool Write7z(const std::string& path, const std::vector<ArchiveEntry>& entries) {
  // Names are UTF-8 whatever the test program's locale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // The thread's locale changes only when C.UTF-8 exists; previous is restored at the end, so the
  // caller's locale survives the call.
  locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  struct archive* a = archive_write_new();
  // The ok flag gates every later step: after the first failing call the loop breaks, close is
  // skipped, and that call's error string is reported.
  bool ok = archive_write_set_format_7zip(a) == ARCHIVE_OK &&
            archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const ArchiveEntry& e : entries) {
    if (!ok) break;
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header before any data, so the data write below must supply
        // exactly content.size() bytes.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink_utf8(entry, e.content.c_str());
        break;
    }
    ok = archive_write_header(a, entry) == ARCHIVE_OK;
    // An empty file skips the data write; its header with size 0 is complete on its own.
    if (ok && e.kind == ArchiveEntry::kFile && !e.content.empty())
      ok = archive_write_data(a, e.content.data(), e.content.size()) ==
           static_cast<la_ssize_t>(e.content.size());
    archive_entry_free(entry);
  }
  if (ok) ok = archive_write_close(a) == ARCHIVE_OK;
  if (!ok) ADD_FAILURE() << "libarchive: " << (archive_error_string(a) ? archive_error_string(a) : "?");
  archive_write_free(a);
  if (utf8) {
    uselocale(previous);
    freelocale(utf8);
  }
  return ok;
}

std::string SevenZipProgram() {
  // Only these two fixed paths are checked; PATH is not searched.
  for (const char* candidate : {"/usr/bin/7zz", "/usr/local/bin/7zz"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

int Run7zz(const std::vector<std::string>& args, const std::string& cwd) {
  const std::string program = SevenZipProgram();
  // Returns -1 without starting anything when 7zz is not at either path.
  if (program.empty()) return -1;
  ChildOptions options;
  options.cwd = cwd;
  return RunChild(program, args, options).exit_code;
}

std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map rather than an error; an iteration error ends the walk with
  // what was gathered so far.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // symlink_status keeps links from being followed, so a link is recorded by its target text,
    // e.g. a link "a" to "../b" gives out["a"] = "link:../b".
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      out[rel] = "file:" + ss.str();
    }
  }
  return out;
}

}  // namespace testing_support
