// Installer events: impressions and clicks of the window cards and their
// elements, dialog events, install errors and self-update steps, each with
// the installer's common parameters.  Reports never fail towards their
// callers; any thread may call them.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace report {

using Params = std::map<std::string, std::string>;

// The card on show in a window: its id and whether the step happened
// without a click.
struct CardRef {
  std::string card_id;
  bool legacy = false;
};

// Adds the installer's common parameters, replacing keys of the same name.
void AddCommonParams(Params& params);

// "dt_imp" (begin) or "dt_imp_end".
void ReportImpression(bool begin, const std::string& card_id, const std::string& element_id,
                      Params& params);
void ReportImpressionLegacy(bool begin, const std::string& card_id, const std::string& element_id,
                            bool legacy, Params& params);
// "dt_clck".
// An option's state as the click reports name it: "enable" or "disable".
const char* SetupValue(bool on);

void ReportClick(const std::string& card_id, const std::string& element_id, Params& params);
void ReportClick(const std::string& card_id, const std::string& element_id);
void ReportClickLegacy(const std::string& card_id, const std::string& element_id, bool legacy,
                       Params& params);
void ReportClickLegacy(const std::string& card_id, const std::string& element_id, bool legacy);

// The end impressions of every element of a window card.
void ReportCardImpressionEnd(const CardRef& card);

// Impressions of every element of one card.
void ReportInstallStartCardImpression(bool begin, bool legacy);
void ReportCustomInstallCardImpression(bool begin);
void ReportInstallingCardImpression(bool begin);
void ReportInstallCompleteCardImpression(bool begin, bool legacy);
void ReportSdkInstallStartCardImpression(bool begin, bool legacy);
void ReportSdkInstallingCardImpression(bool begin);
void ReportTitleButtonsImpression(bool begin, const std::string& card_id, bool legacy);

// Dialogs: the impressions of a dialog's buttons, and a click in one.
void ReportDialogImpression(bool begin, const std::string& card_id,
                            const std::string& source_card_id);
void ReportDialogClick(const std::string& card_id, const std::string& source_card_id,
                       const std::string& element_id, Params& params);

// "dt_error".
void ReportError(Params& params);
void ReportError();
// "installer_update".
void ReportInstallerUpdate(int32_t update_step, bool result);

}  // namespace report
