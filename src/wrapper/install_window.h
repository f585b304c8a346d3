// InstallWindow: the installer's window (class "peloris_install", skin
// "pelori_install_ui.xml").  Cards: the start card with the agreement and
// the install button, the custom card (install folder and three options),
// the installing card (progress, carousel, feedback link), and the
// completion, which makes the shortcuts, launches the store and closes.
// After the client is installed it can follow the store's install of one
// app ("app-install mode") until the store reports the end or its process
// is gone.
//
// Threads: see install_ui.h.  The carousel download and the store watcher
// are workers of the window; they post their results to it.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/wrapper/install_ui.h"

class InstallWindow : public InstallUI {
 public:
  static constexpr char kWindowClass[] = "peloris_install";
  static constexpr char kSkinFile[] = "pelori_install_ui.xml";

  InstallWindow();
  ~InstallWindow() override;

  // Creates the window and runs it until it closes.  With the client
  // already installed the window is created but never shown: the completion
  // runs at once and Exec returns.  Every worker has ended when Exec
  // returns.  Main thread, once.
  void Exec() override;

  void HandleInstallNotify(const InstallNotifyInfo& info) override;
  void HandleAppInstallState(const InstallerAppInstallState& state) override;
  void InitMainButton(bool enable) override;
  void OnFeedbackContactReady() override;

  // The store watcher's timing: the first look, then the period.
  static constexpr std::chrono::seconds kWatchFirstLook{10};
  static constexpr std::chrono::seconds kWatchPeriod{5};
  // The carousel timer.
  static constexpr uint32_t kCarouselTimerId = 1;
  static constexpr uint32_t kCarouselPeriodMs = 5000;
  // Downloaded carousel images above this size are refused.
  static constexpr uint64_t kMaxCarouselImageBytes = kMaxDownloadedImageBytes;

  // Notification types the window's workers post.
  static constexpr char kCarouselReady[] = "carousel_ready";
  static constexpr char kStoreExited[] = "store_exited";
  static constexpr char kRefreshFeedback[] = "refresh_kx_ui";

 protected:
  std::string GetWindowClassName() const override { return kWindowClass; }
  std::string GetSkinFile() const override { return kSkinFile; }
  void InitWindow() override;
  void Notify(const ui::Notification& msg) override;

 private:
  void OnClick(const std::string& name);
  void StartInstall();
  void OnStartMenuOption();
  void OnDesktopLinkOption();
  void OnAutoStartOption();
  void OnClickButtonBrowse();
  void ShowAppBranding();
  bool AppBranding() const;
  void SwitchCard(const std::string& from, const std::string& to, bool legacy);
  void ShowComplete();
  void OnClickComplete();
  void EnterAppInstallMode();
  void OnStoreExited();
  void ShowFirstCarouselImage();
  void ShowCarouselPage(unsigned page);
  void RefreshFeedbackLabel();
  void OpenFeedbackBox(const char* element);
  static void DownloadCarouselImages(std::vector<CarouselImage>* images,
                                     const std::atomic<bool>& cancel);

  ui::Button* mini_btn_ = nullptr;
  ui::Container* main_logo_card_ = nullptr;
  ui::Container* app_logo_card_ = nullptr;
  ui::Label* app_install_name_label_ = nullptr;
  ui::Label* app_install_tips_label_ = nullptr;
  ui::Container* carousel_card_0_ = nullptr;
  ui::Container* carousel_card_1_ = nullptr;
  ui::Control* carousel_label_ = nullptr;
  unsigned carousel_page_ = 0;
  ui::Button* carousel_btns_[4] = {};
  ui::Button* install_btn_ = nullptr;
  ui::Button* expand_btn_ = nullptr;
  ui::Button* expand_label_ = nullptr;
  ui::Container* custom_install_card_ = nullptr;
  ui::Edit* install_path_edit_ = nullptr;
  ui::Button* browse_btn_ = nullptr;
  ui::Option* start_menu_option_ = nullptr;
  ui::Option* desktop_link_option_ = nullptr;
  ui::Option* auto_start_option_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  ui::Container* install_complete_card_ = nullptr;
  ui::Button* complete_btn_ = nullptr;
  std::wstring feedback_label_template_;
  const bool open_at_once_ = true;
  // Engine state 8 was handled: store records count from then on.
  bool engine_finished_ = false;
  bool watching_store_ = false;
  bool run_started_ = false;
};
