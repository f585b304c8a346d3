// Loader of the archive kit "7za.dll" (platform/kits/archive/archive_kit.h):
// loads the library that the installer wrote out of its resources and calls
// its 7z extraction and creation with Windows-form paths.
//
// Every failure comes back as an ArchiveKitError: the kit's code (AKIT_*,
// below 100 from the library, 100 and up from this loader) and a message
// that names the path or entry.  Nothing here logs or throws; the caller
// logs the error once.  A loaded library stays loaded for the life of the
// process; one ArchiveKit may be used from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kits/archive/archive_kit.h"

namespace platform {

struct ArchiveKitError {
  int code = AKIT_OK;
  std::string message;  // UTF-8
};

class ArchiveKit {
 public:
  // Loads the kit from `library_path` (Windows form).  Nothing with `error`
  // set to AKIT_E_LOAD when the file is missing or not a loadable object,
  // AKIT_E_INTERFACE when an export is missing or the library implements
  // another interface version.
  [[nodiscard]] static std::optional<ArchiveKit> Load(std::wstring_view library_path, ArchiveKitError* error);
  // Loads the kit carried in this executable's resource `type`/`id` from a
  // sealed memory file (module.h), never from a file on disk: what an
  // administrator run loads cannot be swapped by a user.  The library is
  // loaded once per process.  Errors as Load; a missing resource is
  // AKIT_E_LOAD.
  [[nodiscard]] static std::optional<ArchiveKit> LoadFromResource(std::string_view type, int id,
                                                    ArchiveKitError* error);

  // Extracts the 7z archive `archive` into the folder `folder` (both Windows
  // form) with the kit's safety rules: staged and renamed into place, the
  // whole archive refused when an entry would land outside `folder`.
  // Nothing on success.  Blocks until done.
  [[nodiscard]] std::optional<ArchiveKitError> Extract7z(std::wstring_view archive,
                                           std::wstring_view folder) const;

  // Writes the 7z archive `archive` holding the regular files `files`, each
  // at the top level under its own file name.  Nothing on success.
  [[nodiscard]] std::optional<ArchiveKitError> Create7z(std::wstring_view archive,
                                          const std::vector<std::wstring>& files) const;

 private:
  static std::optional<ArchiveKit> FromModule(void* module, uint32_t load_error,
                                              const std::string& shown, ArchiveKitError* error);
  using ExtractFn = int (*)(const char*, const char*, char*, size_t);
  using CreateFn = int (*)(const char*, const char* const*, const char* const*, size_t, char*,
                           size_t);
  ExtractFn extract_ = nullptr;
  CreateFn create_ = nullptr;
};

}  // namespace platform
