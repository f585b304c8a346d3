#include "support/prefix_fixture.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/named_objects.h"
#include "platform/prefix.h"

namespace testing_support {

void PrefixTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "peloris-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr);
  root_ = made;
  prefix_ = root_ + "/prefix";
  scratch_ = root_ + "/scratch";
  std::filesystem::create_directories(scratch_);
  setenv("PELORIS_PREFIX", prefix_.c_str(), 1);
  platform::ResetPrefixForTesting();
  platform::PrefixDir();
}

void PrefixTest::TearDown() {
  // Named objects that killed children of the test left behind.
  platform::SweepStaleNamedObjects();
  std::error_code ec;
  if (!root_.empty() && std::getenv("PELORIS_KEEP_TEST_PREFIX") == nullptr)
    std::filesystem::remove_all(root_, ec);
}

std::string PrefixTest::InstallLogPath() const {
  return prefix_ + "/drive_c/users/" + platform::GetDesktopUser().name + "/Temp/Quendar/Peloris/peloris_install.log";
}

std::string BuiltProgram(const std::string& relative) {
  return std::string(PELORIS_BINARY_DIR) + "/" + relative;
}

std::string ParamName(std::string_view text) {
  std::string name;
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

size_t CountOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) ADD_FAILURE() << "cannot write the fixture file " << path;
}

}  // namespace testing_support
