// Whole-file reads of files another account may control: the bytes of a
// regular file up to the maximum the caller names; a larger file (a sparse
// one costs its owner nothing) or something that is not a file is refused,
// saying which, with nothing read or allocated for it.
#include "platform/folder_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/child_process.h"
#include "support/prefix_fixture.h"

namespace {

using platform::FileRefusal;

class FolderReaderTest : public testing_support::PrefixTest {};

TEST_F(FolderReaderTest, AWholeFileReadTakesAtMostTheCallersMaximum) {
  constexpr uint64_t kMax = 4096;
  const std::string path = scratch() + "/file";
  const struct {
    const char* name;
    uint64_t size;  // a sparse file of this size, or a FIFO when 0
    bool read;
    FileRefusal::Kind refusal;
    const char* reason;
  } cases[] = {
      {"at the maximum", kMax, true, FileRefusal::Kind::kNone, ""},
      {"one byte over", kMax + 1, false, FileRefusal::Kind::kTooLarge, "holds 4097 bytes, more than the 4096 it may"},
      {"a sparse file of 64 GiB", uint64_t{64} << 30, false, FileRefusal::Kind::kTooLarge,
       "holds 68719476736 bytes, more than the 4096 it may"},
      {"a FIFO", 0, false, FileRefusal::Kind::kNotAFile, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    if (c.size == 0) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      // Its open waits for no writer (watched in a child, which a wait
      // would otherwise hold for good).
      ASSERT_TRUE(testing_support::RunForkedUnblocked([&] { return !platform::ReadRegularFile(path, kMax); },
                                                      std::chrono::seconds(20)));
    } else {
      testing_support::WriteFileText(path, "x");
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    }
    FileRefusal refusal;
    const std::optional<std::string> bytes = platform::ReadRegularFile(path, kMax, &refusal);
    EXPECT_EQ(bytes.has_value(), c.read);
    if (bytes) {
      EXPECT_EQ(*bytes, "x" + std::string(c.size - 1, '\0'));
    }
    EXPECT_EQ(refusal.kind, c.refusal);
    EXPECT_EQ(refusal.Reason(), c.reason);
    // The open file's own read keeps the same bound.
    if (const std::optional<platform::ReadableFile> file = platform::OpenRegularFile(path)) {
      EXPECT_EQ(file->ReadAll(kMax).has_value(), c.read);
    }
  }
  // Missing: nothing, and nothing refused.
  unlink(path.c_str());
  FileRefusal refusal;
  EXPECT_FALSE(platform::ReadRegularFile(path, kMax, &refusal));
  EXPECT_FALSE(refusal);
}

}  // namespace
