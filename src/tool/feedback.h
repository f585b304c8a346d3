// Feedback: the support chat group's contact with its fetch from the recall
// service, opening its join link or the support page (optionally with a
// diagnosis whose key goes to the clipboard), and the error-code text.
//
// Every window and dialog that shows or opens the contact starts from the
// defaults below; the recall service's answer replaces them.  Links open
// through the shell (utils::RunProcess): http and https go to the desktop
// user's browser.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "src/tool/feedback_contact.h"

// Asks the recall service which group to offer for this run's exit code:
// the request of BuildFeedbackCfgRequest("installer", exit code), posted
// with exactly the headers "Content-Type: application/json",
// "Content-Length" and "Doz-Access-Businessid: plrpcclient", bounded by
// SmallRequestOptions.  The answer's queue[0].items[0].fieldS.content is
// JSON text holding the integer "kx_number" and the text "kx_group_link".
// Never fails: a transport, status or empty answer logs "curl request fail,
// error_code: {}, http_code: {}" and gives the defaults; a JSON error logs
// "json parse fail, message: {}" and keeps what was read before it.  A
// link that IsGroupJoinLink refuses counts as missing.  Blocking; any
// thread.  `cancel`, when set by another thread, ends the request (as a
// transport failure).
FeedbackContact FetchKXGroupCfg(const std::atomic<bool>* cancel = nullptr);

// Opens `url` (UTF-8) with the shell; with a diagnosis also collects one and
// puts its key on the clipboard.  Reports nothing back.  UI thread.
void OpenLink(const std::string& url, bool with_diagnosis);
// Opens the support page, optionally with a diagnosis (its key is then the
// page's info text, else the error-code text).  Reports nothing back.  UI
// thread.
void OpenSupportPage(bool with_diagnosis);

// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}": the exit code and detail codes 0 to 3
// of the run's result, signed decimal.
std::string GetErrorCodeText();

// Puts "Diagnosis Path: <key>\nChannel Id: <channel>\n<error text>" on the
// clipboard through the window kit.  A clipboard that cannot be had leaves
// it as it is, silently.  Never throws.
void CopyDiagnosisInfoToClipboard(const std::string& key, const std::string& error_text);
// The clipboard text above.
std::string FormatDiagnosisClipboardText(const std::string& key, uint32_t channel_id,
                                         const std::string& error_text);

// --- The support page URL ---

// The machine facts the page is given.
struct SupportPageFacts {
  std::string cpu_brand;
  std::set<std::string> adapters;  // display adapter names, each once
  uint64_t memory_gib = 0;         // total physical memory, bytes >> 30
  std::string main_version;        // the product's main version
  std::string client_version;      // the client component's version
  std::string os_version;          // major.minor.build
};
SupportPageFacts GetSupportPageFacts();

// "{extra}|{info}|{third}|null|null|0", an empty one of the first three
// given as "null".
std::string FormatSupportCustomInfo(const std::string& extra, const std::string& info,
                                    const std::string& third);
// "https://<SupportHost>/product/440012?nickname=...&avatar=\"...\"&openid=
// ...&clientInfo=...&clientVersion=...&osVersion=...&customInfo=...".  Each
// value is percent-encoded for the bytes up to 0x20, from 0x7F, and
// " # % & + < > =; the quotes around the avatar are literal.
std::string FormatSupportUrl(const std::string& device_id, const std::string& version,
                             const SupportPageFacts& facts, const std::string& custom_info);
std::string BuildSupportPageUrl(const std::string& device_id, const std::string& extra,
                                const std::string& info, const std::string& third,
                                const std::string& version);
