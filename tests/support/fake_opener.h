// A fake xdg-open first in PATH that notes, one line each, what the code
// under test opened with the shell.  PATH is put back when it goes.
//
//   testing_support::FakeOpener opener(scratch());
//   ... click a link ...
//   EXPECT_EQ(opener.Opened(1), (std::vector<std::string>{"https://..."}));
#pragma once
#include <string>
#include <vector>

namespace testing_support {

class FakeOpener {
 public:
  // Writes the script to `dir`/bin/xdg-open (its notes go to
  // `dir`/opened.txt) and puts `dir`/bin first in PATH.
  explicit FakeOpener(const std::string& dir);
  ~FakeOpener();
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  // What was opened, once `count` lines have come (or after 10 s).
  std::vector<std::string> Opened(size_t count) const;

 private:
  std::string opened_;
  std::string old_path_;
};

}  // namespace testing_support
