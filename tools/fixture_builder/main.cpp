// fixture_builder: makes the component archives that the services stand-in
// serves and the answers that point at them.
//
//   fixture_builder --out DIR [--version V] [--exp-id ID]
//                   [--component TYPE:NAME:VERSION[:EXIT]]... [--store-exe PATH]
//                   [--filler NAME:BYTES]... [--mixed-filler NAME:BYTES]...
//                   [--archive-base URL]
//
// Writes into DIR:
//   files/<NAME>.7z          one 7z archive per component
//   client_update.json       {"code":0,"data":{"components":[{"md5","name","size","type",
//                            "url","version"}...],"exp_id","version"}}, each url
//                            "{{base_url}}/files/<NAME>.7z"
//   downloader_policy.json   {"data":{"download_url","need_update":0,"policy_id":1,
//                            "supply_id":1},"msg":"SUCCESS"}
// Without --component, one client component "1:Peloris:<V>" is made (V
// defaults to 1.0.1.0).
//
// --filler adds "filler.bin", BYTES of pseudo-random (incompressible) data,
// to the archive of component NAME, which is then stored without
// compression, so that large fixtures are quick to build and to unpack.
// --mixed-filler adds "filler.bin" too, its first half pseudo-random, its
// second half text-like (lines of words and numbers); that archive is
// compressed with LZMA2 at its fastest level, as shipped archives are
// compressed.
//
// --archive-base points the components' urls at URL/files/<NAME>.7z (e.g.
// another server holding a copy of files/) instead of the stand-in itself.
//
// Every archive holds a Setup.exe (a shell script) that appends the arguments
// it got to $PELORIS_SETUP_RECORD, else to setup_args.txt beside itself, one
// line per run: the component's name and each argument in double quotes.
// Then it exits with EXIT (default 0).
//
// The client component (type 1) also holds what the install stage waits for
// (PelorisLauncher.exe, Uninstall.exe, resources/icon/apk.ico) and, under
// payload/, the store client stand-in PelorisStore.exe (--store-exe, default
// the one built beside this tool) and Peloris.exe.  Its Setup.exe does what
// the client's setup does for the installer: it reads InstallPath from
// HKLM\SOFTWARE\Quendar\Peloris with the prefix's reg.exe, copies the
// launcher and the uninstaller into <InstallPath>\Application (where the
// shortcuts, the URL protocol and the uninstall entry point), the two
// programs into <InstallPath>\Application\<VERSION>, and writes the client's
// "Version" value under HKLM\SOFTWARE\Quendar\Peloris\Peloris; without that
// value the client never counts as installed.  The prefix is
// $PELORIS_PREFIX (else ~/.peloris); $PELORIS_REG overrides the reg.exe path.
#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Component {
  int type = 1;
  std::string name;
  std::string version;
  int exit_code = 0;
};

struct Entry {
  std::string path;
  std::string data;
  bool executable = false;
  uint64_t filler = 0;  // bytes of filler data written instead of `data`
  bool mixed = false;   // the filler: half pseudo-random, half text-like
};

uint64_t NextRandom(uint64_t& state) {  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

// Writes `size` pseudo-random bytes in blocks.
bool WriteFiller(archive* a, uint64_t size) {
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = 0x9E3779B97F4A7C15ull;
  while (size > 0) {
    for (uint64_t& word : block) word = NextRandom(state);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, block.size() * sizeof(uint64_t)));
    if (archive_write_data(a, block.data(), n) != static_cast<la_ssize_t>(n)) return false;
    size -= n;
  }
  return true;
}

// Writes `size` bytes of text: lines of words from a small vocabulary and
// numbers, in blocks; compresses about as well as logs and resources do.
bool WriteText(archive* a, uint64_t size) {
  static const char* const kWords[] = {
      "install", "component", "archive", "version", "window", "service", "network", "resource",
      "package", "config",    "image",   "launch",  "update", "record",  "shared",  "memory",
      "system",  "device",    "driver",  "screen",  "player", "market",  "client",  "status",
      "return",  "value",     "string",  "object",  "thread", "buffer",  "stream",  "signal"};
  constexpr size_t kBlock = 1 << 20;
  std::string block;
  block.reserve(kBlock + 256);
  uint64_t state = 0xD1B54A32D192ED03ull;
  while (size > 0) {
    block.clear();
    while (block.size() < kBlock) {
      const uint64_t r = NextRandom(state);
      for (int w = 0; w < 8; ++w) {
        block += kWords[(r >> (w * 5)) & 31];
        block += (w == 3) ? " = " : " ";
      }
      block += std::to_string((r >> 40) % 100000);
      block += '\n';
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kBlock));
    if (archive_write_data(a, block.data(), n) != static_cast<la_ssize_t>(n)) return false;
    size -= n;
  }
  return true;
}

bool WriteMixedFiller(archive* a, uint64_t size) {
  return WriteFiller(a, size / 2) && WriteText(a, size - size / 2);
}

// Names and versions end up in file names, scripts and URLs.
bool SafeToken(const std::string& s) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

bool ParseComponent(const std::string& text, Component* out) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ':')) parts.push_back(part);
  if (parts.size() < 3 || parts.size() > 4) return false;
  char* end = nullptr;
  out->type = static_cast<int>(std::strtol(parts[0].c_str(), &end, 10));
  if (parts[0].empty() || *end != '\0' || out->type < 0 || out->type > 7) return false;
  out->name = parts[1];
  out->version = parts[2];
  if (parts.size() == 4) {
    out->exit_code = static_cast<int>(std::strtol(parts[3].c_str(), &end, 10));
    if (parts[3].empty() || *end != '\0' || out->exit_code < 0 || out->exit_code > 255) return false;
  }
  return SafeToken(out->name) && SafeToken(out->version);
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return ss.str();
}

bool WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  return static_cast<bool>(out);
}

std::string RecordLines(const std::string& name) {
  return "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
         "record=${PELORIS_SETUP_RECORD:-$here/setup_args.txt}\n"
         "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' \"%s\"' \"$a\"; done; printf '\\n'; } "
         ">> \"$record\"\n";
}

std::string GenericSetup(const Component& c) {
  return "#!/bin/sh\n"
         "# Setup of the " + c.name + " component (test fixture): records its arguments.\n" +
         RecordLines(c.name) + "exit " + std::to_string(c.exit_code) + "\n";
}

std::string ClientSetup(const Component& c) {
  return "#!/bin/sh\n"
         "# Setup of the client component (test fixture): installs the client's\n"
         "# launcher and uninstaller into <InstallPath>\\Application, its programs into\n"
         "# <InstallPath>\\Application\\<version>, and registers the version.\n" +
         RecordLines(c.name) +
         "prefix=${PELORIS_PREFIX:-$HOME/.peloris}\n"
         "reg=${PELORIS_REG:-$prefix/drive_c/Windows/System32/reg.exe}\n"
         "install_path=$(\"$reg\" query 'HKLM\\SOFTWARE\\Quendar\\Peloris' /v InstallPath "
         "| sed -n 's/^    InstallPath    REG_SZ    //p')\n"
         "if [ -z \"$install_path\" ]; then echo 'Setup: no InstallPath' >&2; exit 2; fi\n"
         "win_dir=\"$install_path\\\\Application\\\\" + c.version + "\"\n"
         "# C:\\a\\b -> <prefix>/dosdevices/c:/a/b\n"
         "letter=$(printf '%s' \"$win_dir\" | cut -c1 | tr 'A-Z' 'a-z')\n"
         "rest=$(printf '%s' \"$win_dir\" | cut -c3- | tr '\\\\' '/')\n"
         "dir=\"$prefix/dosdevices/$letter:$rest\"\n"
         "mkdir -p \"$dir\" || exit 3\n"
         "for f in PelorisStore.exe Peloris.exe; do\n"
         "  cp \"$here/payload/$f\" \"$dir/$f\" && chmod 755 \"$dir/$f\" || exit 3\n"
         "done\n"
         "for f in PelorisLauncher.exe Uninstall.exe; do\n"
         "  cp \"$here/$f\" \"$dir/../$f\" && chmod 755 \"$dir/../$f\" || exit 3\n"
         "done\n"
         "\"$reg\" add 'HKLM\\SOFTWARE\\Quendar\\Peloris\\Peloris' /v Version /t REG_SZ /d '" +
         c.version + "' /f >/dev/null || exit 4\n"
         "exit " + std::to_string(c.exit_code) + "\n";
}

std::string Script(const std::string& what) {
  return "#!/bin/sh\n# " + what + " (test fixture)\nexit 0\n";
}

// A 1x1 32-bit icon.
std::string TinyIcon() {
  const unsigned char ico[] = {
      0, 0, 1, 0, 1, 0,                                   // ICONDIR
      1, 1, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0,  // ICONDIRENTRY
      40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0,   // BITMAPINFOHEADER
      0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0,
      0x20, 0x80, 0xe0, 0xff,  // the pixel (BGRA)
      0, 0, 0, 0,              // AND mask
  };
  return std::string(reinterpret_cast<const char*>(ico), sizeof ico);
}

bool WriteArchive(const fs::path& path, const std::vector<Entry>& entries, std::string* error) {
  archive* a = archive_write_new();
  bool stored = false, compressed = false;
  for (const Entry& e : entries) {
    stored = stored || (e.filler > 0 && !e.mixed);
    compressed = compressed || (e.filler > 0 && e.mixed);
  }
  bool ok = archive_write_set_format_7zip(a) == ARCHIVE_OK &&
            (!stored || archive_write_set_format_option(a, "7zip", "compression", "store") == ARCHIVE_OK) &&
            (!compressed ||
             (archive_write_set_format_option(a, "7zip", "compression", "lzma2") == ARCHIVE_OK &&
              archive_write_set_format_option(a, "7zip", "compression-level", "1") == ARCHIVE_OK)) &&
            archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const Entry& e : entries) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, e.executable ? 0755 : 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.filler > 0 ? e.filler : e.data.size()));
    archive_entry_set_mtime(entry, std::time(nullptr), 0);
    ok = archive_write_header(a, entry) == ARCHIVE_OK &&
         (e.filler > 0 ? (e.mixed ? WriteMixedFiller(a, e.filler) : WriteFiller(a, e.filler))
                       : (e.data.empty() || archive_write_data(a, e.data.data(), e.data.size()) ==
                                                static_cast<la_ssize_t>(e.data.size())));
    archive_entry_free(entry);
  }
  if (!ok) *error = archive_error_string(a) ? archive_error_string(a) : "archive error";
  if (archive_write_close(a) != ARCHIVE_OK && ok) {
    *error = archive_error_string(a) ? archive_error_string(a) : "archive close error";
    ok = false;
  }
  archive_write_free(a);
  return ok;
}

std::string DefaultStoreExe() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  fs::path self(std::string(exe, static_cast<size_t>(n)));
  return (self.parent_path().parent_path() / "peloris_store" / "PelorisStore.exe").string();
}

int Usage() {
  std::fprintf(stderr,
               "usage: fixture_builder --out DIR [--version V] [--exp-id ID]\n"
               "       [--component TYPE:NAME:VERSION[:EXIT]]... [--store-exe PATH]\n"
               "       [--filler NAME:BYTES]... [--mixed-filler NAME:BYTES]...\n"
               "       [--archive-base URL]\n");
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "fixture_builder: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, version = "1.0.1.0", exp_id, store_exe = DefaultStoreExe();
  std::string archive_base = "{{base_url}}";
  bool have_exp_id = false;
  std::vector<Component> components;
  std::map<std::string, std::pair<uint64_t, bool>> fillers;  // bytes, mixed
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--out") {
      out = value;
    } else if (arg == "--version") {
      version = value;
    } else if (arg == "--exp-id") {
      exp_id = value;
      have_exp_id = true;
    } else if (arg == "--store-exe") {
      store_exe = value;
    } else if (arg == "--archive-base") {
      archive_base = value;
    } else if (arg == "--filler" || arg == "--mixed-filler") {
      const size_t colon = value.rfind(':');
      char* end = nullptr;
      const unsigned long long bytes =
          colon == std::string::npos ? 0 : std::strtoull(value.c_str() + colon + 1, &end, 10);
      if (colon == std::string::npos || !SafeToken(value.substr(0, colon)) || bytes == 0 || *end != '\0')
        return Fail("bad filler: " + value);
      fillers[value.substr(0, colon)] = {bytes, arg == "--mixed-filler"};
    } else if (arg == "--component") {
      Component c;
      if (!ParseComponent(value, &c)) return Fail("bad component: " + value);
      components.push_back(c);
    } else {
      return Usage();
    }
  }
  if (out.empty()) return Usage();
  if (!SafeToken(version)) return Fail("bad version: " + version);
  if (components.empty()) components.push_back({1, "Peloris", version, 0});

  std::error_code ec;
  fs::create_directories(fs::path(out) / "files", ec);
  if (ec) return Fail("cannot create " + out + ": " + ec.message());

  std::vector<std::vector<Entry>> contents;
  for (const Component& c : components) {
    std::vector<Entry>& entries = contents.emplace_back();
    if (c.type == 1) {
      bool ok = false;
      const std::string store = ReadFile(store_exe, &ok);
      if (!ok || store.empty()) return Fail("cannot read the store client stand-in " + store_exe);
      entries = {
          {"Setup.exe", ClientSetup(c), true},
          {"PelorisLauncher.exe", Script("the client's launcher"), true},
          {"Uninstall.exe", Script("the client's uninstaller"), true},
          {"resources/icon/apk.ico", TinyIcon(), false},
          {"payload/PelorisStore.exe", store, true},
          {"payload/Peloris.exe", Script("the client"), true},
      };
    } else {
      entries = {
          {"Setup.exe", GenericSetup(c), true},
          {"component.txt", c.name + " " + c.version + "\n", false},
      };
    }
    if (auto it = fillers.find(c.name); it != fillers.end()) {
      entries.push_back({"filler.bin", "", false, it->second.first, it->second.second});
    }
  }
  // One thread per archive: compressing large fillers takes a while.
  std::vector<std::string> errors(components.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < components.size(); ++i) {
    writers.emplace_back([&, i] {
      const fs::path path = fs::path(out) / "files" / (components[i].name + ".7z");
      std::string error;
      if (!WriteArchive(path, contents[i], &error)) errors[i] = path.string() + ": " + error;
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const std::string& error : errors)
    if (!error.empty()) return Fail(error);

  json list = json::array();
  for (const Component& c : components) {
    const fs::path archive_path = fs::path(out) / "files" / (c.name + ".7z");
    bool ok = false;
    const std::string bytes = ReadFile(archive_path.string(), &ok);
    if (!ok) return Fail("cannot read back " + archive_path.string());
    list.push_back({{"md5", platform::Md5HexLower(bytes)},
                    {"name", c.name},
                    {"size", bytes.size()},
                    {"type", c.type},
                    {"url", archive_base + "/files/" + c.name + ".7z"},
                    {"version", c.version}});
  }

  json data = {{"components", list}, {"version", version}};
  if (have_exp_id) data["exp_id"] = exp_id;
  const json update = {{"code", 0}, {"data", data}};
  const json policy = {{"data",
                        {{"download_url", "{{base_url}}/files/PelorisInstaller.exe"},
                         {"need_update", 0},
                         {"policy_id", 1},
                         {"supply_id", 1}}},
                       {"msg", "SUCCESS"}};
  if (!WriteFile(fs::path(out) / "client_update.json", update.dump(2) + "\n") ||
      !WriteFile(fs::path(out) / "downloader_policy.json", policy.dump(2) + "\n"))
    return Fail("cannot write the answers into " + out);
  return 0;
}
