// The second-instance notice as real windows on a private X server: a
// holder keeps the installer's name and an iconified window of the
// installer's class; a second installer shows its notice box, which is
// clicked with xdotool at the place the box's automation dump gives; the
// installer exits and the holder's window is mapped again.  What the X
// server shows of the box matches the kit's own snapshot of it.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/prefix.h"
#include "support/child_process.h"
#include "support/prefix_fixture.h"
#include "support/window_driver.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::ChildOptions;
using testing_support::ChildProcess;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return {};
}

// A private X server whose screen is also a file (-fbdir).
class Xvfb {
 public:
  explicit Xvfb(const std::string& fbdir) : fbdir_(fbdir) {
    const std::string program = FindProgram("Xvfb");
    if (program.empty()) return;
    server_ = std::make_unique<ChildProcess>(
        program, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-fbdir",
                                          fbdir, "-nolisten", "tcp", "-noreset"});
    while (auto line = server_->ReadLine(std::chrono::seconds(20))) {
      if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
        display_ = ":" + *line;
        break;
      }
    }
  }
  const std::string& display() const { return display_; }
  std::string frame_buffer() const { return fbdir_ + "/Xvfb_screen0"; }

 private:
  std::string fbdir_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
};

// An RGB image: the frame buffer (XWD) or a PNG.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The rectangle (x, y, w, h) of the screen, from Xvfb's XWD frame buffer.
std::optional<Image> ReadScreen(const std::string& path, int x0, int y0, int w, int h) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 100) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const uint32_t header_size = Be32(p), width = Be32(p + 16), height = Be32(p + 20);
  const uint32_t byte_order = Be32(p + 28), bits_per_pixel = Be32(p + 44), bytes_per_line = Be32(p + 48);
  const uint32_t red = Be32(p + 56), green = Be32(p + 60), blue = Be32(p + 64), ncolors = Be32(p + 76);
  if (bits_per_pixel != 32 || x0 < 0 || y0 < 0 || x0 + w > int(width) || y0 + h > int(height))
    return std::nullopt;
  const size_t pixels = header_size + size_t(ncolors) * 12;
  if (data.size() < pixels + size_t(bytes_per_line) * height) return std::nullopt;
  auto channel = [](uint32_t v, uint32_t mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return (v >> shift) & 0xFF;
  };
  Image img;
  img.width = w;
  img.height = h;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const unsigned char* q = p + pixels + size_t(y) * bytes_per_line + size_t(x) * 4;
      const uint32_t v = byte_order == 0 ? (uint32_t(q[3]) << 24 | uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0])
                                         : Be32(q);
      img.rgb.push_back(channel(v, red) << 16 | channel(v, green) << 8 | channel(v, blue));
    }
  return img;
}

std::optional<Image> ReadPng(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  std::optional<Image> img;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    img.emplace();
    img->width = cairo_image_surface_get_width(s);
    img->height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x)
        img->rgb.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF);
  }
  cairo_surface_destroy(s);
  return img;
}

void WritePng(const Image& img, const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) reinterpret_cast<uint32_t*>(data + y * stride)[x] = img.at(x, y);
  cairo_surface_mark_dirty(s);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

// Share of pixels differing by more than 8 in some channel.
double Difference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return 1.0;
  size_t differing = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i)
    for (int shift : {0, 8, 16})
      if (std::abs(int((a.rgb[i] >> shift) & 0xFF) - int((b.rgb[i] >> shift) & 0xFF)) > 8) {
        ++differing;
        break;
      }
  return double(differing) / double(a.rgb.size());
}

// One request on a process's automation socket (which the process makes
// when its first window comes up: it is waited for).
nlohmann::json Ask(const std::string& socket_path, const nlohmann::json& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(fd);
    if (std::chrono::steady_clock::now() > deadline) return nlohmann::json{{"ok", false}, {"error", "no socket"}};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string line = request.dump() + "\n";
  (void)!write(fd, line.data(), line.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
  close(fd);
  return nlohmann::json::parse(answer, nullptr, false);
}

class WindowSecondInstanceTest : public testing_support::PrefixTest {
 protected:
  // Windows of the class (an exact match), mapped or all.
  std::vector<std::string> Search(const std::string& class_name, bool only_visible) {
    std::vector<std::string> args{"search"};
    if (only_visible) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--class", "^" + class_name + "$"});
    auto run = testing_support::RunChild(FindProgram("xdotool"), args, testing_support::WithEnv({{"DISPLAY", display_}}),
                                         std::chrono::seconds(10));
    std::vector<std::string> ids;
    std::istringstream lines(run.output);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) ids.push_back(id);
    return ids;
  }
  // Waits (polling the server) until the class's mapped windows are there
  // or gone.
  bool WaitVisible(const std::string& class_name, bool visible) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Search(class_name, true).empty() != visible) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Xdotool(const std::vector<std::string>& args) {
    auto run = testing_support::RunChild(FindProgram("xdotool"), args, testing_support::WithEnv({{"DISPLAY", display_}}),
                                         std::chrono::seconds(10));
    EXPECT_EQ(run.exit_code, 0) << run.output;
  }
  std::string display_;
};

TEST_F(WindowSecondInstanceTest, NoticeIsClickedAndTheRunningWindowComesBack) {
  ASSERT_FALSE(FindProgram("Xvfb").empty()) << "Xvfb is missing (scripts/bootstrap installs it)";
  ASSERT_FALSE(FindProgram("xdotool").empty()) << "xdotool is missing (scripts/bootstrap installs it)";
  const std::string fbdir = scratch() + "/fb";
  const std::string automation = scratch() + "/automation";
  mkdir(fbdir.c_str(), 0700);
  mkdir(automation.c_str(), 0700);
  Xvfb server(fbdir);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  display_ = server.display();
  const std::map<std::string, std::string> env{
      {"PELORIS_PREFIX", prefix()}, {"DISPLAY", display_}, {"PELORIS_AUTOMATION_DIR", automation}};

  const std::string ready = scratch() + "/held";
  ChildProcess holder(BuiltProgram("tests/helpers/window_holder"),
                      {"PelorisInstaller.exe", "peloris_install", ready}, testing_support::WithEnv(env));
  ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(30))) << holder.output();
  ASSERT_EQ(Search("peloris_install", false).size(), 1u);
  ASSERT_TRUE(WaitVisible("peloris_install", false)) << "the held window is not iconified";

  ChildProcess installer(BuiltProgram("PelorisInstaller.exe"),
                         {"--mode", "0", "--disable-self-update", "1", "--install-action", "3"},
                         testing_support::WithEnv(env));
  ASSERT_TRUE(WaitVisible("peloris_install_messagebox", true)) << installer.output();

  const std::string socket = automation + "/" + std::to_string(installer.pid()) + ".sock";
  nlohmann::json dump = Ask(socket, {{"cmd", "dump"}, {"class", "peloris_install_messagebox"}});
  ASSERT_TRUE(dump.value("ok", false)) << dump.dump();
  std::map<std::string, nlohmann::json> controls;
  for (const auto& c : dump["controls"]) controls[c["name"].get<std::string>()] = c;
  EXPECT_EQ(controls["title_label"]["text"], "下载提示");
  EXPECT_EQ(controls["content_label"]["text"], "检测到有另一安装进程运行中。");
  EXPECT_EQ(controls["confirm_btn"]["text"], "确认");
  EXPECT_EQ(controls["confirm_btn"]["visible"], true);
  EXPECT_EQ(controls["cancel_btn"]["visible"], false);

  // The screen shows what the kit drew: the box's area of the frame buffer
  // against its snapshot (the server may still be drawing: look again
  // until they agree, or the time is up).
  const std::string snapshot = scratch() + "/box.png";
  ASSERT_TRUE(Ask(socket, {{"cmd", "snapshot"}, {"class", "peloris_install_messagebox"}, {"path", snapshot}})
                  .value("ok", false));
  auto drawn = ReadPng(snapshot);
  ASSERT_TRUE(drawn);
  const auto& screen = dump["window"]["screen"];
  EXPECT_EQ(drawn->width, screen[2].get<int>());
  EXPECT_EQ(drawn->height, screen[3].get<int>());
  double difference = 1.0;
  std::optional<Image> shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    shown = ReadScreen(server.frame_buffer(), screen[0], screen[1], screen[2], screen[3]);
    ASSERT_TRUE(shown) << "the frame buffer cannot be read";
    difference = Difference(*drawn, *shown);
    if (difference <= 0.01) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(difference, 0.01);
  // Both pictures, to look at.
  WritePng(*drawn, testing_support::SnapshotPath("second_instance_notice"));
  WritePng(*shown, testing_support::SnapshotPath("second_instance_notice_screen"));

  const auto& button = controls["confirm_btn"]["screen"];
  const int x = button[0].get<int>() + button[2].get<int>() / 2;
  const int y = button[1].get<int>() + button[3].get<int>() / 2;
  Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  Xdotool({"click", "1"});
  EXPECT_EQ(installer.Wait(std::chrono::seconds(60)), 0) << installer.output();
  EXPECT_TRUE(WaitVisible("peloris_install", true)) << "the running installer's window was not shown";
  EXPECT_TRUE(holder.Running());
}

// Without a display the refused installer shows nothing, says why in its
// log, and exits at once with 0.
TEST_F(WindowSecondInstanceTest, WithoutDisplayTheNoticeIsSkipped) {
  const std::string ready = scratch() + "/held";
  ChildProcess holder(BuiltProgram("tests/helpers/hold_instance"), {"PelorisInstaller.exe", ready},
                      testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}}));
  ASSERT_TRUE(holder.WaitForFile(ready, std::chrono::seconds(10)));
  auto run = testing_support::RunChild(
      BuiltProgram("PelorisInstaller.exe"), {"--mode", "0", "--disable-self-update", "1", "--install-action", "3"},
      testing_support::WithEnv({{"PELORIS_PREFIX", prefix()}, {"DISPLAY", ""}}), std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string log = testing_support::ReadFileText(
      prefix() + "/drive_c/users/" + platform::GetDesktopUser().name + "/Temp/Quendar/Peloris/peloris_install.log");
  EXPECT_NE(log.find("window kit: no display: DISPLAY is not set"), std::string::npos) << log;
}

}  // namespace
