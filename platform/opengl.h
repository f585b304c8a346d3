// An OpenGL context made only to read what the driver reports: the stand-in
// for the hidden dummy window with its WGL context.
//
// The context comes from EGL on Mesa's surfaceless platform (no display
// server, no window): the default OpenGL context of the first config that
// renders desktop OpenGL (or no config, where the driver allows it) is the
// "legacy" context, made current on the calling thread without a surface.
// A machine without an EGL driver, or whose driver refuses, fails Create.
//
// An object belongs to the thread that created it; its destructor releases
// the current context and the display.  Nothing here logs or throws.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class GlString { kVendor, kRenderer, kVersion };

class OpenglProbeContext {
 public:
  virtual ~OpenglProbeContext() = default;
  // Makes a legacy context current on this thread; false on any failure
  // (whatever was made is released again).
  virtual bool Create() = 0;
  // True when the driver creates a core-profile context of version
  // major.minor (created, never made current, and deleted at once).  Only
  // after Create.
  virtual bool TryCoreProfile(int major, int minor) = 0;
  // glGetString from the current legacy context; empty when the driver
  // gives none.  Only after Create.
  virtual std::string GetString(GlString which) = 0;
};

// The EGL implementation.
std::unique_ptr<OpenglProbeContext> NewEglProbeContext();

}  // namespace platform
