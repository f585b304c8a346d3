// SdkWindow: the window of a run started by an app's own installer (install
// UI 1; class "peloris_install_sdk", skin "pelori_install_sdk_ui.xml").  It
// shows the app (name and icon from the app-detail service), asks whether
// to install the engine service the app needs, installs it, hands the app
// to the store and follows the store's records about that app until the
// store reports it installed.  With the client already installed it goes
// straight to the hand-over.
//
// Threads: see install_ui.h.  The app detail and the icon are fetched in
// the constructor, on the main thread, before the window exists.
#pragma once
#include <chrono>
#include <string>

#include "src/wrapper/install_ui.h"

class SdkWindow : public InstallUI {
 public:
  static constexpr char kSkinFile[] = "pelori_install_sdk_ui.xml";

  // Builds the window object and fetches the app's detail and icon (at most
  // kAppDetailBound in all).
  SdkWindow();
  ~SdkWindow() override;

  // Creates the window and runs it until it closes.  Every worker has ended
  // when Exec returns.  Main thread, once.
  void Exec() override;

  void HandleInstallNotify(const InstallNotifyInfo& info) override;
  void HandleAppInstallState(const InstallerAppInstallState& state) override;
  void InitMainButton(bool enable) override;

  // The downloaded icon (Windows path), empty when the skin's icon shows.
  const std::wstring& app_icon_path() const { return app_icon_path_; }
  double progress_share() const { return progress_share_; }

  static constexpr int kWidth = 606;
  static constexpr int kHeight = 412;
  // The mark set once the engine's work is done for this user.
  static constexpr wchar_t kSdkMark[] = L"pcplr.sdk.mark";

 protected:
  std::string GetWindowClassName() const override { return "peloris_install_sdk"; }
  std::string GetSkinFile() const override { return kSkinFile; }
  void InitWindow() override;
  void Notify(const ui::Notification& msg) override;

 private:
  void LoadAppDetail();
  void ShowStartTexts();
  void ShowInstallingTexts();
  // The confirm click (`automatic` false), or Exec's own start.
  void StartInstall(bool automatic);
  void OnInstallFinished(bool launch);
  void ShowError();

  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Control* app_label_ = nullptr;
  ui::Label* app_name_label_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  std::wstring app_icon_path_;
  bool download_progress_seen_ = false;
  // The app was handed to the store: its records count from then on.
  bool handed_over_ = false;
  bool run_started_ = false;
  // The user ended the window with the cancel button.
  bool cancelled_ = false;
};
