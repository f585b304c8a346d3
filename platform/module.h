// Modules: the running executable's path and shared objects loaded at run
// time (the LoadLibraryW / GetProcAddress / GetModuleFileNameW stand-ins).
//
// A "DLL" is an ELF shared object that keeps its Windows file name
// ("orvid.dll").  Loading resolves every symbol at once and keeps the
// object's symbols to itself (RTLD_NOW | RTLD_LOCAL); a loaded module is
// never unloaded by this layer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Host path of the running executable (/proc/self/exe, symbolic links
// resolved); empty when it cannot be read.
const std::string& ExecutableHostPath();
// The same path in Windows form (GetModuleFileNameW(nullptr, ...)).
std::wstring ExecutablePath();
// Host path of the module (the executable or a shared object) that holds
// `address`; empty when unknown.
std::string ModuleHostPathOf(const void* address);

using ModuleHandle = void*;

// Loads the shared object at `host_path`.  Null on failure with `error` set
// (kErrorFileNotFound when it does not exist, kErrorBadExeFormat when it is
// not a loadable object) and one line on stderr naming the loader's reason.
ModuleHandle LoadModule(const std::string& host_path, uint32_t* error);
// Loads a shared object from `size` bytes at `data` without any file a
// user could change: the bytes go to a sealed memory file (no write, grow
// or shrink once sealed) that is loaded and then closed.  `name` names the
// memory file and the stderr line.  Null on failure with `error` set.  Each
// call loads a new copy; keep the handle.
ModuleHandle LoadSealedModule(const void* data, size_t size, const char* name, uint32_t* error);
// The exported symbol `name` of a loaded module, or null.
void* GetModuleSymbol(ModuleHandle module, const char* name);

// True when a user other than the owner of this process and the
// administrator could change the file or folder at `host_path`: it is owned
// by another user, or group or others may write it.  Also true when it
// cannot be examined.
bool WritableByOthers(const std::string& host_path);

}  // namespace platform
