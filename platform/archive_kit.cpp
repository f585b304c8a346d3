/*
 * Loads a kit library and forwards 7z extraction and creation to its exported functions,
 * converting every path to host form first. Load and LoadFromResource both hand the loaded module
 * to FromModule, which resolves the three exports and checks the interface version before
 * returning a kit. Extract7z and Create7z share one pattern: they map each Windows-form path with
 * HostPathOf and stop at the first failure. Then they call the kit with a zero-filled message
 * buffer and turn its return code into an optional error through FromKit.
 */
#include "platform/archive_kit.h"

#include <mutex>

#include "platform/module.h"
#include "platform/prefix.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// Size of the buffer each kit call gets for its error text; the buffer starts zero-filled, so a
// call that writes nothing leaves an empty message.
constexpr size_t kMessageSize = 1024;

std::optional<ArchiveKitError> Error(int code, std::string message) {
  return ArchiveKitError{code, std::move(message)};
}

// The host path of a Windows-form path, or the error naming it.
std::optional<std::string> HostPathOf(std::wstring_view path, std::optional<ArchiveKitError>* error) {
  std::optional<std::string> host = ToHostPath(path);
  // The caller passes this error on unchanged, so a path that cannot be mapped is always
  // AKIT_E_ARGUMENT with the path in UTF-8.
  if (!host) *error = Error(AKIT_E_ARGUMENT, "path outside the drives: " + WideToUtf8(path));
  return host;
}

std::optional<ArchiveKitError> FromKit(int code, const char* message) {
  // The message is ignored on success, even when the kit wrote text into it.
  if (code == AKIT_OK) return std::nullopt;
  return Error(code, message);
}

}  // namespace

std::optional<ArchiveKit> ArchiveKit::Load(std::wstring_view library_path, ArchiveKitError* error) {
  const std::string shown = WideToUtf8(library_path);
  std::optional<std::string> host = ToHostPath(library_path);
  if (!host) {
    // An unmappable library path counts as a load failure here, not as AKIT_E_ARGUMENT as in
    // Extract7z and Create7z.
    if (error) *error = ArchiveKitError{AKIT_E_LOAD, "path outside the drives: " + shown};
    return std::nullopt;
  }
  uint32_t load_error = 0;
  return FromModule(LoadModule(*host, &load_error), load_error, shown, error);
}

std::optional<ArchiveKit> ArchiveKit::LoadFromResource(std::string_view type, int id,
                                                       ArchiveKitError* error) {
  const std::string shown = "resource " + std::string(type) + " " + std::to_string(id);
  // One sealed copy per process, loaded on first use.
  static std::mutex mutex;
  // Stays null after a failed load, so the next call tries again; once set, every later call
  // reuses it and skips the resource lookup.
  static ModuleHandle module = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  // Kept as file-not-found when the resource is missing, because LoadSealedModule is then never
  // called to set it.
  uint32_t load_error = kErrorFileNotFound;
  if (module == nullptr) {
    if (std::optional<ResourceData> res = FindResource(type, id))
      module = LoadSealedModule(res->data, res->size, "7za.dll", &load_error);
  }
  // A module loaded on an earlier call passes the success code, so load_error's value from this
  // call does not matter.
  return FromModule(module, module ? kErrorSuccess : load_error, shown, error);
}

std::optional<ArchiveKit> ArchiveKit::FromModule(void* module, uint32_t load_error,
                                                 const std::string& shown, ArchiveKitError* error) {
  auto fail = [&](int code, std::string message) -> std::optional<ArchiveKit> {
    if (error) *error = ArchiveKitError{code, std::move(message)};
    return std::nullopt;
  };
  if (module == nullptr)
    return fail(AKIT_E_LOAD, "cannot load " + shown + " (error " + std::to_string(load_error) + ")");
  auto version = reinterpret_cast<int (*)()>(GetModuleSymbol(module, "akit_version"));
  ArchiveKit kit;
  kit.extract_ = reinterpret_cast<ExtractFn>(GetModuleSymbol(module, "akit_extract_7z"));
  kit.create_ = reinterpret_cast<CreateFn>(GetModuleSymbol(module, "akit_create_7z"));
  // All three exports are checked before version is called, so a null pointer is never invoked.
  if (version == nullptr || kit.extract_ == nullptr || kit.create_ == nullptr)
    return fail(AKIT_E_INTERFACE, "missing exports in " + shown);
  // version() is called again to build the message, so the reported number is a second reading.
  if (version() != AKIT_INTERFACE_VERSION)
    return fail(AKIT_E_INTERFACE, "interface version " + std::to_string(version()) + " of " + shown +
                                      ", expected " + std::to_string(AKIT_INTERFACE_VERSION));
  // A success clears the caller's error, so it never keeps a stale code.
  if (error) *error = ArchiveKitError{};
  return kit;
}

std::optional<ArchiveKitError> ArchiveKit::Extract7z(std::wstring_view archive,
                                                     std::wstring_view folder) const {
  std::optional<ArchiveKitError> error;
  std::optional<std::string> host_archive = HostPathOf(archive, &error);
  if (!host_archive) return error;
  std::optional<std::string> host_folder = HostPathOf(folder, &error);
  // The archive path is checked first, so when both paths fail only the archive's error comes
  // back.
  if (!host_folder) return error;
  char message[kMessageSize] = {};
  return FromKit(extract_(host_archive->c_str(), host_folder->c_str(), message, sizeof(message)),
                 message);
}

std::optional<ArchiveKitError> ArchiveKit::Create7z(std::wstring_view archive,
                                                    const std::vector<std::wstring>& files) const {
  std::optional<ArchiveKitError> error;
  std::optional<std::string> host_archive = HostPathOf(archive, &error);
  if (!host_archive) return error;
  std::vector<std::string> host_files;
  for (const std::wstring& file : files) {
    std::optional<std::string> host = HostPathOf(file, &error);
    // The first unmappable file aborts the whole call before the kit is called.
    if (!host) return error;
    host_files.push_back(std::move(*host));
  }
  // The pointers are taken only after host_files stops growing: a push_back may reallocate and
  // move the strings, which would leave earlier c_str pointers dangling.
  std::vector<const char*> pointers;
  for (const std::string& f : host_files) pointers.push_back(f.c_str());
  char message[kMessageSize] = {};
  return FromKit(create_(host_archive->c_str(), pointers.data(), nullptr, pointers.size(), message,
                         sizeof(message)),
                 message);
}

}  // namespace platform
