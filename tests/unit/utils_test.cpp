/*
 * Tests the shared utilities: an MD5 fed whole or in pieces, file digests, directory creation and
 * shell folders through Windows paths, hex and URL encoding, text conversions, GUID strings,
 * locale names, command-line quoting and XXTEA sealing with base64 framing. FileTest maps C:\work
 * onto a folder under the test prefix, so a Windows path given to a utility lands on a host file
 * the test writes or reads directly. LocaleTest saves LC_ALL, LC_MESSAGES and LANG before each
 * test and restores them after, since its cases overwrite all three.
 */
#include "common/utils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "platform/prefix.h"
#include "platform/text.h"
#include "support/prefix_fixture.h"

namespace {

// Feeds the text to Md5 in chunks of `piece` bytes, the last one shorter: 10 bytes in pieces of 7
// give Update calls of 7 and then 3. Empty text makes no Update call at all, so the digest is that
// of no data.
std::string Md5Hex(std::string_view text, size_t piece) {
  Md5 md5;
  for (size_t i = 0; i < text.size(); i += piece) {
    const size_t n = std::min(piece, text.size() - i);
    md5.Update(text.data() + i, static_cast<uint32_t>(n));
  }
  uint8_t digest[16];
  md5.Final(digest);
  return utils::BytesToHex(digest, 16);
}

TEST(Md5Test, RfcSuiteWholeAndInPieces) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    // 63, 64 and 65 end chunks just before, on and just past MD5's 64-byte block; 1 passes each
    // byte alone, and 1000 is longer than every text, so it gives a single call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
      EXPECT_EQ(Md5Hex(c.text, piece), c.digest) << '"' << c.text << "\" in pieces of " << piece;
    }
  }
}

TEST(Md5Test, FinalWipesTheContext) {
  Md5 md5;
  md5.Update("abc", 3);
  uint8_t digest[16];
  md5.Final(digest);
  // The wiped context holds zeros: nothing of the message stays behind.
  const auto* raw = reinterpret_cast<const uint8_t*>(&md5);
  // Every byte of the object counts, whatever its fields are, so one byte of state left unwiped
  // fails the test.
  EXPECT_TRUE(std::all_of(raw, raw + sizeof(Md5), [](uint8_t b) { return b == 0; }));
}

class FileTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // Host("") is the C:\work folder itself; without it every relative name below would have no
    // parent folder.
    std::filesystem::create_directories(Host(""));
  }
  // C:\work\<name> and its host path.
  std::wstring WinPath(const std::string& name) const {
    return L"C:\\work\\" + platform::Utf8ToWide(name);
  }
  std::string Host(const std::string& name) const { return prefix() + "/drive_c/work/" + name; }
};

TEST_F(FileTest, FileMd5) {
  testing_support::WriteFileText(Host("empty.bin"), "");
  EXPECT_EQ(utils::FileMd5(WinPath("empty.bin")), "D41D8CD98F00B204E9800998ECF8427E");
  // A missing file and an unmapped drive both give the text "null", not an empty string.
  EXPECT_EQ(utils::FileMd5(WinPath("missing.bin")), "null");
  EXPECT_EQ(utils::FileMd5(L"Q:\\unmapped\\file.bin"), "null");

  // Crosses the 64 KiB read blocks; checked against another MD5 implementation.
  std::string data(3 * 65536 + 17, '\0');
  // Bytes vary with the index, so a block read twice, dropped or out of place changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing_support::WriteFileText(Host("big.bin"), data);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // OpenSSL digests the same buffer in one call; len becomes 16, and BytesToHex renders both sides
  // alike.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  EXPECT_EQ(utils::FileMd5(WinPath("big.bin")), utils::BytesToHex(md, len));
}

TEST_F(FileTest, EnsureDirectoryAndShellFolders) {
  EXPECT_TRUE(utils::EnsureDirectory(WinPath("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(Host("a/b/c")));
  testing_support::WriteFileText(Host("file"), "x");
  // Any existing path counts as success and is left as it is, even a regular file; only creating
  // below it fails.
  EXPECT_TRUE(utils::EnsureDirectory(WinPath("file")));  // existing, of any kind
  EXPECT_TRUE(std::filesystem::is_regular_file(Host("file")));
  EXPECT_FALSE(utils::EnsureDirectory(WinPath("file/below")));
  EXPECT_FALSE(utils::EnsureDirectory(L"Q:\\unmapped"));

  using platform::KnownFolder;
  const struct {
    int csidl;
    KnownFolder folder;
  } cases[] = {
      {utils::kCsidlProgramFiles, KnownFolder::kProgramFiles},
      {utils::kCsidlAppData, KnownFolder::kRoamingAppData},
      {utils::kCsidlAppData | utils::kCsidlFlagCreate, KnownFolder::kRoamingAppData},
      {utils::kCsidlDesktop, KnownFolder::kDesktop},
      {utils::kCsidlCommonPrograms, KnownFolder::kCommonStartMenuPrograms},
      {utils::kCsidlLocalAppData, KnownFolder::kLocalAppData},
  };
  for (const auto& c : cases) {
    // Each shell-folder constant maps to its known folder; the create flag ORed in changes nothing
    // in the result.
    EXPECT_EQ(utils::GetShellFolderPath(c.csidl), platform::GetKnownFolder(c.folder)) << c.csidl;
  }
  EXPECT_EQ(*utils::GetShellFolderPath(utils::kCsidlProgramFiles), L"C:\\Program Files");
  // A constant outside the table gives no value rather than a path.
  EXPECT_FALSE(utils::GetShellFolderPath(0x7f).has_value());
}

TEST(TextTest, HexUrlAndConversions) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x10, 0xFF, 0x7E};
  EXPECT_EQ(utils::BytesToHex(bytes, sizeof(bytes)), "00AB10FF7E");
  // An empty view gives an empty string.
  EXPECT_EQ(utils::BytesToHex(std::string_view()), "");

  const struct {
    std::string in;
    const char* out;
  } url[] = {
      {"", ""},
      {"a b", "a%20b"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b&c=d/e?f%", "a%2Bb%26c%3Dd%2Fe%3Ff%25"},
      {"\xE6\x98\x9F", "%E6%98%9F"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  // Letters, digits and -._~ pass through; every other byte, NUL and each UTF-8 byte included,
  // becomes % and two upper-case hex digits, so a space, 0x20, becomes %20.
  for (const auto& c : url) EXPECT_EQ(utils::UrlEncode(c.in), c.out) << c.in;

  EXPECT_EQ(utils::Utf8ToWide("\xE6\x98\x9F-x"), L"\u661F-x");
  EXPECT_EQ(utils::WideToUtf8(L"\u661F-x"), "\xE6\x98\x9F-x");
  // The "ANSI" form holds the same UTF-8 bytes that WideToUtf8 gives.
  EXPECT_EQ(utils::WideToAnsi(L"C:\\\u661F"), "C:\\\xE6\x98\x9F");
  EXPECT_EQ(utils::Utf8ToWide(""), L"");
}

TEST(TextTest, NewGuidString) {
  // Upper-case hex only, in groups of 8, 4, 4, 4 and 12.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string guid = utils::NewGuidString();
    EXPECT_TRUE(std::regex_match(guid, shape)) << guid;
    seen.insert(guid);
  }
  // Fifty calls must give fifty different strings.
  EXPECT_EQ(seen.size(), 50u);
}

class LocaleTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }
  // Same order as values[] in CountryAndName, so index i sets the same variable in both.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(LocaleTest, CountryAndName) {
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const wchar_t* country;
    const wchar_t* name;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", L"CN", L"zh-CN"},
      {nullptr, "de_AT", "zh_CN.UTF-8", L"AT", L"de-AT"},
      {"en_US.UTF-8@euro", "de_AT", "zh_CN", L"US", L"en-US"},
      {"", "", "fr", L"DEFAULT_VALUE", L"fr-DEFAULT_VALUE"},
      {nullptr, nullptr, "C", L"DEFAULT_VALUE", L"DEFAULT_VALUE-DEFAULT_VALUE"},
      {"POSIX", nullptr, "zh_CN.UTF-8", L"DEFAULT_VALUE", L"DEFAULT_VALUE-DEFAULT_VALUE"},
      {nullptr, nullptr, "C.UTF-8", L"DEFAULT_VALUE", L"DEFAULT_VALUE-DEFAULT_VALUE"},
      {nullptr, nullptr, nullptr, L"DEFAULT_VALUE", L"DEFAULT_VALUE-DEFAULT_VALUE"},
  };
  // The first non-empty variable of LC_ALL, LC_MESSAGES, LANG decides: "en_US.UTF-8@euro" beats
  // de_AT and gives US and en-US, encoding and modifier dropped. Empty values are passed over, so
  // the "" row reads LANG "fr", which has no country: DEFAULT_VALUE, and fr-DEFAULT_VALUE. POSIX
  // in LC_ALL is not passed over; it, C, C.UTF-8 and no variable at all give DEFAULT_VALUE for
  // both parts.
  for (const auto& c : cases) {
    const char* values[] = {c.lc_all, c.lc_messages, c.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) setenv(kNames[i], values[i], 1);
      else unsetenv(kNames[i]);
    }
    EXPECT_EQ(utils::GetLocaleCountry(), c.country) << (c.lang ? c.lang : "(none)");
    EXPECT_EQ(utils::GetLocaleName(), c.name) << (c.lang ? c.lang : "(none)");
  }
}

TEST(CommandLineTest, BuildCommandLine) {
  const struct {
    CommandLineArgs args;
    const wchar_t* text;
  } cases[] = {
      {{}, L""},
      {{{"silent", "1"}}, L"--silent \"1\" "},
      {{{"empty", ""}}, L"--empty \"\" "},
      {{{"path", "C:\\Program Files\\Quendar"}}, L"--path \"C:\\\\Program Files\\\\Quendar\" "},
      {{{"q", "a\\\"b"}}, L"--q \"a\\\\\\\"b\" "},       // a\"b -> a\\\"b
      {{{"q", "say \"hi\""}}, L"--q \"say \\\"hi\\\"\" "},
      {{{"dir", "C:\\end\\"}}, L"--dir \"C:\\\\end\\\\\" "},
      {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, L"--B \"2\" --a \"3\" --b \"1\" "},
      {{{"name", "\xE6\x98\x9F"}}, L"--name \"\u661F\" "},
  };
  // Each pair becomes --key "value" and a space, keys in byte order whatever order they are given
  // in (B, 0x42, before a and b). Inside the quotes each backslash is doubled and each quote
  // becomes \", so a\"b becomes a\\\"b and a trailing backslash is doubled before the closing
  // quote.
  for (const auto& c : cases) EXPECT_EQ(utils::BuildCommandLine(c.args), c.text);
  EXPECT_EQ(utils::QuoteArgument(""), L"\"\" ");
  EXPECT_EQ(utils::QuoteArgument("x y"), L"\"x y\" ");
}

// Vectors from a separate implementation of the cipher and framing.
TEST(XxteaTest, KnownVectorsBothWays) {
  const struct {
    std::string key;
    std::string plain;
    const char* sealed;
  } cases[] = {
      {"0123456789abcdef", "hello", "RLCNXXTV2clqLa7d"},
      {"short", "abcd", "zQ/k0OR83Q8="},
      {"0123456789abcdefEXTRA", "The quick brown fox jumps over the lazy dog",
       "1l/HiJRd4ZaKvi1DHyK3qWDY3v5Ee0TkqTzc1MXQAQlYTlRtW+g+Ds8u5sOJH59R"},
      {std::string("k\0ignored", 9), std::string("\0\xff\x10", 3), "7/lCzQIz3tA="},
      {"", "a", "lh3gYRnsZcU="},
  };
  // Each vector is checked both ways: sealing gives exactly the text, and opening it gives the
  // plain bytes back.
  for (const auto& c : cases) {
    EXPECT_EQ(utils::XxteaEncryptToBase64(c.key, c.plain), c.sealed) << c.plain;
    EXPECT_EQ(utils::XxteaDecryptFromBase64(c.key, c.sealed), c.plain) << c.sealed;
  }
  // Key bytes after the first 16 and after a NUL do not count.
  EXPECT_EQ(utils::XxteaEncryptToBase64("0123456789abcdefOTHER", "hello"),
            utils::XxteaEncryptToBase64("0123456789abcdef", "hello"));
  // Key "k" seals as "k\0ignored" does, so the key ends at its NUL.
  EXPECT_EQ(utils::XxteaEncryptToBase64("k", std::string("\0\xff\x10", 3)), "7/lCzQIz3tA=");
}

TEST(XxteaTest, Framing) {
  const uint8_t five[] = {1, 2, 3, 4, 5};
  auto sealed = utils::XxteaEncrypt(five, 5, "key");
  ASSERT_TRUE(sealed.has_value());
  // Five bytes fill two 4-byte words, then a word stores the length: 12 bytes, whose base64 is 16
  // characters with no '=' since 12 is a multiple of 3.
  EXPECT_EQ(sealed->size(), 12u);  // two data words and the length word
  const std::string text = utils::XxteaEncryptToBase64("key", std::string_view("\1\2\3\4\5", 5));
  EXPECT_EQ(text.size(), 16u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(utils::XxteaDecryptFromBase64("key", text), std::string("\1\2\3\4\5", 5));
  auto opened = utils::XxteaDecrypt(sealed->data(), sealed->size(), "key");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::vector<uint8_t>(five, five + 5));

  // Nothing to seal fails, and the base64 form of it is "". Opening needs more than one word: 0, 3
  // and 4 bytes all fail.
  EXPECT_FALSE(utils::XxteaEncrypt(five, 0, "key").has_value());
  EXPECT_EQ(utils::XxteaEncryptToBase64("key", ""), "");
  EXPECT_FALSE(utils::XxteaDecrypt(five, 0, "key").has_value());
  EXPECT_FALSE(utils::XxteaDecrypt(five, 4, "key").has_value());  // one word never decrypts
  EXPECT_FALSE(utils::XxteaDecrypt(five, 3, "key").has_value());
}

TEST(XxteaTest, DecryptFailures) {
  const std::string good = utils::XxteaEncryptToBase64("key", "secret value");
  ASSERT_FALSE(good.empty());
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"abc", "not a multiple of 4"},
      {good.substr(1), "not a multiple of 4"},
      {"zQ==", "one byte: a single word"},
      {"AAAAAA==", "four bytes: a single word"},
      {good.substr(0, good.size() - 4), "a word missing: the stored length does not fit"},
      {std::string("\0AAAAAAA", 8), "nothing before the NUL"},
  };
  // Each malformed text opens to "", the one failure value of the base64 form.
  for (const auto& c : cases) EXPECT_EQ(utils::XxteaDecryptFromBase64("key", c.text), "") << c.why;
  // The wrong key fails the same way, not with other bytes.
  EXPECT_EQ(utils::XxteaDecryptFromBase64("other key", good), "");
  // Characters outside the alphabet are read as zero bits, never out of the table.
  EXPECT_NO_FATAL_FAILURE(utils::XxteaDecryptFromBase64("key", "\xff\x80***...!!!!"));
  // A NUL ends the text.
  EXPECT_EQ(utils::XxteaDecryptFromBase64("key", good + std::string("\0garbage", 8)),
            "secret value");
}

}  // namespace
