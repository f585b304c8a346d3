/*
 * Opens a throwaway OpenGL context through EGL on Mesa's surfaceless platform and reads driver
 * strings from it. Create runs one fixed sequence: check the client extension, get the platform
 * display, initialize it, bind desktop OpenGL, pick a config (or go config-less), require
 * surfaceless contexts, then create the context and make it current. TryCoreProfile and GetString
 * rely on the display, config and current flag that Create leaves behind. Release undoes whatever
 * Create reached, in reverse order, and is shared by Fail and the destructor.
 */
#include "platform/opengl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstring>

namespace platform {
namespace {

// Matches only whole space-separated tokens. For "EGL_KHR_a" in "EGL_KHR_ab EGL_KHR_a", the hit at
// 0 fails because 'b' follows it; the search then resumes and accepts the hit at 11, which has a
// space before it and the terminator after it. A null list gives false.
bool HasExtension(const char* list, const char* name) {
  if (!list) return false;
  const size_t len = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += len) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[len] == '\0' || p[len] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

class EglProbeContext : public OpenglProbeContext {
 public:
  ~EglProbeContext() override { Release(); }

  bool Create() override {
    // Querying EGL_NO_DISPLAY returns the client extension list, which is available before any
    // display exists.
    if (!HasExtension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless"))
      return false;
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_display) return false;
    display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY) return false;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display_, &major, &minor)) {
      // The display never initialized, so it is cleared here; Release then does nothing instead of
      // terminating it.
      display_ = EGL_NO_DISPLAY;
      return false;
    }
    // From here on, every failure goes through Fail, so the initialized display is terminated.
    if (!eglBindAPI(EGL_OPENGL_API)) return Fail();

    const EGLint config_attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_BIT, EGL_NONE};
    EGLint count = 0;
    // Only one config is requested; a count below 1 means none matched.
    if (!eglChooseConfig(display_, config_attribs, &config_, 1, &count) || count < 1) {
      if (!HasExtension(eglQueryString(display_, EGL_EXTENSIONS), "EGL_KHR_no_config_context"))
        return Fail();
      config_ = EGL_NO_CONFIG_KHR;
    }
    // Without this extension, the eglMakeCurrent below with EGL_NO_SURFACE cannot succeed.
    if (!HasExtension(eglQueryString(display_, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context"))
      return Fail();
    context_ = eglCreateContext(display_, config_, EGL_NO_CONTEXT, nullptr);
    if (context_ == EGL_NO_CONTEXT) return Fail();
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) return Fail();
    // Lets GetString run and tells Release to unbind first.
    current_ = true;
    return true;
  }

  bool TryCoreProfile(int major, int minor) override {
    if (display_ == EGL_NO_DISPLAY) return false;
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, major,
                              EGL_CONTEXT_MINOR_VERSION, minor,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                              EGL_NONE};
    // Uses the same config_, possibly EGL_NO_CONFIG_KHR. The probe context is never made current,
    // so the legacy context stays current.
    EGLContext core = eglCreateContext(display_, config_, EGL_NO_CONTEXT, attribs);
    if (core == EGL_NO_CONTEXT) return false;
    eglDestroyContext(display_, core);
    return true;
  }

  std::string GetString(GlString which) override {
    if (!current_) return {};
    const GLenum name = which == GlString::kVendor     ? GL_VENDOR
                        : which == GlString::kRenderer ? GL_RENDERER
                                                       : GL_VERSION;
    const GLubyte* text = glGetString(name);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }

 private:
  bool Fail() {
    Release();
    return false;
  }

  void Release() {
    if (display_ == EGL_NO_DISPLAY) return;
    // Unbinds before destroying so the current context is actually freed.
    if (current_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    eglTerminate(display_);
    eglReleaseThread();
    current_ = false;
    context_ = EGL_NO_CONTEXT;
    display_ = EGL_NO_DISPLAY;
  }

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLConfig config_ = nullptr;
  EGLContext context_ = EGL_NO_CONTEXT;
  bool current_ = false;
};

}  // namespace

std::unique_ptr<OpenglProbeContext> NewEglProbeContext() {
  return std::make_unique<EglProbeContext>();
}

}  // namespace platform
