// Holds a single-instance name the way the installer does and shows a kit
// window of a given class, minimised; creates the ready file once the
// window is down, then runs the window's loop until killed.
//   window_holder <name> <window class> <ready-file>
#include <cstdio>

#include "common/process_utils.h"
#include "platform/resources.h"
#include "platform/window/kit.h"
#include "platform/window/window.h"

namespace {

class HeldWindow : public ui::WindowImplBase {
 public:
  explicit HeldWindow(std::string class_name) : class_name_(std::move(class_name)) {}

 protected:
  std::string GetWindowClassName() const override { return class_name_; }
  std::string GetSkinFile() const override { return "pelori_install_messagebox.xml"; }

 private:
  std::string class_name_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (utils::IsAlreadyRunning(argv[1])) return 3;
  auto skin = platform::FindResource("ZIPRES", 102);
  if (!skin) return 4;
  ui::SetSkinZip(skin->data, skin->size);
  HeldWindow window(argv[2]);
  if (!window.Create(nullptr, L"held")) return 5;
  window.ShowWindow(true);
  ui::RunPendingEvents();
  window.Minimize();
  ui::RunPendingEvents();
  if (FILE* f = std::fopen(argv[3], "w")) std::fclose(f);
  return window.ShowModal();
}
