/*
 * Builds the string maps of installer analytics events and passes each one to EventReporter under
 * an event name. The public reports fill in the page, card and element ids and any extras, then
 * call AddCommonParams last, so the common keys win over caller keys of the same name. The card
 * functions send one impression per element, and ReportCardImpressionEnd picks which card function
 * to end from the page kind. The exit code and elapsed time are read from g_global_config when
 * each event is built, not when the card appeared.
 */
#include "src/report/report.h"

#include <string_view>

#include "src/global_config.h"
#include "src/report/event_reporter.h"

namespace report {
namespace {

constexpr char kInstallStartCard[] = "install_start_card";
constexpr char kCustomInstallCard[] = "custom_install_card";
constexpr char kInstallingCard[] = "installing_card";
constexpr char kInstallCompleteCard[] = "install_complete_card";
constexpr char kQuitInstallCard[] = "quit_install_card";
constexpr char kFeedbackTipCard[] = "install_feedback_tip_card";
constexpr char kSdkPage[] = "popup_sdk_install";
constexpr char kInstallPage[] = "popup_install";

// The page id follows the window kind: install_ui 1 gives the SDK popup and any other value gives
// the full install popup; every event built here reads it at call time.
const char* PageId() { return g_global_config->install_ui == 1 ? kSdkPage : kInstallPage; }

const char* Flag(bool on) { return on ? "1" : "0"; }
// An unset option counts as off, so SetupValue gives "disable" for it just as for 0.
bool Switch(const std::optional<int32_t>& value) { return value.value_or(0) != 0; }

// Read at each call, so an end event carries the exit code reached by then, not the one from when
// the card began.
std::string ExitCode() { return std::to_string(g_global_config->exit_code()); }
// Elapsed install time in milliseconds (the ticks are 100 ns).
std::string DurationTime() { return std::to_string(g_global_config->elapsed_ticks / 10000); }

void SetIds(Params& params, const std::string& card_id, const std::string& element_id) {
  params["page_id"] = PageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
}

// One element's impression with a fresh map of extra parameters.
void Element(bool begin, const char* card_id, const char* element_id, Params extra = {}) {
  ReportImpression(begin, card_id, element_id, extra);
}

void ElementLegacy(bool begin, const char* card_id, const char* element_id, bool legacy,
                   Params extra = {}) {
  extra["legacy"] = Flag(legacy);
  ReportImpression(begin, card_id, element_id, extra);
}

}  // namespace

const char* SetupValue(bool on) { return on ? "enable" : "disable"; }

void AddCommonParams(Params& params) {
  const GlobalConfig& config = *g_global_config;
  params["appid"] = *config.install.app_id;
  params["apptype"] = std::to_string(*config.install.app_type);
  params["channel_id"] = std::to_string(*config.install.channel_id);
  params["build_id"] = std::to_string(*config.install.build_id);
  params["installer_version"] = *config.install.version;
  params["from_source"] = config.report_data;
  // new_install is "1" only when IsClientInstalled reports the client as absent.
  params["new_install"] = IsClientInstalled() ? "0" : "1";
  params["exp_id"] = config.experiment_id;
}

void ReportImpression(bool begin, const std::string& card_id, const std::string& element_id,
                      Params& params) {
  // SetIds runs first and AddCommonParams last, so a caller's page_id, card_id, element_id or
  // common key is overwritten.
  SetIds(params, card_id, element_id);
  // Only the end impression of the installing card gets the exit code and duration; for example,
  // 25,000,000 elapsed ticks give duration_time "2500".
  if (!begin && card_id == kInstallingCard) {
    params["error_code"] = ExitCode();
    params["duration_time"] = DurationTime();
  }
  AddCommonParams(params);
  EventReporter::Instance().Report(begin ? "dt_imp" : "dt_imp_end", params);
}

void ReportImpressionLegacy(bool begin, const std::string& card_id, const std::string& element_id,
                            bool legacy, Params& params) {
  params["legacy"] = Flag(legacy);
  ReportImpression(begin, card_id, element_id, params);
}

void ReportClick(const std::string& card_id, const std::string& element_id, Params& params) {
  SetIds(params, card_id, element_id);
  AddCommonParams(params);
  EventReporter::Instance().Report("dt_clck", params);
}

void ReportClick(const std::string& card_id, const std::string& element_id) {
  Params params;
  ReportClick(card_id, element_id, params);
}

void ReportClickLegacy(const std::string& card_id, const std::string& element_id, bool legacy,
                       Params& params) {
  // Same fields as ReportClick plus legacy, which is set after the ids and before the common keys,
  // so a legacy value already in the caller's map is replaced.
  SetIds(params, card_id, element_id);
  params["legacy"] = Flag(legacy);
  AddCommonParams(params);
  EventReporter::Instance().Report("dt_clck", params);
}

void ReportClickLegacy(const std::string& card_id, const std::string& element_id, bool legacy) {
  Params params;
  ReportClickLegacy(card_id, element_id, legacy, params);
}

void ReportCardImpressionEnd(const CardRef& card) {
  const std::string_view page = PageId();
  const std::string& id = card.card_id;
  // The id is matched only against the cards of the current page kind: on the SDK page only the
  // start and installing cards end, and any other id, such as a dialog card, reports nothing.
  if (page == kInstallPage) {
    // The card ids are distinct, so at most one of these branches fires per call.
    if (id == kInstallStartCard) ReportInstallStartCardImpression(false, card.legacy);
    if (id == kCustomInstallCard) ReportCustomInstallCardImpression(false);
    if (id == kInstallingCard) ReportInstallingCardImpression(false);
    if (id == kInstallCompleteCard) ReportInstallCompleteCardImpression(false, card.legacy);
  } else {
    if (id == kInstallStartCard) ReportSdkInstallStartCardImpression(false, card.legacy);
    if (id == kInstallingCard) ReportSdkInstallingCardImpression(false);
  }
}

void ReportTitleButtonsImpression(bool begin, const std::string& card_id, bool legacy) {
  // Sends two events, one for the close button and one for the minimise button, each built on its
  // own map.
  for (const char* element : {"close_btn", "mini_btn"}) {
    Params params;
    ReportImpressionLegacy(begin, card_id, element, legacy, params);
  }
}

void ReportInstallStartCardImpression(bool begin, bool legacy) {
  ReportTitleButtonsImpression(begin, kInstallStartCard, legacy);
  ElementLegacy(begin, kInstallStartCard, "install_btn", legacy);
  ElementLegacy(begin, kInstallStartCard, "authorize_option", legacy,
                {{"setup", SetupValue(g_global_config->setup_enabled)}});
  ElementLegacy(begin, kInstallStartCard, "terms_label", legacy);
  ElementLegacy(begin, kInstallStartCard, "expand_btn", legacy);
}

void ReportCustomInstallCardImpression(bool begin) {
  const InstallConfig& install = g_global_config->install;
  Element(begin, kCustomInstallCard, "browse_btn");
  Element(begin, kCustomInstallCard, "start_menu_option",
          {{"setup", SetupValue(Switch(install.create_start_menu_link))}});
  Element(begin, kCustomInstallCard, "desktop_link_option",
          {{"setup", SetupValue(Switch(install.create_desktop_link))}});
  Element(begin, kCustomInstallCard, "auto_start_option",
          {{"setup", SetupValue(Switch(install.auto_start_market))}});
}

void ReportInstallingCardImpression(bool begin) {
  // The installing card's title buttons are always reported with legacy off.
  ReportTitleButtonsImpression(begin, kInstallingCard, false);
  Element(begin, kInstallingCard, "feedback_icon");
  Element(begin, kInstallingCard, "feedback_label");
}

void ReportInstallCompleteCardImpression(bool begin, bool legacy) {
  ReportTitleButtonsImpression(begin, kInstallCompleteCard, legacy);
  ElementLegacy(begin, kInstallCompleteCard, "complete_btn", legacy);
}

void ReportSdkInstallStartCardImpression(bool begin, bool legacy) {
  ElementLegacy(begin, kInstallStartCard, "confirm_btn", legacy);
  ElementLegacy(begin, kInstallStartCard, "cancel_btn", legacy);
  ElementLegacy(begin, kInstallStartCard, "authorize_option", legacy,
                {{"setup", SetupValue(g_global_config->setup_enabled)}});
  ElementLegacy(begin, kInstallStartCard, "terms_label", legacy);
}

void ReportSdkInstallingCardImpression(bool begin) {
  // The SDK installing card has one placeholder element, so its begin and end still produce an
  // event.
  Element(begin, kInstallingCard, "none_element");
}

void ReportDialogImpression(bool begin, const std::string& card_id,
                            const std::string& source_card_id) {
  // Only the feedback tip card gets the forum buttons; every other dialog id, known or not, gets
  // close, confirm and cancel.
  const bool feedback = card_id == kFeedbackTipCard;
  const char* const feedback_elements[] = {"close_btn", "joinkx_btn", "forum_btn"};
  const char* const other_elements[] = {"close_btn", "confirm_btn", "cancel_btn"};
  for (const char* element : feedback ? feedback_elements : other_elements) {
    // Each button gets its own map carrying the source card and the exit code as of this call.
    Params params{{"source_card_id", source_card_id}, {"error_code", ExitCode()}};
    ReportImpression(begin, card_id, element, params);
  }
}

void ReportDialogClick(const std::string& card_id, const std::string& source_card_id,
                       const std::string& element_id, Params& params) {
  // These keys are written into the caller's map, which afterwards holds the whole sent event.
  params["source_card_id"] = source_card_id;
  params["error_code"] = ExitCode();
  // Only confirming the quit dialog carries the elapsed time; cancel on it, or confirm on another
  // dialog, does not.
  if (card_id == kQuitInstallCard && element_id == "confirm_btn") {
    params["duration_time"] = DurationTime();
  }
  ReportClick(card_id, element_id, params);
}

void ReportError(Params& params) {
  // The result is read once, so all codes and messages come from one snapshot; error_code here is
  // result.exit_code rather than ExitCode().
  const InstallResult result = g_global_config->result();
  params["page_id"] = PageId();
  // Errors are always filed under the installing card, whatever the page, and carry no element_id.
  params["card_id"] = kInstallingCard;
  params["current_component"] = result.current_component;
  params["error_code"] = std::to_string(result.exit_code);
  params["detail_code_0"] = std::to_string(result.detail_code_0);
  params["detail_code_1"] = std::to_string(result.detail_code_1);
  params["detail_code_2"] = std::to_string(result.detail_code_2);
  params["detail_code_3"] = std::to_string(result.detail_code_3);
  params["error_message"] = result.error_message;
  params["error_message_1"] = result.error_message_1;
  params["error_message_2"] = result.error_message_2;
  params["duration_time"] = DurationTime();
  AddCommonParams(params);
  EventReporter::Instance().Report("dt_error", params);
}

void ReportError() {
  Params params;
  ReportError(params);
}

void ReportInstallerUpdate(int32_t update_step, bool result) {
  // Update steps carry no page or card ids; result is "1" or "0".
  Params params{{"update_step", std::to_string(update_step)}, {"result", Flag(result)}};
  AddCommonParams(params);
  EventReporter::Instance().Report("installer_update", params);
}

}  // namespace report
