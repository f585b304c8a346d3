/*
 * Tests OrvidClient against a stub orvid.dll copied into a program folder on the test prefix's C:
 * drive. The stub appends each call to the log named by ORVID_STUB_LOG, and the ORVID_STUB_*
 * variables steer its results. Each test builds a folder, calls Init, GetId or param::GetO36, then
 * checks return codes, registry values and the exact call log. SetUp clears the O36 cache and the
 * stub variables so one test cannot leak into the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "src/report/orvid_client.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::reg::Root;

class OrvidClientTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    // Without this reset, GetO36 could answer from a value cached by an earlier test instead of
    // the registry or the DLL.
    Environment::Instance().ResetO36CacheForTesting();
    log_ = scratch() + "/orvid_calls.log";
    setenv("ORVID_STUB_LOG", log_.c_str(), 1);
    // Tests that need a non-default stub result set these variables themselves.
    unsetenv("ORVID_STUB_A1_RESULT");
    unsetenv("ORVID_STUB_B_FAILURES");
    unsetenv("ORVID_STUB_ID");
  }
  void TearDown() override {
    unsetenv("ORVID_STUB_LOG");
    PrefixTest::TearDown();
  }

  // A program folder on C: holding the given stub variant ("" for none);
  // returns its Windows path.
  std::wstring ProgramFolder(const std::string& variant, const std::string& name = "prog") {
    const std::string host = prefix() + "/drive_c/" + name;
    fs::create_directories(host);
    // 0755 keeps the folder unwritable by others, which Init requires.
    chmod(host.c_str(), 0755);
    // An empty variant leaves the folder without orvid.dll, which Init reports as kNoDll.
    if (!variant.empty())
      fs::copy_file(testing_support::BuiltProgram("tools/orvid_stub/" + variant + "/orvid.dll"),
                    host + "/orvid.dll", fs::copy_options::overwrite_existing);
    // The host folder prefix()/drive_c/name is seen as C:\name, e.g. "prog3" gives C:\prog3.
    return L"C:\\" + platform::Utf8ToWide(name);
  }

  // The stub logs one line per call, so an empty result means the DLL was never called.
  std::string Calls() { return testing_support::ReadFileText(log_); }

  std::string log_;
};

TEST_F(OrvidClientTest, InitResultsByDll) {
  struct Case {
    const char* variant;
    const char* a1_result;
    int32_t expected;
  } cases[] = {
      {"full", "0", OrvidClient::kOk},
      {"", "0", OrvidClient::kNoDll},
      {"no_a1", "0", OrvidClient::kNoA1},
      {"no_b", "0", OrvidClient::kOk},
      {"full", "7", OrvidClient::kA1Failed},
  };
  // Each case gets its own folder (prog0, prog1, ...), so one variant's DLL is not loaded for the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    setenv("ORVID_STUB_A1_RESULT", c.a1_result, 1);
    OrvidClient client;
    const std::wstring folder = ProgramFolder(c.variant, "prog" + std::to_string(n++));
    EXPECT_EQ(client.Init(folder), c.expected) << c.variant << " a1=" << c.a1_result;
    // Only the "full" stub with a1 succeeding yields an id beginning with 's'. "no_b" still
    // returns kOk but leaves GetId empty.
    EXPECT_EQ(client.GetId()[0], c.expected == OrvidClient::kOk && std::string(c.variant) == "full"
                                     ? 's' : '\0')
        << c.variant;
  }
}

TEST_F(OrvidClientTest, A1GetsTheAppKeyAndBReadsOnce) {
  OrvidClient client;
  ASSERT_EQ(client.Init(ProgramFolder("full")), OrvidClient::kOk);
  EXPECT_EQ(client.Init(L"C:\\elsewhere"), OrvidClient::kOk);  // already initialised
  EXPECT_STREQ(client.GetId(), "stub-orvid-id-0001");
  EXPECT_STREQ(client.GetId(), "stub-orvid-id-0001");
  // One a1 line despite two Init calls, and one b line despite two GetId calls: the module and the
  // id are both reused.
  EXPECT_EQ(Calls(), "a1 8KTQ3RZE672HVBXP 0 [] [] [] 0\nb 8KTQ3RZE672HVBXP 70\n");
}

TEST_F(OrvidClientTest, AFailingA1IsTriedAgainOnTheLoadedModule) {
  setenv("ORVID_STUB_A1_RESULT", "1", 1);
  OrvidClient client;
  const std::wstring folder = ProgramFolder("full");
  EXPECT_EQ(client.Init(folder), OrvidClient::kA1Failed);
  EXPECT_EQ(client.GetId()[0], '\0');  // not initialised: "b" is not asked
  setenv("ORVID_STUB_A1_RESULT", "0", 1);
  // The same client retries a1 on the module it already loaded.
  EXPECT_EQ(client.Init(folder), OrvidClient::kOk);
  EXPECT_STREQ(client.GetId(), "stub-orvid-id-0001");
}

TEST_F(OrvidClientTest, RefusesADllOthersCouldReplace) {
  OrvidClient client;
  const std::wstring folder = ProgramFolder("full");
  // A folder writable by others fails before any DLL call; the final log holds only the one
  // successful a1.
  chmod((prefix() + "/drive_c/prog").c_str(), 0777);
  EXPECT_EQ(client.Init(folder), OrvidClient::kLoadFailed);
  chmod((prefix() + "/drive_c/prog").c_str(), 0755);
  // The same check applies to the DLL file itself.
  chmod((prefix() + "/drive_c/prog/orvid.dll").c_str(), 0666);
  EXPECT_EQ(client.Init(folder), OrvidClient::kLoadFailed);
  chmod((prefix() + "/drive_c/prog/orvid.dll").c_str(), 0644);
  EXPECT_EQ(client.Init(folder), OrvidClient::kOk);
  EXPECT_EQ(Calls(), "a1 8KTQ3RZE672HVBXP 0 [] [] [] 0\n");
}

TEST_F(OrvidClientTest, GetO36StoresTheIdOnceTheDllAnswers) {
  Environment& env = Environment::Instance();
  const std::wstring key = env.product_key();

  // No DLL beside the program: empty, nothing stored, asked again next time.
  OrvidClient absent;
  EXPECT_EQ(param::GetO36(absent), "");
  // A missing DLL is not remembered, so every call tries again.
  EXPECT_EQ(param::GetO36(absent), "");
  EXPECT_FALSE(platform::reg::GetString(Root::kLocalMachine, key, L"O36"));

  // "b" fails the first time: nothing stored; the second call stores it.
  setenv("ORVID_STUB_B_FAILURES", "1", 1);
  OrvidClient client;
  ASSERT_EQ(client.Init(ProgramFolder("full")), OrvidClient::kOk);
  EXPECT_EQ(param::GetO36(client), "");
  EXPECT_FALSE(platform::reg::GetString(Root::kLocalMachine, key, L"O36"));
  EXPECT_EQ(param::GetO36(client), "stub-orvid-id-0001");
  EXPECT_EQ(platform::reg::GetString(Root::kLocalMachine, key, L"O36"), L"stub-orvid-id-0001");
  // A successful read is written under both roots.
  EXPECT_EQ(platform::reg::GetString(Root::kCurrentUser, key, L"O36"), L"stub-orvid-id-0001");

  // From now on the registry answers; the DLL is not asked again.
  EXPECT_EQ(param::GetO36(client), "stub-orvid-id-0001");
  // Only two b lines: the third GetO36 was answered from the registry.
  EXPECT_EQ(Calls(), "a1 8KTQ3RZE672HVBXP 0 [] [] [] 0\nb 8KTQ3RZE672HVBXP 70\nb 8KTQ3RZE672HVBXP 70\n");
}

TEST_F(OrvidClientTest, StoredO36WinsWithoutLoadingTheDll) {
  for (Root root : {Root::kLocalMachine, Root::kCurrentUser}) {
    Environment& env = Environment::Instance();
    env.ResetO36CacheForTesting();
    // Removing the LocalMachine value each pass makes the CurrentUser pass depend on CurrentUser
    // alone.
    platform::reg::DeleteValue(Root::kLocalMachine, env.product_key(), L"O36");
    ASSERT_EQ(platform::reg::SetString(root, env.product_key(), L"O36", L"stored-id"), 0u);
    OrvidClient client;
    EXPECT_EQ(param::GetO36(client), "stored-id");
    EXPECT_EQ(client.GetId()[0], '\0');
  }
  // Neither pass loaded or called the DLL.
  EXPECT_EQ(Calls(), "");
}

}  // namespace
