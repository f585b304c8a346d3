// reg.exe: reads and changes the prefix registry from a shell, as Windows'
// reg does.
//
//   reg query  <KEY> [/v name | /ve] [/s]
//   reg add    <KEY> [/v name | /ve] [/t type] [/d data] [/f]
//   reg delete <KEY> [/v name | /ve | /va] [/f]
//
// KEY is ROOT\path with ROOT one of HKLM, HKCU, HKCR or their long names.
// Options start with "/" or "-" and ignore case.  Exit code 0 on success,
// 1 on failure with an "ERROR: ..." line on stderr.  Without /f, add and
// delete ask on stdin before they overwrite or delete; anything but "y" or
// "yes" cancels.  The prefix is that of the platform layer (PELORIS_PREFIX).
// query /s descends at most 512 levels (Windows' limit): deeper sub-keys end
// it with one "ERROR: ..." line and exit code 1.  delete removes a key tree
// in one transaction (platform::reg::DeleteTree).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

namespace reg = platform::reg;
using platform::WideToUtf8;

constexpr int kOk = 0;
constexpr int kFailed = 1;

constexpr const char* kUsage =
    "REG QUERY KeyName [/v ValueName | /ve] [/s]\n"
    "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/d Data] [/f]\n"
    "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
    "\n"
    "  KeyName   ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR\n"
    "  Type      REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY\n"
    "            (default REG_SZ); REG_MULTI_SZ items are separated by \\0\n";

struct TypeName {
  uint32_t type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {reg::kRegNone, "REG_NONE"},         {reg::kRegSz, "REG_SZ"},
    {reg::kRegExpandSz, "REG_EXPAND_SZ"}, {reg::kRegBinary, "REG_BINARY"},
    {reg::kRegDword, "REG_DWORD"},       {reg::kRegMultiSz, "REG_MULTI_SZ"},
    {reg::kRegQword, "REG_QWORD"},
};

std::string TypeToName(uint32_t type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "REG_0x%x", type);
  return buf;
}

int Fail(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n";
  return kFailed;
}

int SyntaxError(const std::string& op) {
  return Fail("Invalid syntax.\nType \"REG " + op + " /?\" for usage.");
}

int RegistryError(uint32_t code) {
  switch (code) {
    case platform::kErrorFileNotFound:
      return Fail("The system was unable to find the specified registry key or value.");
    case platform::kErrorAccessDenied: return Fail("Access is denied.");
    case platform::kErrorInvalidParameter: return Fail("The parameter is incorrect.");
    case platform::kErrorDiskFull: return Fail("There is not enough space on the disk.");
    case platform::kErrorTimeout: return Fail("The registry is busy; try again.");
    case platform::kErrorInvalidData: return Fail("The registry file is damaged or unreadable.");
    default: return Fail("The registry operation failed (error " + std::to_string(code) + ").");
  }
}

// ---------------------------------------------------------------------------
// Command line

struct Options {
  std::string op;  // QUERY, ADD, DELETE (upper case)
  reg::Root root = reg::Root::kLocalMachine;
  std::wstring root_name;  // long name, for output
  std::wstring path;       // below the root, without outer backslashes
  std::optional<std::wstring> value;  // /v name or /ve ("")
  bool all_values = false;            // /va
  bool recurse = false;               // /s
  bool force = false;                 // /f
  std::optional<std::wstring> type;   // /t
  std::optional<std::wstring> data;   // /d
};

std::wstring Upper(const std::wstring& s) { return platform::ToUpperInvariant(s); }

bool IsOption(const std::wstring& arg, const wchar_t* name) {
  return (arg.size() >= 2 && (arg[0] == L'/' || arg[0] == L'-')) && Upper(arg.substr(1)) == name;
}

std::wstring RootLongName(reg::Root root) {
  switch (root) {
    case reg::Root::kLocalMachine: return L"HKEY_LOCAL_MACHINE";
    case reg::Root::kCurrentUser: return L"HKEY_CURRENT_USER";
    case reg::Root::kClassesRoot: return L"HKEY_CLASSES_ROOT";
  }
  return L"";
}

// Parses "ROOT\path"; false when the root is not one we know.
bool ParseKey(std::wstring key, Options* o) {
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  const size_t cut = key.find(L'\\');
  auto root = reg::ParseRoot(key.substr(0, cut));
  if (!root) return false;
  o->root = *root;
  o->root_name = RootLongName(*root);
  o->path = cut == std::wstring::npos ? L"" : key.substr(cut + 1);
  return true;
}

// Returns an exit code when the command line cannot be run (or was /?).
std::optional<int> ParseArgs(const std::vector<std::wstring>& args, Options* o) {
  if (args.empty()) return SyntaxError("/?");
  o->op = WideToUtf8(Upper(args[0]));
  if (IsOption(args[0], L"?")) {
    std::cout << kUsage;
    return kOk;
  }
  if (o->op != "QUERY" && o->op != "ADD" && o->op != "DELETE") {
    return Fail("Invalid syntax.\nType \"REG /?\" for usage.");
  }
  if (args.size() >= 2 && IsOption(args[1], L"?")) {
    std::cout << kUsage;
    return kOk;
  }
  if (args.size() < 2) return SyntaxError(o->op);
  if (!ParseKey(args[1], o)) {
    return Fail("Invalid key name.\nType \"REG " + o->op + " /?\" for usage.");
  }
  const bool query = o->op == "QUERY", add = o->op == "ADD", del = o->op == "DELETE";
  for (size_t i = 2; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (IsOption(a, L"V") && has_next && !o->value) {
      o->value = args[++i];
    } else if (IsOption(a, L"VE") && !o->value) {
      o->value = L"";
    } else if (IsOption(a, L"VA") && del && !o->all_values) {
      o->all_values = true;
    } else if (IsOption(a, L"S") && query && !o->recurse) {
      o->recurse = true;
    } else if (IsOption(a, L"F") && (add || del) && !o->force) {
      o->force = true;
    } else if (IsOption(a, L"T") && add && has_next && !o->type) {
      o->type = args[++i];
    } else if (IsOption(a, L"D") && add && has_next && !o->data) {
      o->data = args[++i];
    } else {
      return SyntaxError(o->op);
    }
  }
  if (o->all_values && o->value) return SyntaxError(o->op);
  return std::nullopt;
}

// Asks a yes/no question on stdout; true only for y or yes.
bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  for (auto& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return answer == "Y" || answer == "YES";
}

int Canceled() {
  std::cout << "The operation was canceled by the user.\n";
  return kOk;
}

std::string KeyDisplay(const Options& o, const std::wstring& path) {
  return WideToUtf8(path.empty() ? o.root_name : o.root_name + L"\\" + path);
}

std::wstring Child(const std::wstring& path, const std::wstring& name) {
  return path.empty() ? name : path + L"\\" + name;
}

// ---------------------------------------------------------------------------
// query

std::string Hex(const std::vector<uint8_t>& data) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string FormatData(const reg::Value& v) {
  const auto& d = v.data;
  switch (v.type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: {
      std::wstring text = platform::Utf16LeToWide(d.data(), d.size());
      text = text.substr(0, text.find(L'\0'));
      return WideToUtf8(text);
    }
    case reg::kRegMultiSz: {
      std::wstring text = platform::Utf16LeToWide(d.data(), d.size());
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      std::string out;
      size_t start = 0;
      while (start <= text.size()) {
        const size_t end = std::min(text.find(L'\0', start), text.size());
        if (start != 0) out += "\\0";
        out += WideToUtf8(text.substr(start, end - start));
        start = end + 1;
      }
      return text.empty() ? std::string() : out;
    }
    case reg::kRegDword:
    case reg::kRegQword: {
      if (d.size() != (v.type == reg::kRegDword ? 4u : 8u)) return Hex(d);
      uint64_t n = 0;
      for (size_t i = 0; i < d.size(); ++i) n |= static_cast<uint64_t>(d[i]) << (8 * i);
      char buf[32];
      std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(n));
      return buf;
    }
    default: return Hex(d);
  }
}

void PrintValue(const std::wstring& name, const reg::Value& v) {
  std::cout << "    " << (name.empty() ? "(Default)" : WideToUtf8(name)) << "    "
            << TypeToName(v.type) << "    " << FormatData(v) << "\n";
}

// Prints a key's values (all, or the one asked for) under its header.
// Returns how many values were printed.
int PrintValues(const Options& o, const std::wstring& path,
                const std::vector<std::pair<std::wstring, reg::Value>>& values) {
  int printed = 0;
  for (const auto& [name, value] : values) {
    if (o.value && !platform::EqualsIgnoreCase(name, *o.value)) continue;
    if (printed++ == 0) std::cout << "\n" << KeyDisplay(o, path) << "\n";
    PrintValue(name, value);
  }
  if (!printed && o.value && o.value->empty() && !o.recurse) {
    // /ve on a key without a default value.
    std::cout << "\n" << KeyDisplay(o, path) << "\n    (Default)    REG_SZ    (value not set)\n";
    printed = 1;
  }
  return printed;
}

// The same for the key at `path`, its values read first.
int PrintKeyValues(const Options& o, const std::wstring& path, bool* failed) {
  std::vector<std::pair<std::wstring, reg::Value>> values;
  if (uint32_t rc = reg::EnumValues(o.root, path, &values)) {
    RegistryError(rc);
    *failed = true;
    return 0;
  }
  return PrintValues(o, path, values);
}

// How far /s descends below the key asked for: Windows' limit on the
// depth of the registry.
constexpr int kMaxQueryDepth = 512;

// Recursive query: each key with its values, then its sub-keys, at most
// kMaxQueryDepth levels down (one walk of the tree, reg::WalkTree).  A key
// whose sub-keys lie deeper ends the walk with one line that names it
// (`stopped` and `failed` then); so does a failed read, with its error.
int QueryTree(const Options& o, bool* failed, bool* stopped) {
  int matches = 0;
  const uint32_t rc = reg::WalkTree(o.root, o.path, kMaxQueryDepth, [&](const reg::WalkedKey& key) {
    const std::wstring path = key.path.empty() ? o.path : Child(o.path, key.path);
    if (o.value) {
      matches += PrintValues(o, path, key.values);
    } else {
      std::cout << "\n" << KeyDisplay(o, path) << "\n";
      for (const auto& [name, value] : key.values) PrintValue(name, value);
      ++matches;
    }
    if (key.deeper) {
      std::cout << std::flush;
      Fail("The search stops at " + KeyDisplay(o, path) + ": its sub-keys lie more than " +
           std::to_string(kMaxQueryDepth) + " levels down.");
      *failed = *stopped = true;
    }
    return true;
  });
  if (rc != platform::kErrorSuccess) {
    std::cout << std::flush;
    RegistryError(rc);
    *failed = *stopped = true;
  }
  return matches;
}

int Query(const Options& o) {
  if (uint32_t rc = reg::OpenKey(o.root, o.path, false)) return RegistryError(rc);
  bool failed = false;
  if (o.recurse) {
    bool stopped = false;
    const int matches = QueryTree(o, &failed, &stopped);
    if (stopped) return kFailed;  // its line is the last
    if (o.value) {
      if (matches == 0) return RegistryError(platform::kErrorFileNotFound);
      std::cout << "\nEnd of search: " << matches << " match(es) found.\n";
    } else {
      std::cout << "\n";
    }
    return failed ? kFailed : kOk;
  }
  if (o.value) {
    if (PrintKeyValues(o, o.path, &failed) == 0)
      return failed ? kFailed : RegistryError(platform::kErrorFileNotFound);
    std::cout << "\n";
    return failed ? kFailed : kOk;
  }
  std::cout << "\n" << KeyDisplay(o, o.path) << "\n";
  std::vector<std::pair<std::wstring, reg::Value>> values;
  if (uint32_t rc = reg::EnumValues(o.root, o.path, &values)) return RegistryError(rc);
  for (const auto& [name, value] : values) PrintValue(name, value);
  std::vector<std::wstring> subkeys;
  if (uint32_t rc = reg::EnumSubKeys(o.root, o.path, &subkeys)) return RegistryError(rc);
  std::cout << "\n";
  for (const auto& name : subkeys) std::cout << KeyDisplay(o, Child(o.path, name)) << "\n";
  return kOk;
}

// ---------------------------------------------------------------------------
// add

std::optional<uint64_t> ParseNumber(const std::wstring& text, uint64_t max) {
  if (text.empty()) return 0;
  std::string s = WideToUtf8(text);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s = s.substr(2);
  }
  uint64_t n = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (n > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return n;
}

void AppendUtf16(std::vector<uint8_t>* out, const std::wstring& text) {
  const auto bytes = platform::WideToUtf16Le(text);
  out->insert(out->end(), bytes.begin(), bytes.end());
  out->push_back(0);
  out->push_back(0);
}

// The bytes that /t and /d describe; nothing when the data does not fit the type.
std::optional<std::vector<uint8_t>> EncodeData(uint32_t type, const std::wstring& data) {
  std::vector<uint8_t> out;
  switch (type) {
    case reg::kRegSz:
    case reg::kRegExpandSz:
      AppendUtf16(&out, data);
      return out;
    case reg::kRegMultiSz: {
      size_t start = 0;
      while (start < data.size()) {
        size_t end = data.find(L"\\0", start);
        if (end == std::wstring::npos) end = data.size();
        AppendUtf16(&out, data.substr(start, end - start));
        start = end + 2;
      }
      out.push_back(0);
      out.push_back(0);
      return out;
    }
    case reg::kRegDword:
    case reg::kRegQword: {
      const bool dword = type == reg::kRegDword;
      auto n = ParseNumber(data, dword ? 0xFFFFFFFFull : ~0ull);
      if (!n) return std::nullopt;
      for (size_t i = 0; i < (dword ? 4u : 8u); ++i) out.push_back(static_cast<uint8_t>(*n >> (8 * i)));
      return out;
    }
    case reg::kRegBinary: {
      if (data.size() % 2 != 0) return std::nullopt;
      for (size_t i = 0; i < data.size(); i += 2) {
        auto byte = ParseNumber(L"0x" + data.substr(i, 2), 0xFF);
        if (!byte) return std::nullopt;
        out.push_back(static_cast<uint8_t>(*byte));
      }
      return out;
    }
  }
  return std::nullopt;
}

int Add(const Options& o) {
  uint32_t type = reg::kRegSz;
  if (o.type) {
    bool known = false;
    for (const auto& t : kTypeNames) {
      if (t.type != reg::kRegNone && WideToUtf8(Upper(*o.type)) == t.name) {
        type = t.type;
        known = true;
      }
    }
    if (!known) return Fail("Invalid value type.\nType \"REG ADD /?\" for usage.");
  }
  if (!o.value && (o.type || o.data)) return SyntaxError(o.op);
  std::optional<std::vector<uint8_t>> bytes;
  if (o.value) {
    bytes = EncodeData(type, o.data.value_or(L""));
    if (!bytes) return Fail("Invalid data for " + TypeToName(type) + ".");
  }
  if (uint32_t rc = reg::CreateKey(o.root, o.path)) return RegistryError(rc);
  if (o.value) {
    reg::Value existing;
    if (!o.force && reg::QueryValue(o.root, o.path, *o.value, &existing) == platform::kErrorSuccess) {
      const std::string shown = o.value->empty() ? "(Default)" : WideToUtf8(*o.value);
      if (!Confirm("Value " + shown + " exists, overwrite")) return Canceled();
    }
    if (uint32_t rc = reg::SetValue(o.root, o.path, *o.value, type, bytes->data(), bytes->size()))
      return RegistryError(rc);
  }
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

// ---------------------------------------------------------------------------
// delete

int Delete(const Options& o) {
  if (uint32_t rc = reg::OpenKey(o.root, o.path, false)) return RegistryError(rc);
  if (o.value) {
    const std::string shown = o.value->empty() ? "(Default)" : WideToUtf8(*o.value);
    if (!o.force && !Confirm("Delete the registry value " + shown)) return Canceled();
    if (uint32_t rc = reg::DeleteValue(o.root, o.path, *o.value)) return RegistryError(rc);
  } else if (o.all_values) {
    if (!o.force && !Confirm("Delete all values under the registry key " + KeyDisplay(o, o.path)))
      return Canceled();
    std::vector<std::pair<std::wstring, reg::Value>> values;
    if (uint32_t rc = reg::EnumValues(o.root, o.path, &values)) return RegistryError(rc);
    for (const auto& v : values) {
      if (uint32_t rc = reg::DeleteValue(o.root, o.path, v.first)) return RegistryError(rc);
    }
  } else {
    if (o.path.empty()) return Fail("Invalid key name.\nType \"REG DELETE /?\" for usage.");
    if (!o.force && !Confirm("Permanently delete the registry key " + KeyDisplay(o, o.path)))
      return Canceled();
    if (uint32_t rc = reg::DeleteTree(o.root, o.path)) return RegistryError(rc);
  }
  std::cout << "The operation completed successfully.\n";
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(platform::Utf8ToWide(argv[i]));
    Options o;
    if (auto done = ParseArgs(args, &o)) return *done;
    if (o.op == "QUERY") return Query(o);
    if (o.op == "ADD") return Add(o);
    return Delete(o);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
