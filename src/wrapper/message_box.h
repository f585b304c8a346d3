// The two small modal dialogs of the front ends: the message box (a
// question or notice with up to two buttons and the feedback link) and the
// feedback box (join the feedback group or go to the support page).
//
// Both are titled with the product name, carry the feedback contact, report
// their impression when they open and close and each button click, and run
// a modal loop on the calling (UI) thread.  Results: 1 confirm (join the
// group), 2 cancel (go to the forum), 8 the close button; a box closed any
// other way (its owner closed, or it could not be shown) answers 0.
#pragma once
#include <string>
#include <string_view>

#include "platform/window/window.h"
#include "src/tool/feedback.h"

inline constexpr int kDialogConfirm = 1;
inline constexpr int kDialogCancel = 2;
inline constexpr int kDialogClose = 8;

// `text` with its first "{}" replaced by `value` (plain substitution: the
// text is never a format string).  Without "{}" the text is returned as is.
std::wstring FillPlaceholder(std::wstring_view text, std::wstring_view value);

// The product name the dialogs carry as window title: the configured
// display name when set, else the built-in one.
std::wstring DialogWindowTitle();

class TinyMessageBox : public ui::WindowImplBase {
 public:
  static constexpr char kSkinFile[] = "pelori_install_messagebox.xml";

  // An empty confirm or cancel text hides that button; with the cancel
  // button hidden the confirm button takes its place.  `parent` may be null.
  static int Show(ui::WindowHandle parent, const std::string& card_id,
                  const std::string& source_card_id, const std::wstring& title,
                  const std::wstring& content, const FeedbackContact& contact,
                  const std::wstring& confirm_text, const std::wstring& cancel_text);
  ~TinyMessageBox() override;

 protected:
  std::string GetWindowClassName() const override { return "peloris_install_messagebox"; }
  std::string GetSkinFile() const override { return kSkinFile; }
  void InitWindow() override;
  void Notify(const ui::Notification& msg) override;

 private:
  TinyMessageBox(std::string card_id, std::string source_card_id);
  void Clicked(ui::Control* sender);

  ui::Button* close_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  std::string card_id_;
  std::string source_card_id_;
  FeedbackContact contact_;
  std::wstring feedback_label_template_;
};

class FeedbackTipBox : public ui::WindowImplBase {
 public:
  static int Show(ui::WindowHandle parent, const std::string& source_card_id,
                  const FeedbackContact& contact);
  ~FeedbackTipBox() override;

 protected:
  std::string GetWindowClassName() const override { return "peloris_install_feedback_box"; }
  std::string GetSkinFile() const override { return "pelori_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(const ui::Notification& msg) override;

 private:
  explicit FeedbackTipBox(std::string source_card_id);
  void OnJoinGroup();
  void OnForum();
  bool DiagnosisTicked() const;

  ui::Button* close_btn_ = nullptr;
  ui::Button* joinkx_btn_ = nullptr;
  ui::Button* forum_btn_ = nullptr;
  ui::Option* diagnosis_option_ = nullptr;
  ui::Label* content_label_ = nullptr;
  FeedbackContact contact_;
  std::wstring content_template_;
  std::string card_id_ = "install_feedback_tip_card";
  std::string source_card_id_;
};
