// The window kit, headless: skin parsing and layout, the per-window queue
// with its close requests and payloads, modal loops over modal loops, and
// timers.
#include <archive.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/resources.h"
#include "platform/text.h"
#include "platform/window/automation.h"
#include "platform/window/kit.h"
#include "src/global_config.h"
#include "src/report/event_reporter.h"
#include "src/wrapper/message_box.h"
#include "support/prefix_fixture.h"
#include "support/window_driver.h"
#include "support/x_screen.h"

namespace {

using testing_support::FindInDump;
using testing_support::ShowWhileDriving;
using testing_support::WaitForWindow;
namespace automation = ui::automation;

// Builds a zip in memory with libarchive, one regular file per map entry, in key order. The output
// buffer has a fixed size of 1 MiB, so fixture files must fit in it. used receives the number of
// bytes written, and the string is cut down to that length.
std::string MakeZip(const std::map<std::string, std::string>& files) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// With inset 10,5,10,5, the content box of the 200x100 window runs from x 10 to 190 and from y 5
// to 95; the layout test's rectangles follow from that.
constexpr char kLayout[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="200,100" caption="20">
  <Font id="0" name="微软雅黑" size="12"/>
  <VerticalLayout name="root" inset="10,5,10,5" childpadding="4">
    <Label name="fixed" height="20" padding="2,0,3,0" text="标题"/>
    <Label name="hidden" height="30" visible="false"/>
    <HorizontalLayout name="row" childpadding="6">
      <Button name="a" width="40" text="A"/>
      <Control name="gap"/>
      <Button name="b" width="50" padding="0,2,0,2" enabled="false"/>
      <Option name="opt" float="true" pos="5,6,25,16"/>
    </HorizontalLayout>
    <Progress name="bar" height="8" maxwidth="100" value="30"/>
  </VerticalLayout>
</Window>
)";

// A window of any class over any layout; its handlers are the test's.
class TestWindow : public ui::WindowImplBase {
 public:
  // The class name lets a driver thread find the window; the layout names an entry in the current
  // skin zip.
  TestWindow(std::string class_name, std::string layout)
      : class_name_(std::move(class_name)), layout_(std::move(layout)) {}
  std::function<void()> on_init;
  std::function<void(const ui::Notification&)> on_notify;
  std::function<bool(int)> on_close;

 protected:
  std::string GetWindowClassName() const override { return class_name_; }
  std::string GetSkinFile() const override { return layout_; }
  void InitWindow() override {
    if (on_init) on_init();
  }
  void Notify(const ui::Notification& msg) override {
    if (on_notify) on_notify(msg);
  }
  // With no handler set, every close request is accepted.
  bool OnCloseRequest(int result) override { return on_close ? on_close(result) : true; }

 private:
  std::string class_name_, layout_;
};

class WindowKitTest : public ::testing::Test {
 protected:
  // GlobalConfig needs an argv before any window is made. Windows are headless, and the reporter's
  // sink drops what the message boxes report.
  void SetUp() override {
    static const char* argv[] = {"PelorisInstaller.exe"};
    GlobalConfig::Create(1, argv);
    testing_support::UseHeadlessWindows();
    // The boxes report; the reports go nowhere here.
    EventReporter::Instance().SetSinkForTesting([](const std::string&, const EventReporter::Params&) {});
  }
  // Replaces the skin zip by fixture layouts.
  static void UseFixtureSkin(const std::map<std::string, std::string>& files) {
    const std::string zip = MakeZip(files);
    ui::SetSkinZip(zip.data(), zip.size());
  }
};

TEST_F(WindowKitTest, LayoutPlacesControlsAndHiddenOnesTakeNoSpace) {
  UseFixtureSkin({{"fixture.xml", kLayout}});
  TestWindow w("test_layout", "fixture.xml");
  ASSERT_TRUE(w.Create(nullptr, L"fixture"));
  auto rects = [&] {
    std::map<std::string, ui::Rect> out;
    for (const auto& c : automation::Dump(&w)) out[c.name] = c.in_window;
    return out;
  };
  auto r = rects();
  EXPECT_EQ(r["root"], (ui::Rect{0, 0, 200, 100}));
  // fixed is 20 px high and its padding of 2 left and 3 right gives x from 12 to 187; childpadding
  // 4 puts the next visible child at y 29, because the hidden label takes no space.
  EXPECT_EQ(r["fixed"], (ui::Rect{12, 5, 187, 25}));
  // The row takes what bar leaves: bar is 8 px ending at 95, so it starts at 87; less childpadding
  // 4, the row ends at 83.
  EXPECT_EQ(r["row"], (ui::Rect{10, 29, 190, 83}));
  EXPECT_EQ(r["a"], (ui::Rect{10, 29, 50, 83}));
  // a takes x 10 to 50, and with childpadding 6 the gap starts at 56. It stretches to 134, which
  // leaves 6 px before b's 50 px ending at 190; b's vertical padding of 2 gives y 31 to 81.
  EXPECT_EQ(r["gap"], (ui::Rect{56, 29, 134, 83}));
  EXPECT_EQ(r["b"], (ui::Rect{140, 31, 190, 81}));
  // A floating control is placed by pos relative to its parent's origin (10, 29), so 5,6,25,16
  // becomes 15,35,35,45.
  EXPECT_EQ(r["opt"], (ui::Rect{15, 35, 35, 45}));
  // maxwidth 100 limits bar to x 10 to 110 even though the content box is 180 wide.
  EXPECT_EQ(r["bar"], (ui::Rect{10, 87, 110, 95}));

  // Shown, the hidden label takes its 30 pixels from the row.
  w.FindControl<ui::Label>("hidden")->SetVisible(true);
  r = rects();
  // Once shown, the label takes y 29 to 59, and after padding 4 the row starts at 63.
  EXPECT_EQ(r["hidden"], (ui::Rect{10, 29, 190, 59}));
  EXPECT_EQ(r["row"], (ui::Rect{10, 63, 190, 83}));
  // Hiding the row gives its share to nobody else and hides its contents.
  w.FindControl<ui::Container>("row")->SetVisible(false);
  auto dump = automation::Dump(&w);
  EXPECT_FALSE(FindInDump(dump, "a").visible);
  // bar now follows hidden directly (59 + 4 = 63) and keeps its fixed 8 px; the space the row gave
  // up stays empty.
  EXPECT_EQ(FindInDump(dump, "bar").in_window, (ui::Rect{10, 63, 110, 71}));
}

// FindControl in InitWindow records a miss both for a name that is absent and for a name whose
// control has a different kind. BindingMisses returns them in lookup order, so "a" appears for the
// failed Option lookup.
TEST_F(WindowKitTest, BindingChecksNameAndKind) {
  UseFixtureSkin({{"fixture.xml", kLayout}});
  TestWindow w("test_bind", "fixture.xml");
  w.on_init = [&] {
    EXPECT_NE(w.FindControl<ui::Button>("a"), nullptr);
    EXPECT_NE(w.FindControl<ui::Button>("opt"), nullptr);  // an option is a button
    EXPECT_NE(w.FindControl<ui::Progress>("bar"), nullptr);
    EXPECT_EQ(w.FindControl<ui::Option>("a"), nullptr);
    EXPECT_EQ(w.FindControl<ui::Label>("nowhere"), nullptr);
  };
  ASSERT_TRUE(w.Create(nullptr, L"fixture"));
  EXPECT_EQ(w.BindingMisses(), (std::vector<std::string>{"a", "nowhere"}));
}

// CheckLayout reports its reason through the error string; missing.xml is simply not in the zip.
TEST_F(WindowKitTest, BadSkinsFailWithTheirReason) {
  const std::string head = R"(<Window size="10,10"><VerticalLayout>)";
  const std::string tail = R"(</VerticalLayout></Window>)";
  UseFixtureSkin({
      {"bad_xml.xml", "<Window size=\"10,10\"><VerticalLayout></Window>"},
      {"unknown_element.xml", head + "\n<Lable name=\"x\"/>" + tail},
      {"unknown_attribute.xml", head + "<Button colour=\"#ff000000\"/>" + tail},
      {"bad_colour.xml", head + "<Label textcolor=\"#fff\"/>" + tail},
      {"bad_number.xml", head + "<Label width=\"12px\"/>" + tail},
      {"no_size.xml", "<Window><VerticalLayout/></Window>"},
      {"root_not_layout.xml", "<Window size=\"1,1\"><Label/></Window>"},
      {"children_in_label.xml", head + "<Label><Button/></Label>" + tail},
      {"dark_shadow.xml", "<Window size=\"1,1\" shadowdarkness=\"300\"><VerticalLayout/></Window>"},
  });
  struct Case {
    const char* layout;
    const char* reason;
  } cases[] = {
      {"missing.xml", "the skin zip holds no missing.xml"},
      {"bad_xml.xml", "bad XML"},
      {"unknown_element.xml", "line 2: unknown element <Lable>"},
      {"unknown_attribute.xml", "unknown attribute colour of <Button>"},
      {"bad_colour.xml", "bad value \"#fff\" of textcolor"},
      {"bad_number.xml", "bad value \"12px\" of width"},
      {"no_size.xml", "no size"},
      {"root_not_layout.xml", "the root control is not a layout"},
      {"children_in_label.xml", "<Label> cannot hold controls"},
      {"dark_shadow.xml", "bad value \"300\" of shadowdarkness"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Only a part of the reason is matched, so the message may carry extra context such as a file
    // name.
    EXPECT_FALSE(ui::CheckLayout(c.layout, &error)) << c.layout;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.layout << ": " << error;
  }
  // A window over a bad skin is not made.
  TestWindow w("test_bad", "unknown_element.xml");
  EXPECT_FALSE(w.Create(nullptr, L"bad"));
}

// Every layout of the program's skin zip loads, and every image a layout
// names is in the zip.
TEST_F(WindowKitTest, TheProgramSkinIsWhole) {
  const std::vector<std::string> layouts = ui::SkinLayouts();
  EXPECT_FALSE(layouts.empty());
  // The program's real skin zip, loaded here from resource ZIPRES 102.
  auto skin = platform::FindResource("ZIPRES", 102);
  ASSERT_TRUE(skin);
  for (const std::string& layout : layouts) {
    std::string error;
    EXPECT_TRUE(ui::CheckLayout(layout, &error)) << error;
  }
  // Image attributes, read from the layouts' text.
  std::map<std::string, std::string> entries;
  {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_memory(a, skin->data, skin->size), ARCHIVE_OK);
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
      archive_read_data(a, data.data(), data.size());
      entries[archive_entry_pathname(e)] = data;
    }
    archive_read_free(a);
  }
  // Any attribute whose name ends in "image"; group 1 is the quoted path.
  const std::regex image_attr(R"re(\b\w*image="([^"]+)")re");
  int images = 0;
  for (const std::string& layout : layouts) {
    // Each layout's text is looked up by its entry name in the zip.
    const std::string& text = entries[layout];
    for (std::sregex_iterator it(text.begin(), text.end(), image_attr), end; it != end; ++it) {
      ++images;
      EXPECT_TRUE(ui::SkinHasEntry((*it)[1].str())) << layout << " names " << (*it)[1];
    }
  }
  EXPECT_GT(images, 0);

  // Images the windows' code names ("img/x.png"; a "{}" stands for each of
  // 0 to 3, as the carousel pages do).
  const std::regex code_image(R"re("(img/[^"<>]+\.png)")re");
  int named = 0;
  // Scans the source files of src/wrapper for quoted img/ paths ending in .png.
  for (const auto& file : std::filesystem::directory_iterator(std::string(PELORIS_SOURCE_DIR) + "/src/wrapper")) {
    const std::string text = testing_support::ReadFileText(file.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), code_image), end; it != end; ++it) {
      std::string name = (*it)[1].str();
      const size_t hole = name.find("{}");
      // A name containing "{}" expands to four entries, for pages 0 to 3; any other name is
      // checked once.
      for (int page = 0; page < (hole == std::string::npos ? 1 : 4); ++page) {
        std::string one = name;
        if (hole != std::string::npos) one.replace(hole, 2, std::to_string(page));
        ++named;
        EXPECT_TRUE(ui::SkinHasEntry(one)) << file.path().filename() << " names " << one;
      }
    }
  }
  EXPECT_GT(named, 0);
}

// Notifications posted from another thread arrive in order, the close
// request behind them comes after them, and what is posted after the close
// is dropped.
TEST_F(WindowKitTest, CloseRequestComesBehindWhatWasPosted) {
  // Uses a real layout of the program's skin.
  TestWindow w("test_queue", "pelori_install_messagebox.xml");
  std::vector<std::string> seen;
  w.on_notify = [&](const ui::Notification& n) { seen.push_back(n.type); };
  ASSERT_TRUE(w.Create(nullptr, L"queue"));
  // All posts and the Close happen before ShowModal runs the queue. The queue keeps order, so n0
  // to n4 are handled, then the close with 7; "late" comes after the close and is dropped.
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) w.PostNotify(nullptr, "n" + std::to_string(i));
    w.Close(7);
    w.PostNotify(nullptr, "late");
  });
  poster.join();
  EXPECT_EQ(w.ShowModal(), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
  EXPECT_TRUE(w.IsClosed());
  // The window's controls stay readable after it closed.
  EXPECT_NE(w.FindControl<ui::Button>("confirm_btn"), nullptr);
}

TEST_F(WindowKitTest, CloseHandlerMaySwallowTheRequest) {
  TestWindow w("test_swallow", "pelori_install_messagebox.xml");
  int asked = 0;
  // The first request makes asked 1, which is not greater than 1, so it is refused; the second is
  // accepted.
  w.on_close = [&](int result) { return ++asked > 1; };
  ASSERT_TRUE(w.Create(nullptr, L"swallow"));
  w.Close(3);
  // Runs the refused request, so the window stays open; ShowModal then returns the 4 from the
  // second request.
  ui::RunPendingEvents();
  EXPECT_FALSE(w.IsClosed());
  w.Close(4);
  EXPECT_EQ(w.ShowModal(), 4);
  EXPECT_EQ(asked, 2);
}

// Counts destructor calls to show when a payload has been freed.
struct Counted {
  static std::atomic<int> destroyed;
  int value = 0;
  ~Counted() { ++destroyed; }
};
std::atomic<int> Counted::destroyed{0};

// A payload is freed exactly once: after its handler, or undelivered when
// its window closed first; one posted before the window existed waits for
// the window's initialisation.
TEST_F(WindowKitTest, PayloadsAreFreedExactlyOnce) {
  enum class When { kDelivered, kAfterClose, kBeforeCloseProcessed, kWindowDeleted, kBeforeCreate };
  struct Case {
    When when;
    int delivered;
  } cases[] = {{When::kDelivered, 1}, {When::kAfterClose, 0}, {When::kBeforeCloseProcessed, 0},
               {When::kWindowDeleted, 0}, {When::kBeforeCreate, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.when));
    Counted::destroyed = 0;
    int delivered = 0;
    bool initialised = false;
    // A new window per case, so a closed or deleted window from one case cannot affect the next.
    auto w = std::make_unique<TestWindow>("test_payload", "pelori_install_messagebox.xml");
    w->on_init = [&] {
      initialised = true;
      EXPECT_EQ(delivered, 0);
    };
    w->on_notify = [&](const ui::Notification& n) {
      if (Counted* p = n.Payload<Counted>()) {
        EXPECT_TRUE(initialised);
        EXPECT_EQ(p->value, 42);
        EXPECT_EQ(Counted::destroyed, 0);
        // Payload<T> returns null when the payload is of another type.
        EXPECT_EQ(n.Payload<std::string>(), nullptr);
        ++delivered;
      }
    };
    auto post = [&] {
      auto p = std::make_unique<Counted>();
      p->value = 42;
      w->PostNotify(nullptr, "payload", std::move(p));
    };
    // Posting before Create must still hold the payload until InitWindow has run, which on_init
    // checks via delivered.
    if (c.when == When::kBeforeCreate) post();
    ASSERT_TRUE(w->Create(nullptr, L"payload"));
    switch (c.when) {
      case When::kDelivered: post(); break;
      // Once the close has been processed, a later post is freed at once without being delivered.
      case When::kAfterClose:
        w->Close(1);
        ui::RunPendingEvents();
        ASSERT_TRUE(w->IsClosed());
        post();
        EXPECT_EQ(Counted::destroyed, 1);
        break;
      // Here the close is still queued when the payload is posted behind it, so the payload is
      // dropped rather than delivered.
      case When::kBeforeCloseProcessed:
        w->Close(1);
        post();
        break;
      // Deleting the window frees its queued payload without delivering it; w is null afterwards,
      // so no events run for it.
      case When::kWindowDeleted:
        post();
        w.reset();
        EXPECT_EQ(Counted::destroyed, 1);
        break;
      case When::kBeforeCreate: break;
    }
    // Handles whatever is still queued; in each case the payload has been freed exactly once by
    // the end.
    if (w) ui::RunPendingEvents();
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(Counted::destroyed, 1);
  }
}

// SetTimer ties timer id 3 to the root control. Each tick arrives through the queue as
// kNotifyTimer, with wparam set to the id and sender set to that control. Closing on the third
// tick ends the modal loop with 4, and the count of exactly 3 shows no tick was handled after the
// close.
TEST_F(WindowKitTest, TimersTickThroughTheQueueUntilTheWindowCloses) {
  TestWindow w("test_timer", "pelori_install_messagebox.xml");
  int ticks = 0;
  w.on_init = [&] { w.SetTimer(w.GetRoot(), 3, 5); };
  w.on_notify = [&](const ui::Notification& n) {
    ASSERT_EQ(n.type, ui::kNotifyTimer);
    EXPECT_EQ(n.wparam, 3u);
    EXPECT_EQ(n.sender, w.GetRoot());
    if (++ticks == 3) w.Close(4);
  };
  ASSERT_TRUE(w.Create(nullptr, L"timer"));
  EXPECT_EQ(w.ShowModal(), 4);
  EXPECT_EQ(ticks, 3);
}

constexpr char kRulesLayout[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="300,100">
  <Font id="0" name="微软雅黑" size="12"/>
  <VerticalLayout name="root">
    <Button name="ok" height="10"/>
    <Option name="opt" height="10"/>
    <Button name="opens_box" height="10"/>
    <Button name="hidden" height="10" visible="false"/>
    <Button name="off" height="10" enabled="false"/>
    <VerticalLayout name="closed_card" height="10" visible="false">
      <Button name="inner" height="10"/>
    </VerticalLayout>
    <Label name="text" height="10" text="不是按钮"/>
  </VerticalLayout>
</Window>
)";

// The click rules, for pointer and automation clicks alike: a click is
// taken only by a button or option that is shown (it and every ancestor),
// enabled, and in a window that has no modal box open.
TEST_F(WindowKitTest, ClickRulesDecideWhatTakesAClick) {
  UseFixtureSkin({{"rules.xml", kRulesLayout}});
  struct Row {
    const char* rule;
    const char* control;
    bool box_open;
    bool takes;
  };
  // Rows are grouped by box_open: the first pass clicks with no box open, the second after
  // opens_box has opened a modal box over w.
  const Row rows[] = {
      {"a shown, enabled button", "ok", false, true},
      {"a shown, enabled option", "opt", false, true},
      {"a hidden button", "hidden", false, false},
      {"a disabled button", "off", false, false},
      {"a button in a hidden container", "inner", false, false},
      {"a label", "text", false, false},
      {"no such control", "nothing", false, false},
      {"a shown, enabled button while a box is open", "ok", true, false},
      {"a shown, enabled option while a box is open", "opt", true, false},
  };
  TestWindow w("test_rules", "rules.xml");
  std::unique_ptr<TestWindow> box;
  std::vector<std::string> clicked;
  w.on_notify = [&](const ui::Notification& n) {
    if (n.type != ui::kNotifyClick) return;
    clicked.push_back(n.sender->name());
    if (n.sender->name() != "opens_box") return;
    // ShowModal here runs a nested loop inside w's click handler; w takes no clicks until the box
    // closes.
    box = std::make_unique<TestWindow>("test_rules_box", "rules.xml");
    ASSERT_TRUE(box->Create(&w, L"box"));
    box->ShowModal();
  };
  ASSERT_TRUE(w.Create(nullptr, L"rules"));
  std::vector<std::string> expected;
  // ShowModal runs here; the second function drives the shown windows through automation calls.
  ShowWhileDriving([&] { return w.ShowModal(); }, [&] {
    ui::WindowHandle h = WaitForWindow("test_rules");
    for (bool with_box : {false, true}) {
      if (with_box) {
        ASSERT_TRUE(automation::Click(h, "opens_box"));
        expected.push_back("opens_box");
        ASSERT_TRUE(WaitForWindow("test_rules_box"));
      }
      for (const Row& row : rows) {
        if (row.box_open != with_box) continue;
        EXPECT_EQ(automation::Click(h, row.control), row.takes) << row.rule;
        if (row.takes) expected.push_back(row.control);
      }
    }
    // The box closed, its owner takes clicks again.
    automation::Close(automation::FindWindow("test_rules_box"), 0);
    // After the box closes, w may not take clicks at once, so ok is tried again until it succeeds
    // or 10 seconds pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool taken = false;
    while (!(taken = automation::Click(h, "ok")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_TRUE(taken);
    expected.push_back("ok");
    automation::Close(h, 0);
  });
  // Only taken clicks reach the handler, so clicked must match exactly what the driver expected,
  // in order.
  EXPECT_EQ(clicked, expected);
}

constexpr char kCutLayout[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="140,100">
  <Font id="0" name="微软雅黑" size="12"/>
  <VerticalLayout name="root">
    <Edit name="e1" height="20" width="120"/>
    <Edit name="e2" height="20" width="120"/>
    <Label name="l1" height="20" width="120"/>
    <Label name="l2" height="20" width="120"/>
  </VerticalLayout>
</Window>
)";

// A text too long for its control is cut: an edit's at its start (the end
// of a long path stays in view), a label's at its end.  Two texts that
// differ only at their end look different in edits and alike in labels.
TEST_F(WindowKitTest, EditsCutTextsAtTheStartAndLabelsAtTheEnd) {
  UseFixtureSkin({{"cut.xml", kCutLayout}});
  TestWindow w("test_cut", "cut.xml");
  ASSERT_TRUE(w.Create(nullptr, L"cut"));
  // The texts share this long prefix and differ only in their last word, so only the end of each
  // text tells them apart.
  const std::wstring common = L"D:\\很长的安装目录\\一层又一层\\再一层又一层\\";
  for (const auto& [name, text] : {std::pair{"e1", common + L"Alpha"}, std::pair{"e2", common + L"Omega"},
                                   std::pair{"l1", common + L"Alpha"}, std::pair{"l2", common + L"Omega"}})
    w.FindControl(name)->SetText(text);
  const std::string png = testing_support::SnapshotPath("window_kit_cut");
  ASSERT_TRUE(w.Snapshot(png));
  const auto shot = testing_support::Image::ReadPng(png);
  ASSERT_TRUE(shot);
  // The pixels of a control's row.
  const auto row = [&](const char* name) {
    const ui::Rect r = w.FindControl(name)->GetPos();
    return shot->Crop(r.left, r.top, r.width(), r.height()).pixels;
  };
  EXPECT_NE(row("e1"), row("e2")) << "an edit shows the end of its text";
  EXPECT_EQ(row("l1"), row("l2")) << "a label shows the start of its text";
}

// A window opens a box, which opens a message box: while a box is open its
// owner takes no clicks; the innermost answers first; closing the outer
// window closes the box it owns with 0.
TEST_F(WindowKitTest, ModalBoxesNestAndBlockTheirOwners) {
  // owner opens middle when its confirm button is clicked, and middle opens a TinyMessageBox the
  // same way. Each ShowModal runs inside the handler of the window below it.
  TestWindow owner("test_owner", "pelori_install_messagebox.xml");
  std::unique_ptr<TestWindow> middle;
  int middle_result = -1, inner_result = -1;
  owner.on_notify = [&](const ui::Notification& n) {
    if (n.type != ui::kNotifyClick || n.sender->name() != "confirm_btn") return;
    middle = std::make_unique<TestWindow>("test_middle", "pelori_install_messagebox.xml");
    middle->on_notify = [&](const ui::Notification& m) {
      if (m.type == ui::kNotifyClick && m.sender->name() == "confirm_btn")
        inner_result = TinyMessageBox::Show(middle.get(), "quit_install_card", "none_card", L"内层",
                                            L"内容", FeedbackContact{}, L"确定", L"");
    };
    ASSERT_TRUE(middle->Create(&owner, L"middle"));
    middle_result = middle->ShowModal();
  };
  ASSERT_TRUE(owner.Create(nullptr, L"owner"));
  const int owner_result = ShowWhileDriving([&] { return owner.ShowModal(); }, [&] {
    ui::WindowHandle o = WaitForWindow("test_owner");
    ASSERT_TRUE(automation::Click(o, "confirm_btn"));
    ui::WindowHandle m = WaitForWindow("test_middle");
    ASSERT_TRUE(automation::Click(m, "confirm_btn"));
    // TinyMessageBox's window appears under this class name.
    ui::WindowHandle box = WaitForWindow("peloris_install_messagebox");
    // Neither owner takes a click while the message box is open over them.
    EXPECT_FALSE(automation::Click(o, "cancel_btn"));
    EXPECT_FALSE(automation::Click(m, "cancel_btn"));
    ASSERT_TRUE(automation::Click(box, "confirm_btn"));
    // The middle box takes clicks again; closing the owner closes it.
    ASSERT_TRUE(automation::FindWindow("test_middle") != nullptr);
    // Closing owner with 9 also closes middle, which owner owns, and middle's ShowModal returns 0.
    automation::Close(o, 9);
  });
  EXPECT_EQ(inner_result, kDialogConfirm);
  EXPECT_EQ(middle_result, 0);
  EXPECT_EQ(owner_result, 9);
}

// Pictures from outside the skin (downloads) are drawn only when they are
// what they claim, within the size limits, and reached without a link.
class OutsideImageTest : public testing_support::PrefixTest {};

// ValidateImageFile passes a file only if its content, not its extension, is PNG or JPEG, the file
// is whole, its width is at most 4096 and its size at most 8 MiB. It also rejects a symlink, a
// folder, a missing file and a drive that maps to nothing.
TEST_F(OutsideImageTest, OnlySmallPngAndJpegFilesPass) {
  const std::string dir = prefix() + "/drive_c/pics";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  auto png = [](int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
          // Cairo calls this for each chunk it writes; closure is the string being filled.
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
  };
  const std::string small = png(64, 32);
  write("small.png", small);
  write("no_extension", small);
  write("too_wide.png", png(4097, 1));
  write("widest.png", png(4096, 1));
  write("truncated.png", small.substr(0, small.size() / 2));
  write("gif.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  // small plus (8 MiB − small + 1) zero bytes makes the file exactly 8 MiB + 1 byte, one byte over
  // the limit.
  write("huge.png", small + std::string((8u << 20) - small.size() + 1, '\0'));
  {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
    gdk_pixbuf_fill(pixbuf, 0x3366ffff);
    gdk_pixbuf_save(pixbuf, (dir + "/photo.jpg").c_str(), "jpeg", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  // The link points at a file that passes by itself, so only the link is the reason it fails.
  std::filesystem::create_symlink(dir + "/small.png", dir + "/link.png");
  std::filesystem::create_directories(dir + "/folder.png");

  struct Case {
    const wchar_t* path;
    bool usable;
  } cases[] = {
      {L"C:\\pics\\small.png", true},      {L"C:\\pics\\no_extension", true},
      {L"C:\\pics\\photo.jpg", true},      {L"C:\\pics\\widest.png", true},
      {L"C:\\pics\\too_wide.png", false},  {L"C:\\pics\\truncated.png", false},
      {L"C:\\pics\\gif.png", false},       {L"C:\\pics\\huge.png", false},
      {L"C:\\pics\\link.png", false},      {L"C:\\pics\\folder.png", false},
      {L"C:\\pics\\missing.png", false},   {L"Q:\\pics\\small.png", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ui::ValidateImageFile(c.path), c.usable) << platform::WideToUtf8(c.path);
}

}  // namespace
