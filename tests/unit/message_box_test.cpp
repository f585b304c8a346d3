// The message box and the feedback box, drawn headless and driven through
// automation while the test's thread runs their modal loops.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>


#include "platform/text.h"
#include "platform/window/automation.h"
#include "src/global_config.h"
#include "src/report/event_reporter.h"
#include "src/tool/diagnosis.h"
#include "src/wrapper/message_box.h"
#include "support/fake_opener.h"
#include "support/prefix_fixture.h"
#include "support/window_driver.h"

namespace {

using testing_support::FindInDump;
using testing_support::ShowWhileDriving;
using testing_support::WaitForWindow;
namespace automation = ui::automation;

constexpr char kBoxClass[] = "peloris_install_messagebox";
constexpr char kFeedbackClass[] = "peloris_install_feedback_box";

// A fresh prefix, and a fake xdg-open first in PATH that notes what the
// boxes open.
class MessageBoxTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    static const char* argv[] = {"PelorisInstaller.exe"};
    GlobalConfig::Create(1, argv);
    g_global_config->install.display_name = std::string();
    opener_.emplace(scratch());
    testing_support::UseHeadlessWindows();
    EventReporter::Instance().SetSinkForTesting(
        [this](const std::string& event, const EventReporter::Params& params) {
          std::lock_guard<std::mutex> lock(events_mu_);
          events_.push_back(event + " " + params.at("card_id") + " " + params.at("element_id") + " " +
                            (params.count("source_card_id") ? params.at("source_card_id") : "-") +
                            (params.count("setup") ? " setup=" + params.at("setup") : ""));
        });
  }
  void TearDown() override {
    EventReporter::Instance().SetSinkForTesting([](const std::string&, const EventReporter::Params&) {});
    opener_.reset();
    PrefixTest::TearDown();
  }

  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lock(events_mu_);
    return std::move(events_);
  }

  std::vector<std::string> Opened(size_t count) const { return opener_->Opened(count); }

  std::optional<testing_support::FakeOpener> opener_;
  std::mutex events_mu_;
  std::vector<std::string> events_;

  static int ShowQuitBox(const std::wstring& confirm, const std::wstring& cancel) {
    return TinyMessageBox::Show(nullptr, "quit_install_card", "install_start_card", L"退出安装",
                                L"确定要退出安装奎达星匣程序吗？", FeedbackContact{}, confirm, cancel);
  }
};

// Texts, title and button layout for the three button cases, and the
// result of each way of closing.
TEST_F(MessageBoxTest, ButtonsTextsAndResults) {
  struct Case {
    std::wstring confirm, cancel;
    const char* click;
    int result;
  } cases[] = {
      {L"退出", L"取消", "confirm_btn", kDialogConfirm},
      {L"退出", L"取消", "cancel_btn", kDialogCancel},
      {L"确定", L"", "confirm_btn", kDialogConfirm},
      {L"确定", L"", "close_btn", kDialogClose},
      {L"", L"取消", "cancel_btn", kDialogCancel},
  };
  ui::Rect two_button_confirm, two_button_cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.click);
    const int result = ShowWhileDriving(
        [&] { return ShowQuitBox(c.confirm, c.cancel); },
        [&] {
          ui::WindowHandle box = WaitForWindow(kBoxClass);
          if (!box) return;
          auto info = automation::Describe(box);
          ASSERT_TRUE(info);
          EXPECT_EQ(info->title, "奎达星匣");
          EXPECT_TRUE(info->binding_misses.empty());
          auto dump = automation::Dump(box);
          EXPECT_EQ(FindInDump(dump, "title_label").text, "退出安装");
          EXPECT_EQ(FindInDump(dump, "content_label").text, "确定要退出安装奎达星匣程序吗？");
          EXPECT_EQ(FindInDump(dump, "feedback_label").text, "加群反馈：" + DefaultGroupNumber());
          auto confirm = FindInDump(dump, "confirm_btn");
          auto cancel = FindInDump(dump, "cancel_btn");
          EXPECT_EQ(confirm.visible, !c.confirm.empty());
          EXPECT_EQ(cancel.visible, !c.cancel.empty());
          if (!c.confirm.empty()) {
            EXPECT_EQ(confirm.text, platform::WideToUtf8(c.confirm));
          }
          if (!c.confirm.empty() && !c.cancel.empty()) {
            two_button_confirm = confirm.in_window;
            two_button_cancel = cancel.in_window;
            EXPECT_EQ(confirm.in_window.width(), 112);
            EXPECT_EQ(confirm.in_window.height(), 40);
          } else if (c.cancel.empty()) {
            // The lone confirm button takes the cancel button's place.
            EXPECT_EQ(confirm.in_window.left, two_button_confirm.left + 130);
            EXPECT_EQ(confirm.in_window, two_button_cancel);
          }
          EXPECT_TRUE(automation::Click(box, c.click));
        });
    EXPECT_EQ(result, c.result);
  }
}

// A box reports the impressions of its three buttons when it opens and
// when it closes, and the click that closed it, all with its card and the
// card that opened it.
TEST_F(MessageBoxTest, ReportsItsImpressionsAndItsClick) {
  ShowWhileDriving([] { return ShowQuitBox(L"退出", L"取消"); },
                   [] {
                     if (ui::WindowHandle box = WaitForWindow(kBoxClass)) automation::Click(box, "cancel_btn");
                   });
  ShowWhileDriving([] { return FeedbackTipBox::Show(nullptr, "installing_card", FeedbackContact{}); },
                   [] {
                     if (ui::WindowHandle box = WaitForWindow(kFeedbackClass)) automation::Click(box, "close_btn");
                   });
  const std::string quit = " quit_install_card ", tip = " install_feedback_tip_card ";
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{
                "dt_imp" + quit + "close_btn install_start_card", "dt_imp" + quit + "confirm_btn install_start_card",
                "dt_imp" + quit + "cancel_btn install_start_card", "dt_clck" + quit + "cancel_btn install_start_card",
                "dt_imp_end" + quit + "close_btn install_start_card",
                "dt_imp_end" + quit + "confirm_btn install_start_card",
                "dt_imp_end" + quit + "cancel_btn install_start_card",
                "dt_imp" + tip + "close_btn installing_card", "dt_imp" + tip + "joinkx_btn installing_card",
                "dt_imp" + tip + "forum_btn installing_card", "dt_clck" + tip + "close_btn installing_card",
                "dt_imp_end" + tip + "close_btn installing_card",
                "dt_imp_end" + tip + "joinkx_btn installing_card",
                "dt_imp_end" + tip + "forum_btn installing_card"}));
}

// The message box's feedback link opens the join link with a diagnosis,
// whose key goes to the clipboard, and leaves the box open.
TEST_F(MessageBoxTest, FeedbackLinkOpensTheGroupWithADiagnosis) {
  FeedbackContact contact;
  contact.join_link = "https://group.peloris.invalid/join?k=2&group_code=482913705";
  const int result = ShowWhileDriving(
      [&] {
        return TinyMessageBox::Show(nullptr, "install_ssd_tip_card", "custom_install_card", L"安装建议",
                                    L"内容", contact, L"确定", L"");
      },
      [&] {
        ui::WindowHandle box = WaitForWindow(kBoxClass);
        if (!box) return;
        EXPECT_TRUE(automation::Click(box, "feedback_label"));
        // A call on the UI thread comes after the click's handler: the box is
        // still open, and the handler has put the key on the clipboard.
        ASSERT_TRUE(automation::Describe(box));
        EXPECT_EQ(automation::ClipboardText().rfind("Diagnosis Path: peloris/diagnosis/", 0), 0u)
            << automation::ClipboardText();
        EXPECT_EQ(Opened(1), (std::vector<std::string>{contact.join_link}));
        EXPECT_TRUE(automation::Click(box, "confirm_btn"));
      });
  EXPECT_EQ(result, kDialogConfirm);
  testing::internal::CaptureStdout();  // the diagnosis prints its event-log export failures
  EXPECT_TRUE(WaitForDiagnosisIdle(std::chrono::seconds(120)));
  testing::internal::GetCapturedStdout();
}

TEST_F(MessageBoxTest, TitleIsTheConfiguredDisplayName) {
  g_global_config->install.display_name = std::string("星匣游戏");
  ShowWhileDriving([] { return ShowQuitBox(L"确定", L""); },
                   [] {
                     ui::WindowHandle box = WaitForWindow(kBoxClass);
                     if (!box) return;
                     EXPECT_EQ(automation::Describe(box)->title, "星匣游戏");
                     automation::Click(box, "close_btn");
                   });
}

// The feedback box fills its text with the contact's number; its buttons
// answer 1, 2 and 8 and open the join link and the support page; the
// diagnosis option flips on its click.
TEST_F(MessageBoxTest, FeedbackBox) {
  FeedbackContact contact;
  contact.group_number = "123456";
  contact.join_link = "https://group.peloris.invalid/join?k=1&group_code=123456";
  struct Case {
    const char* click;
    int result;
    const char* opened;  // the start of what the browser got; null: nothing
  } cases[] = {{"close_btn", kDialogClose, nullptr},
               {"joinkx_btn", kDialogConfirm, "https://group.peloris.invalid/join?k=1&group_code=123456"},
               {"forum_btn", kDialogCancel, "https://support.peloris.invalid/product/440012?"}};
  size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.click);
    const int result = ShowWhileDriving(
        [&] { return FeedbackTipBox::Show(nullptr, "installing_card", contact); },
        [&] {
          ui::WindowHandle box = WaitForWindow(kFeedbackClass);
          if (!box) return;
          auto info = automation::Describe(box);
          EXPECT_EQ(info->title, "奎达星匣");
          EXPECT_TRUE(info->binding_misses.empty());
          auto dump = automation::Dump(box);
          EXPECT_EQ(FindInDump(dump, "title_label").text, "问题反馈或建议");
          EXPECT_EQ(FindInDump(dump, "content_label").text,
                    "若您在使用过程中遇到问题，请加入官方KX群：123456，工作人员将会为您解决问题。");
          EXPECT_TRUE(FindInDump(dump, "diagnosis_option").selected);
          EXPECT_TRUE(automation::Click(box, "diagnosis_option"));
          // The click is delivered on the UI thread; the dump after it sees the flip.
          EXPECT_FALSE(FindInDump(automation::Dump(box), "diagnosis_option").selected);
          EXPECT_TRUE(automation::Click(box, c.click));
        });
    EXPECT_EQ(result, c.result);
    if (c.opened) {
      const std::vector<std::string> lines = Opened(++opened);
      ASSERT_EQ(lines.size(), opened);
      EXPECT_EQ(lines.back().rfind(c.opened, 0), 0u) << lines.back();
    }
    // The click is reported with the (unticked) diagnosis choice.
    const std::vector<std::string> events = TakeEvents();
    const std::string click = std::string("dt_clck install_feedback_tip_card ") + c.click + " installing_card" +
                              (c.opened ? " setup=disable" : "");
    EXPECT_EQ(std::count(events.begin(), events.end(), click), 1) << click;
  }
}

// The pixel (x, y) of a PNG snapshot as 0xAARRGGBB (premultiplied).
struct Png {
  explicit Png(const std::string& path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(surface); }
  bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface); }
  int height() const { return cairo_image_surface_get_height(surface); }
  uint32_t at(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const uint32_t*>(row)[x];
  }
  static int R(uint32_t p) { return (p >> 16) & 0xFF; }
  static int G(uint32_t p) { return (p >> 8) & 0xFF; }
  static int B(uint32_t p) { return p & 0xFF; }
  // Pixels in the rectangle (client coordinates) much darker than white.
  int DarkPixels(const ui::Rect& r, int margin) const {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        uint32_t p = at(x + margin, y + margin);
        if (R(p) + G(p) + B(p) < 3 * 160) ++n;
      }
    return n;
  }
  cairo_surface_t* surface;
};

// What the boxes look like: the snapshot is written, holds the window with
// its shadow margin, the confirm button is blue, and the texts are drawn.
TEST_F(MessageBoxTest, SnapshotsShowTheBox) {
  struct Case {
    const char* name;
    std::wstring confirm, cancel;
  } cases[] = {{"message_box_two_buttons", L"退出", L"取消"}, {"message_box_one_button", L"确认", L""}};
  for (const Case& c : cases) {
    const std::string path = testing_support::SnapshotPath(c.name);
    std::vector<automation::ControlInfo> dump;
    ShowWhileDriving([&] { return ShowQuitBox(c.confirm, c.cancel); },
                     [&] {
                       ui::WindowHandle box = WaitForWindow(kBoxClass);
                       if (!box) return;
                       dump = automation::Dump(box);
                       EXPECT_TRUE(automation::Snapshot(box, path));
                       automation::Click(box, "close_btn");
                     });
    Png png(path);
    ASSERT_TRUE(png.ok()) << path;
    const int margin = 2;  // the skin's shadow
    EXPECT_EQ(png.width(), 464 + 2 * margin);
    EXPECT_EQ(png.height(), 220 + 2 * margin);
    const ui::Rect confirm = FindInDump(dump, "confirm_btn").in_window;
    const uint32_t button = png.at(confirm.left + margin + 8, confirm.top + margin + 8);
    EXPECT_GT(Png::B(button), Png::R(button) + 100) << std::hex << button;
    // White text on the blue button, dark text in the labels.
    int white = 0;
    for (int x = confirm.left; x < confirm.right; ++x)
      for (int y = confirm.top; y < confirm.bottom; ++y) {
        uint32_t p = png.at(x + margin, y + margin);
        if (Png::R(p) > 200 && Png::B(p) > 200) ++white;
      }
    EXPECT_GT(white, 20);
    EXPECT_GT(png.DarkPixels(FindInDump(dump, "title_label").in_window, margin), 40);
    EXPECT_GT(png.DarkPixels(FindInDump(dump, "content_label").in_window, margin), 80);
    // The corners are rounded: the very corner is not the box's white.
    EXPECT_LT((png.at(margin, margin) >> 24) & 0xFF, 0xF0u);
  }
  const std::string feedback = testing_support::SnapshotPath("feedback_box");
  ShowWhileDriving([] { return FeedbackTipBox::Show(nullptr, "installing_card", FeedbackContact{}); },
                   [&] {
                     ui::WindowHandle box = WaitForWindow(kFeedbackClass);
                     if (!box) return;
                     EXPECT_TRUE(automation::Snapshot(box, feedback));
                     automation::Click(box, "close_btn");
                   });
  EXPECT_TRUE(Png(feedback).ok());
}

TEST(FillPlaceholderTest, ReplacesOnlyTheFirstPlaceholderAndNeverFormats) {
  struct Case {
    const wchar_t* text;
    const wchar_t* value;
    const wchar_t* expected;
  } cases[] = {
      {L"加群反馈：{}", L"123", L"加群反馈：123"},
      {L"{} and {}", L"a", L"a and {}"},
      {L"no placeholder", L"x", L"no placeholder"},
      {L"{:>10} {}", L"x", L"{:>10} x"},
      {L"群：{}。", L"", L"群：。"},
      {L"{}", L"{}", L"{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(FillPlaceholder(c.text, c.value), c.expected) << c.text;
}
}  // namespace
