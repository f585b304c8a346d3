// The device-identifier DLL client.
//
// "orvid.dll" (an ELF shared object of the product, optional) lies in the
// program folder.  OrvidClient loads it once, initialises it through its
// export "a1" with the installer's app key, and reads the id through "b".
// param::GetO36 prefers the id stored in the registry value "O36" and
// stores a freshly read one there, so the DLL is asked only until it has
// answered once.
//
// The DLL is loaded only when neither the file nor its folder can be
// changed by another user (owned by this process's user or the
// administrator, not writable by group or others).
//
// All operations are thread-safe; nothing here logs, and nothing ever
// unloads the DLL.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/module.h"

class OrvidClient {
 public:
  // Results of Init.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kNoExecutablePath = 1;
  static constexpr int32_t kNoSeparator = 2;
  static constexpr int32_t kNoDll = 3;
  static constexpr int32_t kLoadFailed = 4;
  static constexpr int32_t kNoA1 = 5;
  static constexpr int32_t kA1Failed = 6;

  static constexpr size_t kIdBufferSize = 70;

  // The process's client; never destroyed.
  static OrvidClient& Instance();

  OrvidClient();
  OrvidClient(const OrvidClient&) = delete;
  OrvidClient& operator=(const OrvidClient&) = delete;

  // Initialises once: Init with the folder of the module holding this code,
  // then, when that fails, with the executable's folder.  True when the DLL
  // is initialised; a false result is tried again at the next call.
  bool EnsureInit();
  // Loads "orvid.dll" from `folder` (Windows form; empty: the executable's
  // folder) and calls "a1"; returns one of the results above (kOk also when
  // already initialised).
  int32_t Init(const std::wstring& folder);
  // The loaded module (loading it when not yet loaded); null with `code` set
  // on failure.
  platform::ModuleHandle LoadModule(int32_t* code, const std::wstring& folder);
  // The 70-byte id buffer: the id as the DLL wrote it, or all zero.  Calls
  // "b" while the buffer is empty and the DLL is initialised.
  const char* GetId();

 private:
  bool loaded_ = false;
  std::mutex init_mutex_;
  std::mutex read_mutex_;
  platform::ModuleHandle module_ = nullptr;
  std::array<char, kIdBufferSize> id_buffer_{};
  std::string app_key_;

  std::mutex ensure_mutex_;
  bool ensured_ = false;
};

namespace param {

// The device-identifier DLL's id: the registry's "O36" when set, else read
// from the DLL (and then stored in "O36"); empty when there is none.
std::string GetO36();
// The same with a given client (tests).
std::string GetO36(OrvidClient& client);

}  // namespace param
