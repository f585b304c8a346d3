/*
 * Provides two modal dialogs: a generic message box and a feedback tip. Each static Show owns a
 * new instance through unique_ptr and opens it with RunDialog. RunDialog reports the opening
 * impression, creates the window, runs the caller's fill step and shows it modal. When Show
 * returns, the instance is destroyed and its destructor reports the closing impression. Clicks
 * close the box with a result code or open a link, and then send a click report with both card
 * ids.
 */
#include "src/wrapper/message_box.h"

#include <memory>

#include "common/log_writer.h"
#include "common/utils.h"
#include "src/global_config.h"
#include "src/product_name.h"
#include "src/report/report.h"

namespace {

constexpr int kAppIcon = 101;

// What both boxes do to open: report the impression, create the window under
// `parent` with the product title, let `fill` set its texts, then run it
// centred and modal.  0 when the window cannot be created.
template <typename Fill>
int RunDialog(ui::WindowImplBase& box, ui::WindowHandle parent, const std::string& card_id,
              const std::string& source_card_id, Fill fill) {
  report::ReportDialogImpression(true, card_id, source_card_id);
  // fill runs only after Create succeeded. On failure 0 is returned; the box is still destroyed by
  // its owner, so the closing impression is reported anyway.
  if (!box.Create(parent, DialogWindowTitle())) return 0;
  fill();
  box.CenterWindow();
  return box.ShowModal();
}

}  // namespace

// Only the first "{}" is replaced. For example, "Join {} now" with "123" gives "Join 123 now".
// Text without "{}" comes back unchanged.
std::wstring FillPlaceholder(std::wstring_view text, std::wstring_view value) {
  std::wstring out(text);
  const size_t at = out.find(L"{}");
  if (at != std::wstring::npos) out.replace(at, 2, value);
  return out;
}

std::wstring DialogWindowTitle() {
  const auto& name = g_global_config->install.display_name;
  // An absent or empty display name falls back to the built-in product name.
  if (name && !name->empty()) return utils::Utf8ToWide(*name);
  return kShownProductNameW;
}

// ---- TinyMessageBox ----

TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id)
    : card_id_(std::move(card_id)), source_card_id_(std::move(source_card_id)) {}

TinyMessageBox::~TinyMessageBox() {
  report::ReportDialogImpression(false, card_id_, source_card_id_);
}

int TinyMessageBox::Show(ui::WindowHandle parent, const std::string& card_id,
                         const std::string& source_card_id, const std::wstring& title,
                         const std::wstring& content, const FeedbackContact& contact,
                         const std::wstring& confirm_text, const std::wstring& cancel_text) {
  // The unique_ptr destroys the box as soon as ShowModal's result is returned, which fires the
  // destructor's closing report.
  std::unique_ptr<TinyMessageBox> box(new TinyMessageBox(card_id, source_card_id));
  return RunDialog(*box, parent, box->card_id_, box->source_card_id_, [&] {
    if (box->title_label_) box->title_label_->SetText(title);
    if (box->content_label_) box->content_label_->SetText(content);
    if (box->confirm_btn_) {
      // An empty text hides the button instead of showing a blank one.
      if (confirm_text.empty()) box->confirm_btn_->SetVisible(false);
      else box->confirm_btn_->SetText(confirm_text);
    }
    if (box->cancel_btn_) {
      if (cancel_text.empty()) {
        box->cancel_btn_->SetVisible(false);
        // With only the confirm button left, a left padding of 130 moves it.
        if (box->confirm_btn_) box->confirm_btn_->SetPadding(ui::Margins{130, 0, 0, 0});
      } else {
        box->cancel_btn_->SetText(cancel_text);
      }
    }
    // contact_ is stored so that a later click on the feedback icon or label opens this contact's
    // join link.
    box->contact_ = contact;
    // InitWindow filled the label while contact_ still held its earlier value, so the label is
    // rebuilt here from the saved template.
    if (box->feedback_label_)
      box->feedback_label_->SetText(
          FillPlaceholder(box->feedback_label_template_, utils::Utf8ToWide(contact.group_number)));
  });
}

void TinyMessageBox::InitWindow() {
  SetIcon(kAppIcon);
  close_btn_ = FindControl<ui::Button>("close_btn");
  confirm_btn_ = FindControl<ui::Button>("confirm_btn");
  cancel_btn_ = FindControl<ui::Button>("cancel_btn");
  title_label_ = FindControl<ui::Label>("title_label");
  content_label_ = FindControl<ui::Label>("content_label");
  feedback_icon_ = FindControl<ui::Button>("feedback_icon");
  feedback_label_ = FindControl<ui::Button>("feedback_label");
  if (feedback_label_) {
    // The template is captured before the first substitution. After SetText the "{}" is gone, and
    // the text could not be filled again.
    feedback_label_template_ = feedback_label_->GetText();
    feedback_label_->SetText(
        FillPlaceholder(feedback_label_template_, utils::Utf8ToWide(contact_.group_number)));
  }
}

void TinyMessageBox::Notify(const ui::Notification& msg) {
  if (msg.type == ui::kNotifyClick) Clicked(msg.sender);
}

// Each matched control closes the box or opens a link, and then exactly one click report follows.
// An unmatched sender returns before any report.
void TinyMessageBox::Clicked(ui::Control* sender) {
  if (!sender) return;
  std::string element;
  if (sender == close_btn_) {
    Close(kDialogClose);
    element = "close_btn";
  } else if (sender == confirm_btn_) {
    Close(kDialogConfirm);
    element = "confirm_btn";
  } else if (sender == cancel_btn_) {
    Close(kDialogCancel);
    element = "cancel_btn";
  } else if (sender == feedback_icon_ || sender == feedback_label_) {
    // Unlike the three buttons, the feedback link leaves the dialog open.
    OpenLink(contact_.join_link, true);
    element = sender == feedback_icon_ ? "feedback_icon" : "feedback_label";
  } else {
    return;
  }
  report::Params params;
  report::ReportDialogClick(card_id_, source_card_id_, element, params);
}

// ---- FeedbackTipBox ----

FeedbackTipBox::FeedbackTipBox(std::string source_card_id)
    : source_card_id_(std::move(source_card_id)) {}

FeedbackTipBox::~FeedbackTipBox() {
  report::ReportDialogImpression(false, card_id_, source_card_id_);
}

int FeedbackTipBox::Show(ui::WindowHandle parent, const std::string& source_card_id,
                         const FeedbackContact& contact) {
  std::unique_ptr<FeedbackTipBox> box(new FeedbackTipBox(source_card_id));
  return RunDialog(*box, parent, box->card_id_, box->source_card_id_, [&] {
    box->contact_ = contact;
    if (box->content_label_)
      box->content_label_->SetText(
          FillPlaceholder(box->content_template_, utils::Utf8ToWide(contact.group_number)));
  });
}

void FeedbackTipBox::InitWindow() {
  SetIcon(kAppIcon);
  close_btn_ = FindControl<ui::Button>("close_btn");
  joinkx_btn_ = FindControl<ui::Button>("joinkx_btn");
  forum_btn_ = FindControl<ui::Button>("forum_btn");
  diagnosis_option_ = FindControl<ui::Option>("diagnosis_option");
  content_label_ = FindControl<ui::Label>("content_label");
  // The raw text with its "{}" is kept so Show can fill in the group number after creation.
  if (content_label_) content_template_ = content_label_->GetText();
}

bool FeedbackTipBox::DiagnosisTicked() const {
  // A missing option control counts as unticked.
  return diagnosis_option_ && diagnosis_option_->IsSelected();
}

void FeedbackTipBox::Notify(const ui::Notification& msg) {
  // Other notifications and clicks on controls not listed here are ignored and not reported.
  if (msg.type != ui::kNotifyClick || !msg.sender) return;
  if (msg.sender == close_btn_) {
    Close(kDialogClose);
    report::Params params;
    report::ReportDialogClick(card_id_, source_card_id_, "close_btn", params);
  } else if (msg.sender == joinkx_btn_) {
    OnJoinGroup();
  } else if (msg.sender == forum_btn_) {
    OnForum();
  }
}

void FeedbackTipBox::OnJoinGroup() {
  // The tick is read once, before Close. The same value goes to both OpenLink and the report's
  // "setup" parameter.
  const bool ticked = DiagnosisTicked();
  Close(kDialogConfirm);
  OpenLink(contact_.join_link, ticked);
  report::Params params{{"setup", report::SetupValue(ticked)}};
  report::ReportDialogClick(card_id_, source_card_id_, "joinkx_btn", params);
}

void FeedbackTipBox::OnForum() {
  const bool ticked = DiagnosisTicked();
  // Forum closes with the cancel code and joining closes with the confirm code, so the caller can
  // tell the two apart from Show's return value.
  Close(kDialogCancel);
  OpenSupportPage(ticked);
  report::Params params{{"setup", report::SetupValue(ticked)}};
  report::ReportDialogClick(card_id_, source_card_id_, "forum_btn", params);
}
