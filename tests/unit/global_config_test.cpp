/*
 * Checks the installer's global configuration: install-config JSON read from a trailer at the end
 * of the executable or from --from-source, the type and value checks on its keys, command-line
 * options that override them, the registry marks written afterwards, default folders chosen from
 * described drives, and the pull-up and SDK predicates. Every test builds a fresh GlobalConfig
 * through Run, which writes a trailer-less program file when none is named, captures the log of
 * one step and returns it, so tests can assert on fields and log lines together. Trailer builds
 * the appended block from a TrailerBlock whose fields default to a well-formed block and can be
 * spoiled one at a time.
 */
#include "src/global_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/drive_fixture.h"
#include "support/log_capture.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::reg::Root;
using testing_support::Drive;
using testing_support::kGiB;

// The key the marks are written under; the same key plus "\\Peloris" is where an installed
// client's version is read.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Quendar\\Peloris";

// MD5 of the bytes as 32 hex digits in the chosen case; the trailer reader accepts either case, as
// the table shows.
std::string Md5Hex(const std::string& bytes, bool upper) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// The 40-byte block after the JSON bytes; a well-formed one unless a setter
// says otherwise.
struct TrailerBlock {
  // Written low byte first, so Magic(0xF40E) puts the same two bytes in swapped order, which must
  // fail.
  uint16_t magic = 0x0EF4;
  std::optional<uint32_t> length;     // default: the JSON's size
  std::optional<std::string> digest;  // default: upper-case MD5 of the JSON
  // The byte right after the digest; any value other than NUL fails, and it is logged as an MD5
  // mismatch.
  char after_digest = 0;

  // Each setter returns the block, so a case can spoil a field inline, as in Block().Length(0).
  TrailerBlock& Magic(uint16_t v) { magic = v; return *this; }
  TrailerBlock& Length(uint32_t v) { length = v; return *this; }
  TrailerBlock& Digest(std::string v) { digest = std::move(v); return *this; }
  TrailerBlock& AfterDigest(char v) { after_digest = v; return *this; }
};
// Starts a setter chain from the well-formed defaults.
TrailerBlock Block() { return {}; }

// Lays out the JSON, then 2 magic bytes, 4 length bytes, the digest text, the byte after the
// digest and one filler byte; with the default 32-digit digest the block is 2+4+32+1+1 = 40 bytes.
std::string Trailer(const std::string& json, const TrailerBlock& b = {}) {
  std::string out = json;
  const uint32_t length = b.length.value_or(static_cast<uint32_t>(json.size()));
  out.push_back(static_cast<char>(b.magic & 0xFF));
  out.push_back(static_cast<char>(b.magic >> 8));
  // Length low byte first: the 37-byte JSON of the table gives 25 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out += b.digest.value_or(Md5Hex(json, true));
  out.push_back(b.after_digest);
  out.push_back('\xAA');  // not read
  return out;
}

// Program bytes for the crafted files: the 4-byte ELF tag and 200 bytes of 0x11, 204 in all, with
// no trailer after them.
const std::string kProgram = std::string("\x7F" "ELF", 4) + std::string(200, '\x11');

class GlobalConfigTest : public testing_support::PrefixTest {
 protected:
  // Each test resets the environment under the product name and clears the remembered
  // client-installed answer, which otherwise lasts for the whole process.
  void SetUp() override {
    PrefixTest::SetUp();
    Environment::Instance().Init(L"Peloris");
    ResetClientInstalledForTesting();
    // A plain machine: C: a rotating NTFS disk with room.
    testing_support::DescribeDrive(prefix(), scratch(), Drive('C').Ssd(0).Free(80 * kGiB));
  }

  // Builds a record from `args` (program name added), runs `step` on it
  // with the log open, and returns the log text of that run.
  template <typename Step>
  std::string Run(const std::vector<std::string>& args, Step step,
                  const std::string& trailer_file = "") {
    std::vector<const char*> argv{"PelorisInstaller.exe"};
    for (const auto& a : args) argv.push_back(a.c_str());
    // emplace replaces the record of any earlier Run, so each case starts from defaults.
    config_.emplace(static_cast<int>(argv.size()), argv.data());
    // With no file named, the record reads a written file holding only kProgram, so the JSON can
    // come only from the arguments.
    config_->trailer_file = trailer_file.empty() ? scratch() + "/no-trailer.exe" : trailer_file;
    if (trailer_file.empty()) testing_support::WriteFileText(config_->trailer_file, kProgram);
    // The counter gives each capture its own name.
    testing_support::LogCapture log("run" + std::to_string(++runs_));
    step(*config_);
    return log.Take();
  }
  std::string WriteExe(const std::string& name, const std::string& bytes) {
    const std::string path = scratch() + "/" + name;
    testing_support::WriteFileText(path, bytes);
    return path;
  }

  std::optional<GlobalConfig> config_;
  int runs_ = 0;
};

// Only the install-config step: trailer or --from-source, then the JSON.
void InitInstall(GlobalConfig& c) { c.InitInstallConfig(); }
// The full start-up followed by the registry marks.
void InitAll(GlobalConfig& c) {
  c.Init();
  c.WriteRegistryMarks();
}

// --- Trailer --------------------------------------------------------------

struct TrailerCase {
  const char* name;
  std::string file;        // the whole file
  const char* log_line;    // the line ReadInstallConfig logs; "" when it read
  std::string source;      // install_source afterwards
  uint64_t channel_id;
};

// Every failing case leaves the source empty and the channel at its default of 2000; the
// type-error case reads its trailer, so its source is kept, but its JSON does not apply.
TEST_F(GlobalConfigTest, TrailerTable) {
  const std::string json = R"({"channel_id":70000,"install_mode":1})";
  // Six NULs after the JSON: the length and digest cover them, the text stops before them.
  const std::string padded = json + std::string(6, '\0');
  // A NUL inside the JSON: the text ends there, leaving {"channel_id":5}.
  const std::string cut = R"({"channel_id":5})" + std::string(1, '\0') + R"(,"install_mode":2})";
  const std::string type_error = R"({"channel_id":70000,"install_mode":true})";
  // One byte more than 1 MiB, which the reader refuses as a length.
  const std::string big(1024 * 1024 + 1, ' ');
  // The JSON padded with NULs to exactly 1 MiB, the largest length that still reads.
  const std::string whole_mib = json + std::string(1024 * 1024 - json.size(), '\0');
  // A file under 40 bytes, empty included, fails while reading the block; a length larger than the
  // bytes before the block fails the read, e.g. 38 for the 37-byte JSON with no program bytes in
  // front.
  const TrailerCase cases[] = {
      {"upper-case digest", kProgram + Trailer(json), "", json, 70000},
      {"lower-case digest", kProgram + Trailer(json, Block().Digest(Md5Hex(json, false))), "", json,
       70000},
      {"zero padding counts in the digest, not in the text", kProgram + Trailer(padded), "", json,
       70000},
      {"text ends at an embedded NUL", kProgram + Trailer(cut), "", R"({"channel_id":5})", 5},
      {"trailer only, no program bytes", Trailer(json), "", json, 70000},
      {"wrong digest", kProgram + Trailer(json, Block().Digest(Md5Hex("x", true))),
       "install json md5 mismatch", "", 2000},
      {"digest not followed by NUL", kProgram + Trailer(json, Block().AfterDigest('0')),
       "install json md5 mismatch", "", 2000},
      {"digest of padding left out", kProgram + Trailer(padded, Block().Digest(Md5Hex(json, true))),
       "install json md5 mismatch", "", 2000},
      {"wrong magic", kProgram + Trailer(json, Block().Magic(0xF40E)), "compare magic failed.", "",
       2000},
      {"no trailer", kProgram, "compare magic failed.", "", 2000},
      {"length 0", kProgram + Trailer(json, Block().Length(0)), "compare magic failed.", "", 2000},
      {"length past the file", kProgram + Trailer(json, Block().Length(100000)), "ReadFile failed.",
       "", 2000},
      {"length of the whole file plus one",
       Trailer(json, Block().Length(static_cast<uint32_t>(json.size() + 1))), "ReadFile failed.", "",
       2000},
      {"text padded with zeros to exactly 1 MiB", kProgram + Trailer(whole_mib), "", json, 70000},
      {"length over 1 MiB", kProgram + Trailer(big), "ReadFile failed.", "", 2000},
      {"length of all ones", kProgram + Trailer(json, Block().Length(0xFFFFFFFFu)), "ReadFile failed.",
       "", 2000},
      {"file shorter than the block", std::string(39, '\0'), "ReadFile read magic block failed.",
       "", 2000},
      {"empty file", "", "ReadFile read magic block failed.", "", 2000},
      {"type error in one key", kProgram + Trailer(type_error), "", type_error, 2000},
  };
  for (const TrailerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = WriteExe("crafted.exe", c.file);
    const std::string log = Run({}, InitInstall, exe);
    EXPECT_EQ(config_->install_source, c.source);
    EXPECT_EQ(config_->report_data, c.source);
    EXPECT_EQ(*config_->install.channel_id, c.channel_id);
    if (*c.log_line) {
      EXPECT_NE(log.find(std::string("[ReadInstallConfig]: ") + c.log_line + "\n"),
                std::string::npos)
          << log;
    } else {
      // A successful read logs nothing under ReadInstallConfig.
      EXPECT_EQ(log.find("[ReadInstallConfig]"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("[InitInstallConfig]: install source: " + c.source + "\n"),
              std::string::npos)
        << log;
    // A channel of 2000 marks the cases whose JSON did not apply, so exactly those must log the
    // parse failure.
    const bool parses = c.channel_id != 2000;
    EXPECT_EQ(log.find("[InitInstallConfig]: parse install json failed: ") != std::string::npos,
              !parses)
        << log;
  }
}

TEST_F(GlobalConfigTest, MissingExecutableLogsSizeFailure) {
  // A file that does not exist fails at the size query, before any read.
  const std::string log = Run({}, InitInstall, scratch() + "/missing.exe");
  EXPECT_NE(log.find("[ReadInstallConfig]: GetFileSizeEx failed.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[InitInstallConfig]: parse install json failed: "), std::string::npos);
  EXPECT_TRUE(config_->install_source.empty());
}

// --- Install-config JSON ----------------------------------------------------

TEST_F(GlobalConfigTest, JsonAppliesEveryKey) {
  const std::string json = R"({
    "channel_id": 4294967301, "build_id": 77, "source_trace": "ZevudUda", "version": "3.1.0.9",
    "client_type": -3, "peloris_main_version": "5.0.0.1", "app_type": 4, "app_id": "com.game.x",
    "display_name": "\u6e38\u620f", "auto_start_market": true, "create_desktop_link": false,
    "create_start_menu_link": 0, "create_service": 2.9, "show_tray_icon": 0,
    "client_pseudo_protocol": "peloris://open?x=1", "carousel_image_url": ["https://a/1.png", "b"],
    "install_mode": 2, "pullup_type": 0, "app_pullup_type": 2, "install_priority": -1,
    "extra_info": {"kept": true}})";
  Run({"--from-source", json}, InitInstall);
  const InstallConfig& i = config_->install;
  EXPECT_EQ(*i.channel_id, 4294967301u);
  EXPECT_EQ(*i.build_id, 77u);
  EXPECT_EQ(*i.source_trace, "ZevudUda");
  EXPECT_EQ(*i.version, "3.1.0.9");
  EXPECT_EQ(*i.client_type, -3);
  EXPECT_EQ(*i.peloris_main_version, "5.0.0.1");
  EXPECT_EQ(*i.app_type, 4);
  EXPECT_EQ(*i.app_id, "com.game.x");
  EXPECT_EQ(*i.display_name, "\xE6\xB8\xB8\xE6\x88\x8F");
  EXPECT_EQ(*i.auto_start_market, 1);
  EXPECT_EQ(*i.create_desktop_link, 0);
  EXPECT_EQ(*i.create_start_menu_link, 0);
  EXPECT_EQ(*i.create_service, 2);
  EXPECT_EQ(*i.show_tray_icon, 0);
  EXPECT_EQ(*i.client_pseudo_protocol, "peloris://open?x=1");
  EXPECT_EQ(*i.carousel_image_url, (std::vector<std::string>{"https://a/1.png", "b"}));
  EXPECT_EQ(*i.install_mode, 2);
  EXPECT_EQ(*i.pullup_type, 0);
  EXPECT_EQ(*i.app_pullup_type, 2);
  EXPECT_EQ(*i.install_priority, -1);
  ASSERT_EQ(config_->carousel_images.size(), 2u);
  EXPECT_FALSE(config_->carousel_images[0].downloaded);
  EXPECT_EQ(config_->carousel_images[0].url, "https://a/1.png");
  EXPECT_TRUE(config_->carousel_images[1].local_path.empty());
  // "ZevudUda" in source_trace marks an SDK source; the predicate test shows the match is exact.
  EXPECT_TRUE(config_->IsSdkSource());
  EXPECT_FALSE(config_->ShouldPullUpApp());  // app_pullup_type 2
  // The pseudo-protocol text is removed once from the source text.
  std::string expected = json;
  expected.erase(expected.find("peloris://open?x=1"), 18);
  EXPECT_EQ(config_->install_source, expected);
  EXPECT_EQ(config_->report_data, expected);
}

// Each text is the whole install-config JSON; `mode` is install_mode after
// it (nothing: the JSON failed and every default stands).
struct JsonCase {
  const char* name;
  const char* json;
  std::optional<int32_t> mode;
};

TEST_F(GlobalConfigTest, JsonTypeAndRangeTable) {
  // Floats are cut toward zero; a value outside its field's range or of the wrong type fails the
  // whole JSON; an array instead of an object fails nothing but sets nothing, so install_mode
  // stays 0 and no failure is logged.
  const JsonCase cases[] = {
      {"float truncated toward zero", R"({"install_mode": 2.7})", 2},
      {"negative float truncated toward zero", R"({"install_mode": -2.7})", -2},
      {"int32 minimum", R"({"install_mode": -2147483648})", INT32_MIN},
      {"not an object", R"([1, 2])", 0},
      {"boolean for a number", R"({"channel_id": 5, "install_mode": true})", std::nullopt},
      {"string for a number", R"({"install_mode": "1"})", std::nullopt},
      {"null for a number", R"({"install_mode": null})", std::nullopt},
      {"int32 overflow", R"({"install_mode": 2147483648})", std::nullopt},
      {"int32 underflow", R"({"install_mode": -2147483649})", std::nullopt},
      {"huge float", R"({"install_mode": 1e300})", std::nullopt},
      {"negative channel", R"({"install_mode": 1, "channel_id": -1})", std::nullopt},
      {"channel past uint64", R"({"install_mode": 1, "channel_id": 1.8446744073709552e19})",
       std::nullopt},
      {"number for a text", R"({"install_mode": 1, "version": 1})", std::nullopt},
      {"string for the list", R"({"install_mode": 1, "carousel_image_url": "a"})", std::nullopt},
      {"number in the list", R"({"install_mode": 1, "carousel_image_url": ["a", 1]})",
       std::nullopt},
      {"string for a flag", R"({"install_mode": 1, "show_tray_icon": "1"})", std::nullopt},
      {"syntax error", R"({"install_mode": 1,})", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Run({"--from-source", c.json}, InitInstall);
    const InstallConfig& i = config_->install;
    // A failed case expects the default 0.
    EXPECT_EQ(*i.install_mode, c.mode.value_or(0));
    EXPECT_EQ(log.find("parse install json failed: ") != std::string::npos, !c.mode.has_value())
        << log;
    if (!c.mode) {
      // Nothing of a failed JSON applies, not even its good keys.
      EXPECT_EQ(*i.channel_id, 2000u);
      EXPECT_TRUE(config_->carousel_images.empty());
      // The failure log ends with the raw text, so the empty case logs " raw: " straight before
      // the newline.
      EXPECT_NE(log.find(std::string(" raw: ") + c.json + "\n"), std::string::npos) << log;
    }
  }
}

TEST_F(GlobalConfigTest, OutsideValuesAreCheckedWhereTheyEnter) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* app_id;
    const char* protocol;
    const char* log;
  } cases[] = {
      {"json: bad app id keeps the default, other keys apply",
       {"--from-source", R"({"app_id": "../../x", "install_mode": 1})"}, "", "",
       "invalid app_id ignored: ../../x"},
      {"json: app id of 129 characters",
       {"--from-source", "{\"app_id\": \"" + std::string(129, 'a') + "\"}"}, "", "",
       "invalid app_id ignored"},
      {"json: foreign scheme", {"--from-source", R"({"client_pseudo_protocol": "http://x"})"},
       "", "", "invalid client_pseudo_protocol ignored: http://x"},
      {"json: control character",
       {"--from-source", R"({"client_pseudo_protocol": "peloris://a\nb"})"}, "", "",
       "invalid client_pseudo_protocol ignored"},
      {"json: DEL", {"--from-source", R"({"client_pseudo_protocol": "peloris://a\u007fb"})"}, "", "",
       "invalid client_pseudo_protocol ignored"},
      {"json: C1 control", {"--from-source", R"({"client_pseudo_protocol": "peloris://a\u009bb"})"}, "", "",
       "invalid client_pseudo_protocol ignored"},
      {"command line: DEL", {"--pseudo-protocol=peloris://a\x7F" "b"}, "", "",
       "invalid client_pseudo_protocol ignored"},
      {"command line: C1 control", {"--pseudo-protocol=peloris://a\xC2\x9B" "b"}, "", "",
       "invalid client_pseudo_protocol ignored"},
      {"command line: good values", {"--app-id=com.a-b_c.9", "--pseudo-protocol=peloris://x"},
       "com.a-b_c.9", "peloris://x", ""},
      {"command line: bad values keep the json's",
       {"--from-source", R"({"app_id": "keep", "client_pseudo_protocol": "peloris://keep"})",
        "--app-id=a b", "--pseudo-protocol=javascript:x"},
       "keep", "peloris://keep", "invalid client_pseudo_protocol ignored: javascript:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Run(c.args, [](GlobalConfig& g) {
      g.InitInstallConfig();
      // ParseCmd runs after InitInstallConfig, so a good command-line value overrides the JSON's
      // and a refused one leaves the JSON's in place.
      g.ParseCmd();
    });
    EXPECT_EQ(*config_->install.app_id, c.app_id);
    EXPECT_EQ(*config_->install.client_pseudo_protocol, c.protocol);
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

TEST_F(GlobalConfigTest, FromSourceReplacesTheTrailerAndIsMadeValidUtf8) {
  const std::string exe = WriteExe("with-trailer.exe", kProgram + Trailer(R"({"channel_id":9})"));
  // --from-source replaces the trailer entirely: the trailer's channel 9 is never read, and the
  // stray 0xFF byte becomes U+FFFD (EF BF BD) in the source text.
  const std::string log = Run({"--from-source={\"app_type\":3} \xFF"}, InitInstall, exe);
  EXPECT_EQ(log.find("[ReadInstallConfig]"), std::string::npos) << log;
  EXPECT_EQ(config_->install_source, "{\"app_type\":3} \xEF\xBF\xBD");
  // The given JSON has only app_type, so the channel keeps its default.
  EXPECT_EQ(*config_->install.channel_id, 2000u);
}

TEST_F(GlobalConfigTest, PseudoProtocolRemovedOnlyOnce) {
  const std::string json =
      R"({"client_pseudo_protocol":"peloris://","extra_info":"peloris://peloris://"})";
  Run({"--from-source", json}, InitInstall);
  // Only the first occurrence is cut, although extra_info holds two more copies.
  EXPECT_EQ(config_->install_source,
            R"({"client_pseudo_protocol":"","extra_info":"peloris://peloris://"})");
  EXPECT_EQ(config_->report_data, config_->install_source);
}

// --- Command line ---------------------------------------------------------

TEST_F(GlobalConfigTest, CommandLineTable) {
  const std::string json = R"({"channel_id":70000,"install_mode":1,"pullup_type":2})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int32_t mode;
    int32_t pullup;
    uint64_t channel;
  } cases[] = {
      {"separate form", {"--mode", "2"}, 2, 2, 70000},
      {"equals form", {"--mode=2"}, 2, 2, 70000},
      {"not a number keeps the json's", {"--mode=2x"}, 1, 2, 70000},
      {"option without value at the end", {"--pullup-type=0", "--mode"}, 1, 0, 70000},
      {"unknown options are ignored", {"--bogus", "--mode=0", "-x", "word"}, 0, 2, 70000},
      {"repeated option keeps the last good value", {"--mode=0", "--mode=2", "--mode=z"}, 2, 2,
       70000},
      {"forced channel", {"--force-channel=3000"}, 1, 2, 3000},
      {"negative channel is not a number", {"--force-channel=-3"}, 1, 2, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--from-source", json};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string log = Run(args, [](GlobalConfig& g) {
      g.InitInstallConfig();
      g.ParseCmd();
    });
    EXPECT_EQ(*config_->install.install_mode, c.mode);
    EXPECT_EQ(*config_->install.pullup_type, c.pullup);
    EXPECT_EQ(*config_->install.channel_id, c.channel);
    EXPECT_NE(log.find(fmt::format("[ParseCmd]: [PullupType]: {} [InstallMode]: {}\n", c.pullup,
                                   c.mode)),
              std::string::npos)
        << log;
    // The ForceChannel log appears only when --force-channel took effect; -3 is not read as a
    // number.
    EXPECT_EQ(log.find("[ForceChannel]") != std::string::npos, c.channel == 3000) << log;
  }
  // The separate-value form; the log names both the JSON's channel and the forced one.
  EXPECT_NE(Run({"--from-source", json, "--force-channel", "3000"}, [](GlobalConfig& g) {
              g.InitInstallConfig();
              g.ParseCmd();
            }).find("[ParseCmd]: [ForceChannel][Origin]:70000 [Force]: 3000\n"),
            std::string::npos);
}

TEST_F(GlobalConfigTest, EveryOptionReachesItsField) {
  // --disable-self-update takes the next argument as its value; "--sdk-product=" with nothing
  // after it still counts as present.
  Run({"--pullup-type=2", "--show-install-tips=5", "--disable-self-update", "1",
       "--full-install=1", "--auto-start-market=0", "--client-type=7", "--create-desktop-link=0",
       "--create-start-menu-link=0", "--show-tray-icon=0", "--app-id=com.x", "--app-install-mode=3",
       "--pseudo-protocol=peloris://p", "--download-directory=E:\\Cache\\Peloris",
       "--engine-type=2", "--install-action=1", "--install-ui=1", "--sdk-product="},
      InitAll);
  const GlobalConfig& g = *config_;
  EXPECT_EQ(*g.install.pullup_type, 2);
  EXPECT_TRUE(g.show_install_tips);
  EXPECT_TRUE(g.disable_self_update);
  EXPECT_TRUE(g.full_install);
  EXPECT_EQ(*g.install.auto_start_market, 0);
  EXPECT_EQ(*g.install.client_type, 7);
  EXPECT_EQ(*g.install.create_desktop_link, 0);
  EXPECT_EQ(*g.install.create_start_menu_link, 0);
  EXPECT_EQ(*g.install.show_tray_icon, 0);
  EXPECT_EQ(*g.install.app_id, "com.x");
  // --app-install-mode sets install_priority.
  EXPECT_EQ(*g.install.install_priority, 3);
  EXPECT_EQ(*g.install.client_pseudo_protocol, "peloris://p");
  EXPECT_EQ(g.component_dir, L"E:\\Cache\\Peloris");  // as given, no "Component"
  EXPECT_EQ(g.engine_type, 2);
  // --install-action=1 maps to kDownloadOnly.
  EXPECT_EQ(g.install_action, InstallAction::kDownloadOnly);
  EXPECT_EQ(g.install_ui, 1);
  EXPECT_EQ(g.sdk_product, "");
  EXPECT_TRUE(g.cmd_parser.Exist("sdk-product"));
  EXPECT_TRUE(g.ShouldPullUpApp());
}

TEST_F(GlobalConfigTest, DownloadDirectoryMustBeAbsoluteLocalWindowsPath) {
  for (const char* bad : {"relative\\dir", "C:\\a\\..\\..\\Windows", "\\\\server\\share",
                          "\\\\?\\C:\\x", "C:x", "/tmp/x", "C:\\a|b", ""}) {
    SCOPED_TRACE(bad);
    const std::string log = Run({std::string("--download-directory=") + bad}, InitAll);
    EXPECT_EQ(config_->component_dir, L"C:\\PelorisData\\Component");
    EXPECT_NE(log.find("invalid download-directory ignored"), std::string::npos) << log;
  }
}

// --- Start-up, registry marks ---------------------------------------------

TEST_F(GlobalConfigTest, DefaultsWithoutTrailerOrSource) {
  // Neither trailer nor --from-source: the empty JSON fails, so every field keeps its default.
  const std::string log = Run({}, InitAll);
  EXPECT_NE(log.find("[ReadInstallConfig]: compare magic failed.\n"), std::string::npos);
  EXPECT_NE(log.find("[InitInstallConfig]: install source: \n"), std::string::npos);
  EXPECT_NE(log.find("[InitInstallConfig]: parse install json failed: "), std::string::npos);
  EXPECT_NE(log.find("[Init]: install version: 1.0.0.0\n"), std::string::npos);
  const InstallConfig& i = config_->install;
  EXPECT_EQ(*i.channel_id, 2000u);
  EXPECT_EQ(*i.install_mode, 0);
  EXPECT_EQ(*i.pullup_type, 1);
  EXPECT_EQ(*i.client_type, -1);
  EXPECT_EQ(*i.create_service, 1);
  // SetUp describes only C:, so every folder lands there.
  EXPECT_EQ(config_->install_dir, L"C:\\Program Files\\Quendar\\Peloris");
  EXPECT_EQ(config_->data_dir, L"C:\\PelorisData");
  EXPECT_EQ(config_->component_dir, L"C:\\PelorisData\\Component");
  EXPECT_FALSE(config_->ShouldPullUpApp());
  EXPECT_FALSE(config_->IsSdkSource());
}

TEST_F(GlobalConfigTest, RegistryMarksWithoutTheClient) {
  const std::string json =
      R"({"channel_id":4294967301,"client_type":3,"client_pseudo_protocol":"peloris://go"})";
  const std::string log = Run({"--from-source", json}, InitAll);
  EXPECT_NE(log.find("[WriteRegistryMarks]: set channel id: 4294967301\n"), std::string::npos) << log;
  // The mark holds 5 for the JSON's 4294967301 (2^32 + 5), while the log line shows the full
  // value.
  EXPECT_EQ(platform::reg::GetQword(Root::kLocalMachine, kProductKey, L"ChannelId"),
            std::optional<uint64_t>(5));
  EXPECT_EQ(platform::reg::GetQword(Root::kLocalMachine, kProductKey, L"ClientType"),
            std::optional<uint64_t>(3));
  // ClientType is written under both the machine and the current-user root.
  EXPECT_EQ(platform::reg::GetQword(Root::kCurrentUser, kProductKey, L"ClientType"),
            std::optional<uint64_t>(3));
  // InstallSource holds the source text with the pseudo-protocol cut out.
  EXPECT_EQ(platform::reg::GetString(Root::kLocalMachine, kProductKey, L"InstallSource"),
            std::optional<std::wstring>(
                LR"({"channel_id":4294967301,"client_type":3,"client_pseudo_protocol":""})"));

  // --force-channel wins over the JSON in the mark too.
  Run({"--from-source", json, "--force-channel=3000"}, InitAll);
  EXPECT_EQ(platform::reg::GetQword(Root::kLocalMachine, kProductKey, L"ChannelId"),
            std::optional<uint64_t>(3000));
}

TEST_F(GlobalConfigTest, NoRegistryMarksWhenTheClientIsInstalled) {
  // A Version value under the client's key, together with both executables in the matching
  // versioned folder, makes the client count as installed.
  const std::wstring client_key = std::wstring(kProductKey) + L"\\Peloris";
  platform::reg::SetString(Root::kLocalMachine, client_key, L"Version", L"2.0.1.0");
  const std::string dir =
      prefix() + "/drive_c/Program Files/Quendar/Peloris/Application/2.0.1.0";
  fs::create_directories(dir);
  testing_support::WriteFileText(dir + "/PelorisStore.exe", "x");
  testing_support::WriteFileText(dir + "/Peloris.exe", "x");

  const std::string log = Run({"--from-source", R"({"channel_id":7})"}, InitAll);
  EXPECT_TRUE(IsClientInstalled());
  EXPECT_NE(log.find("install version: "), std::string::npos);
  EXPECT_EQ(log.find("set channel id"), std::string::npos) << log;
  for (const wchar_t* name : {L"ChannelId", L"ClientType", L"InstallSource"}) {
    platform::reg::Value v;
    // A non-zero query result: none of the three marks was written.
    EXPECT_NE(platform::reg::QueryValue(Root::kLocalMachine, kProductKey, name, &v), 0u);
  }
  // The answer is kept for the process, also after the client goes away.
  fs::remove(dir + "/Peloris.exe");
  EXPECT_TRUE(IsClientInstalled());
}

// --- Default folders --------------------------------------------------------

struct PathsCase {
  const char* name;
  std::vector<testing_support::FakeDrive> drives;
  const wchar_t* install_dir;
  const wchar_t* data_dir;
  char16_t ssd_letter;
  std::u16string candidates;
};

// Drives are described as in SetUp, where Ssd(0) marks a rotating disk. The install folder goes to
// the roomiest qualifying SSD letter with more than 20 whole GiB free, the data folder to the
// roomiest writable fixed drive; candidates are every fixed, non-USB, non-FAT32 SSD letter. D with
// 21 GiB less one byte counts as 20, so it stays a candidate but gets no folder.
TEST_F(GlobalConfigTest, DefaultPathsTable) {
  const PathsCase cases[] = {
      {"SSD with more than 20 GiB holds the install folder, data stays on the roomiest drive",
       {Drive('C').Ssd(0).Free(80 * kGiB), Drive('D').Free(21 * kGiB).Disk(1)},
       L"D:\\Program Files\\Quendar\\Peloris", L"C:\\PelorisData", u'D', u"D"},
      {"SSD with exactly 20 GiB is not used",
       {Drive('C').Ssd(0).Free(80 * kGiB), Drive('D').Free(20 * kGiB + kGiB - 1).Disk(1)},
       L"C:\\Program Files\\Quendar\\Peloris", L"C:\\PelorisData", 0, u"D"},
      {"removable SSD is no fixed drive",
       {Drive('C').Ssd(0).Free(80 * kGiB), Drive('D').Type(L"removable").Free(200 * kGiB).Disk(1)},
       L"C:\\Program Files\\Quendar\\Peloris", L"C:\\PelorisData", 0, u""},
      {"FAT32 SSD is passed over and no candidate",
       {Drive('C').Ssd(0).Free(80 * kGiB), Drive('D').FileSystem(L"FAT32").Free(200 * kGiB).Disk(1)},
       L"C:\\Program Files\\Quendar\\Peloris", L"C:\\PelorisData", 0, u""},
      {"USB SSD is passed over and no candidate",
       {Drive('C').Ssd(0).Free(80 * kGiB), Drive('D').Usb(true).Free(200 * kGiB).Disk(1)},
       L"C:\\Program Files\\Quendar\\Peloris", L"C:\\PelorisData", 0, u""},
      {"read-only roomy drive is never the data drive",
       {Drive('C').Free(30 * kGiB), Drive('E').Ssd(0).ReadOnly(true).Free(900 * kGiB).Disk(2)},
       L"C:\\Program Files\\Quendar\\Peloris", L"C:\\PelorisData", u'C', u"C"},
      {"two letters on one SSD: the roomier one",
       {Drive('C').Ssd(0).Free(10 * kGiB), Drive('D').Free(30 * kGiB).Disk(1),
        Drive('E').Free(60 * kGiB).Disk(1)},
       L"E:\\Program Files\\Quendar\\Peloris", L"E:\\PelorisData", u'E', u"DE"},
      {"no qualifying drive at all",
       {Drive('C').FileSystem(L"FAT32").Free(10 * kGiB)},
       L"C:\\Program Files\\Quendar\\Peloris", L"C:\\PelorisData", 0, u""},
  };
  for (const PathsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // D and E are hidden before each case so an earlier case's drives are gone; every case
    // describes C anew.
    for (char l : {'D', 'E'}) testing_support::HideDrive(l);
    for (const auto& d : c.drives) testing_support::DescribeDrive(prefix(), scratch(), d);
    Run({}, [](GlobalConfig& g) { g.InitDefaultPaths(); });
    EXPECT_EQ(config_->install_dir, c.install_dir);
    EXPECT_EQ(config_->data_dir, c.data_dir);
    EXPECT_EQ(config_->component_dir, std::wstring(c.data_dir) + L"\\Component");
    EXPECT_EQ(config_->ssd_letter, c.ssd_letter);
    // Compared as a UTF-16 string, so u"DE" means D and then E, in that order.
    EXPECT_EQ(std::u16string(config_->candidate_letters.begin(), config_->candidate_letters.end()),
              c.candidates);
  }
}

// --- Predicates -------------------------------------------------------------

TEST(GlobalConfigPredicates, PullUpAndSdkSource) {
  const char* argv[] = {"PelorisInstaller.exe"};
  GlobalConfig g(1, argv);
  struct Case {
    const char* app_id;
    int32_t app_pullup_type;
    bool pull_up;
  } cases[] = {
      {"", 0, false},
      {"com.game.x", 0, true},
      {"com.game.x", 1, true},
      {"com.game.x", 2, false},
      {"com.zevududa.install.", 0, false},
      {"com.zevududa.install.tool", 0, false},
      {"com.zevududa.installer", 0, true},
  };
  // Pull-up needs a non-empty app id and an app_pullup_type other than 2, and the id may not start
  // with "com.zevududa.install."; that prefix's trailing dot is why "com.zevududa.installer" still
  // pulls up.
  for (const Case& c : cases) {
    g.install.app_id = c.app_id;
    g.install.app_pullup_type = c.app_pullup_type;
    EXPECT_EQ(g.ShouldPullUpApp(), c.pull_up) << c.app_id << " " << c.app_pullup_type;
  }
  // IsSdkSource matches source_trace exactly: case and a trailing space both count.
  for (const auto& [trace, sdk] : std::vector<std::pair<std::string, bool>>{
           {"ZevudUda", true}, {"zevududa", false}, {"ZevudUda ", false}, {"", false}}) {
    g.install.source_trace = trace;
    EXPECT_EQ(g.IsSdkSource(), sdk) << trace;
  }
}

// Create publishes its record in g_global_config; a later call returns that same record, still
// holding the first call's options.
TEST(GlobalConfigCreate, PublishesOneRecord) {
  const char* argv[] = {"PelorisInstaller.exe", "--mode=2"};
  GlobalConfig* first = GlobalConfig::Create(2, argv);
  EXPECT_EQ(first, g_global_config);
  EXPECT_TRUE(first->cmd_parser.Exist("mode"));
  const char* other[] = {"PelorisInstaller.exe"};
  EXPECT_EQ(GlobalConfig::Create(1, other), first);
}

}  // namespace
