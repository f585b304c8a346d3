// The runtime's throw and rethrow entry points, seen before the runtime
// acts on them: each reports its return address (the throwing code) to
// platform::NotifyThrow, then hands the throw on to the runtime's own entry
// point, unchanged.
//
// This file is linked only into the programs that log crashes (the
// installer and its crash-test helper), never into the library that holds
// the program's code, so the tools and tests built on that library keep the
// runtime's entry points untouched.  Those
// programs export the two symbols, so that throws made inside the C++
// runtime library are seen too.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/crash_signals.h"

namespace {

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
using RethrowFn = void (*)();

template <typename Fn>
Fn NextSymbol(const char* name) {
  Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (fn == nullptr) std::abort();  // no runtime to hand the throw to
  return fn;
}

}  // namespace

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  platform::NotifyThrow(__builtin_return_address(0));
  static const ThrowFn next = NextSymbol<ThrowFn>("__cxa_throw");
  next(object, type, destructor);
  __builtin_unreachable();
}

extern "C" void __cxa_rethrow() {
  platform::NotifyThrow(__builtin_return_address(0));
  static const RethrowFn next = NextSymbol<RethrowFn>("__cxa_rethrow");
  next();
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
