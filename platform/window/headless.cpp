// The headless back end: windows are images only, on a virtual 1920 x 1080
// screen; input comes from automation.  They are drawn as a compositor would
// show them (rounded corners and shadow), so snapshots look like the real
// thing.
#include <mutex>

#include "platform/resources.h"
#include "platform/window/automation_state.h"
#include "platform/window/internal.h"
#include "platform/window/window.h"

namespace ui {
namespace {

class HeadlessWindow : public NativeWindow {
 public:
  void SetTitle(const std::string&) override {}
  void SetIcon(int) override {}
  void Resize(int, int) override {}
  void Move(int x, int y) override {
    x_ = x;
    y_ = y;
  }
  void Show(bool) override {}
  void Minimize() override {}
  void Raise() override {}
  void Activate() override {}
  void Present() override {}
  void ScreenOrigin(int* x, int* y) override {
    *x = x_;
    *y = y_;
  }
  bool Composited() const override { return true; }

 private:
  int x_ = 0, y_ = 0;
};

class HeadlessBackend : public Backend {
 public:
  std::unique_ptr<NativeWindow> CreateNative(WindowImplBase*, WindowImplBase*) override {
    return std::make_unique<HeadlessWindow>();
  }
  void ScreenArea(Rect* area) override { *area = Rect{0, 0, 1920, 1080}; }
  std::optional<std::string> ChooseFolder(WindowImplBase*, const std::string&, const std::string&,
                                          const std::vector<std::string>&) override {
    return TakeFolderAnswer();
  }
  bool SetClipboard(const std::string& text, std::string*) override {
    SetHeadlessClipboard(text);
    return true;
  }
  uint64_t FindForeign(const std::string& class_name) override {
    const auto& windows = OpenWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
      if ((*it)->impl()->class_name == class_name && !(*it)->impl()->closed) return (*it)->impl()->id;
    return 0;
  }
  bool ShowForeign(uint64_t id) override {
    for (WindowImplBase* w : OpenWindows())
      if (w->impl()->id == id) {
        w->ShowWindow(true);
        return true;
      }
    return false;
  }
};

}  // namespace

std::unique_ptr<Backend> MakeHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace ui
