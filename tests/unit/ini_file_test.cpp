// Ini files whose size another account chooses: up to the ini maximum a
// file is read; a larger one (a sparse file of 64 GiB costs its owner
// nothing) reads as missing, is left alone by a key's write, and is still
// replaced by a whole-file write, with one log line giving its size.
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace {

namespace ini = platform::ini;

class IniFileTest : public testing_support::PrefixTest {};

TEST_F(IniFileTest, AFileAboveTheMaximumIsNotReadNorWrittenOverButReplacedWhole) {
  const std::string head = "[s]\r\nk=v\r\n";
  const struct {
    const char* name;
    std::wstring path;  // one per case: each file's line comes once per process
    uint64_t size;      // the head, then zeros
    bool usable;
  } cases[] = {
      {"at the maximum", L"C:\\at.ini", ini::kMaxFileBytes, true},
      {"one byte over", L"C:\\over.ini", ini::kMaxFileBytes + 1, false},
      {"a sparse file of 64 GiB", L"C:\\sparse.ini", uint64_t{64} << 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = *platform::ToHostPath(c.path);
    testing_support::WriteFileText(host, head);
    ASSERT_EQ(truncate(host.c_str(), static_cast<off_t>(c.size)), 0);
    testing_support::LogCapture log;

    EXPECT_EQ(ini::GetString(c.path, L"s", L"k", L"default", 64), c.usable ? L"v" : L"default");
    EXPECT_EQ(ini::GetInt(c.path, L"s", L"k", 7), c.usable ? 0 : 7);
    const uint32_t written = ini::WriteString(c.path, L"s", L"k", L"w");
    if (c.usable) {
      EXPECT_EQ(written, 0u);
      continue;
    }
    EXPECT_EQ(written, platform::kErrorAccessDenied);
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size) << "the file was written over";
    const std::string line = platform::WideToUtf8(c.path) + " holds " + std::to_string(c.size) +
                             " bytes, more than the 1048576 it may: not used";
    const std::string text = log.Take();
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged more than once\n" << text;

    EXPECT_EQ(ini::WriteWholeFile(c.path, head), 0u);
    EXPECT_EQ(testing_support::ReadFileText(host), head);
    EXPECT_EQ(ini::GetString(c.path, L"s", L"k", L"default", 64), L"v");
  }
}

}  // namespace
