// The installer, started in a fresh prefix with an install-config trailer
// or with --from-source, logs and records its configuration; a bad trailer
// takes the failure path and the defaults stand.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/captured_process.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::reg::Root;
using testing_support::ReadFileText;

// Registry key under HKEY_LOCAL_MACHINE where the installer writes its marks; ChannelMark,
// SourceMark and the ClientType check all read values from it.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";

// Hashes `bytes` with MD5 through OpenSSL's one-shot EVP_Digest and returns the digest as
// uppercase hex. The 16-byte digest gives 32 characters, which fill the digest part of the 40-byte
// trailer block.
std::string Md5Upper(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first, then low, so a digest byte 0xAB becomes "AB".
    out.push_back("0123456789ABCDEF"[md[i] >> 4]);
    out.push_back("0123456789ABCDEF"[md[i] & 15]);
  }
  return out;
}

// The JSON, padded with zeros to a multiple of 8 with the block, then the
// 40-byte block (magic, length, digest, NUL, one unread byte).
std::string Trailer(const std::string& json, bool good_digest = true) {
  std::string body = json;
  while ((body.size() + 40) % 8 != 0) body.push_back('\0');
  std::string out = body;
  out += "\xF4\x0E";
  // The length field holds the padded body size, not the JSON's own size. It is written low byte
  // first, so 40 is written as 0x28 0x00 0x00 0x00.
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  // The bad case hashes the body plus one extra byte. The digest then belongs to other bytes than
  // the ones stored, which is what drives the installer's md5-mismatch path.
  out += good_digest ? Md5Upper(body) : Md5Upper(body + "x");
  // The NUL after the digest and the one unread byte, both zero, bring the block to 2 + 4 + 32 + 1
  // + 1 = 40 bytes.
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

class InstallConfigE2e : public testing_support::PrefixTest {
 protected:
  // Runs `program` with `args` and returns every log line it wrote.  The
  // tests pass an install action that installs nothing, so that the run
  // ends successfully and its failure path cannot remove the marks.  Skips
  // the test while start-up does not yet run the configuration step.
  std::string RunInstaller(const std::string& program, const std::vector<std::string>& args) {
    platform::CapturedProcess installer;
    EXPECT_EQ(installer.Start(program, args), 0u) << program;
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ended = false;
    // Waits in 50 ms steps and drains whatever output is ready on each turn, so output is read
    // while the installer runs. That output only feeds the failure message.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      ended = installer.WaitForExit(std::chrono::milliseconds(50));
      for (std::string chunk; !(chunk = installer.ReadReady(4096)).empty();) output += chunk;
    }
    EXPECT_TRUE(ended) << "the installer did not end within 120 s: " << output;
    std::string log;
    const auto temp = platform::ToHostPath(platform::GetKnownFolder(platform::KnownFolder::kTemp) +
                                           L"\\Quendar\\Peloris");
    // The result comes from the .log files in the installer's temp folder, not from its output,
    // joined in directory-iteration order. It is empty when that folder does not exist.
    if (temp && fs::is_directory(*temp)) {
      for (const auto& entry : fs::directory_iterator(*temp)) {
        if (entry.path().extension() == ".log") log += ReadFileText(entry.path().string());
      }
    }
    return log;
  }
  // Every test asserts this first, so that a run that never reached the configuration step fails
  // at one clear point.
  static bool ConfigStepRan(const std::string& log) {
    return log.find("install source: ") != std::string::npos;
  }
  // nullopt when the value is absent; the tests compare against an engaged optional, so absence
  // fails the check.
  static std::optional<uint64_t> ChannelMark() {
    return platform::reg::GetQword(Root::kLocalMachine, kProductKey, L"ChannelId");
  }
  static std::optional<std::wstring> SourceMark() {
    return platform::reg::GetString(Root::kLocalMachine, kProductKey, L"InstallSource");
  }
};

// Passing the configuration on the command line means no trailer is read, so no ReadInstallConfig
// line may appear.
TEST_F(InstallConfigE2e, FromSourceIsLoggedAndRecorded) {
  const std::string json =
      R"({"channel_id":4294967301,"client_type":2,"client_pseudo_protocol":"peloris://x"})";
  const std::string log =
      RunInstaller(testing_support::BuiltProgram("PelorisInstaller.exe"),
                   {"--from-source", json, "--disable-self-update=1", "--mode=2", "--install-action=3"});
  ASSERT_TRUE(ConfigStepRan(log)) << log;
  EXPECT_NE(log.find("[InitInstallConfig]: install source: " + json + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ReadInstallConfig]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ParseCmd]: [PullupType]: 1 [InstallMode]: 2\n"), std::string::npos);
  EXPECT_NE(log.find("[WriteRegistryMarks]: set channel id: 4294967301\n"), std::string::npos);
  // The log shows the full channel id, but the mark holds only its low 32 bits: 4294967301 −
  // 4294967296 = 5.
  EXPECT_EQ(ChannelMark(), std::optional<uint64_t>(5));
  // The recorded source is not the JSON as passed: client_pseudo_protocol is stored empty.
  EXPECT_EQ(SourceMark(), std::optional<std::wstring>(
                              LR"({"channel_id":4294967301,"client_type":2,"client_pseudo_protocol":""})"));
  EXPECT_EQ(platform::reg::GetQword(Root::kLocalMachine, kProductKey, L"ClientType"),
            std::optional<uint64_t>(2));
}

TEST_F(InstallConfigE2e, TrailerOfTheInstallersOwnFile) {
  const std::string json = R"({"channel_id":70000,"install_mode":2,"app_id":"com.game.x"})";
  const std::string copy = scratch() + "/PelorisInstaller.exe";
  // The trailer goes on a copy, because the installer reads it from the end of its own executable
  // file. owner_all keeps the rewritten copy runnable.
  fs::copy_file(testing_support::BuiltProgram("PelorisInstaller.exe"), copy);
  testing_support::WriteFileText(copy, ReadFileText(copy) + Trailer(json));
  fs::permissions(copy, fs::perms::owner_all);

  const std::string log = RunInstaller(copy, {"--disable-self-update=1", "--force-channel=3000", "--install-action=3"});
  ASSERT_TRUE(ConfigStepRan(log)) << log;
  EXPECT_NE(log.find("[InitInstallConfig]: install source: " + json + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("parse install json failed"), std::string::npos) << log;
  // --force-channel overrides the trailer's channel: the log names both the trailer's 70000 and
  // the forced 3000, and the mark gets 3000.
  EXPECT_NE(log.find("[ParseCmd]: [ForceChannel][Origin]:70000 [Force]: 3000\n"),
            std::string::npos);
  EXPECT_EQ(ChannelMark(), std::optional<uint64_t>(3000));
  EXPECT_EQ(SourceMark(), std::optional<std::wstring>(platform::Utf8ToWide(json)));
}

// With a mismatched digest the trailer is dropped. The install source is empty, parsing that empty
// source fails, and the channel mark falls back to 2000 while the source mark is an empty string.
TEST_F(InstallConfigE2e, BadTrailerTakesTheFailurePath) {
  const std::string json = R"({"channel_id":70000,"install_mode":2})";
  const std::string copy = scratch() + "/PelorisInstaller.exe";
  fs::copy_file(testing_support::BuiltProgram("PelorisInstaller.exe"), copy);
  testing_support::WriteFileText(copy, ReadFileText(copy) + Trailer(json, /*good_digest=*/false));
  fs::permissions(copy, fs::perms::owner_all);

  const std::string log = RunInstaller(copy, {"--disable-self-update=1", "--mode=2", "--install-action=3"});
  ASSERT_TRUE(ConfigStepRan(log)) << log;
  EXPECT_NE(log.find("[ReadInstallConfig]: install json md5 mismatch\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[InitInstallConfig]: install source: \n"), std::string::npos);
  EXPECT_NE(log.find("[InitInstallConfig]: parse install json failed: "), std::string::npos);
  EXPECT_EQ(ChannelMark(), std::optional<uint64_t>(2000));
  EXPECT_EQ(SourceMark(), std::optional<std::wstring>(L""));
}

}  // namespace
