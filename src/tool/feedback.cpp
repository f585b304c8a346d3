/*
 * Builds the support page's address and the diagnosis clipboard text, fetches the support group's
 * contact from the recall service, and opens links through the shell. OpenLink and OpenSupportPage
 * are the entry points for the UI. With a diagnosis, they start a collection through
 * CollectDiagnosis, which returns its upload key at once, and pass that key to
 * CopyDiagnosisInfoToClipboard. OpenSupportPage also puts the key into the page's customInfo. The
 * support URL comes from three pieces: GetSupportPageFacts probes the machine,
 * FormatSupportCustomInfo joins the info fields, and FormatSupportUrl encodes each query value.
 */
#include "src/tool/feedback.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "common/http_client.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "common/services.h"
#include "common/utils.h"
#include "platform/hardware.h"
#include "platform/settings.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/window/kit.h"
#include "probes/cpu_probes.h"
#include "report/vireon_client.h"
#include "src/global_config.h"
#include "src/tool/diagnosis.h"
#include "src/update/app_detail.h"

namespace {

using json = nlohmann::json;

constexpr char kRecallScene[] = "installer";
constexpr char kRecallBusinessId[] = "plrpcclient";
constexpr char kSupportProduct[] = "440012";
constexpr char kSupportExtra[] = "peloris-install";
constexpr char kNicknamePrefix[] = "隐士";
constexpr char kAvatarPath[] = "/static/desktop/img/products/def-product-logo.png";
constexpr char kClientMaker[] = "Quendar";

// The bytes the support page must not get raw: they would end or change
// the query, or are not URL characters at all.
std::string EncodeSupportValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte is tested on its own, so every byte of a multi-byte UTF-8 character is escaped.
    // For example, "a b&c" becomes "a%20b%26c", and a byte 0xE9 becomes "%E9". Bytes such as '/',
    // ':' and '?' pass unchanged.
    if (byte <= 0x20 || byte >= 0x7F || std::string_view("\"#%&+<>=").find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

void OpenWithShell(const std::string& url) {
  // The URL itself is given as the program to run, with no arguments, so the shell chooses its
  // handler.
  utils::RunProcess(utils::Utf8ToWide(url), L"", false, L"");
}

}  // namespace

FeedbackContact FetchKXGroupCfg(const std::atomic<bool>* cancel) {
  FeedbackContact contact;
  const std::string url = services::ServiceUrl(services::Service::kFeedbackConfig);
  // The body carries this run's exit code, so the service can pick a group for the kind of
  // failure.
  const std::string body = BuildFeedbackCfgRequest(kRecallScene, g_global_config->exit_code());
  HttpOptions options = SmallRequestOptions();
  options.cancel = cancel;
  const HttpResponse response = CurlPostWithHeaders(
      url, body,
      {"Content-Type: application/json", fmt::format("Content-Length: {}", body.size()),
       fmt::format("{}: {}", services::kBusinessIdHeader, kRecallBusinessId)},
      options);
  // Returning here keeps the contact's defaults from FeedbackContact's member initializers.
  if (HttpFailed(response) || response.body.empty()) {
    PLOG("curl request fail, error_code: {}, http_code: {}", response.error_code,
         response.status_code);
    return contact;
  }
  // A partial or refused answer may still have changed the group number; see
  // ReadFeedbackCfgAnswer.
  ReadFeedbackCfgAnswer(response.body, contact);
  return contact;
}

void OpenLink(const std::string& url, bool with_diagnosis) {
  // The link opens first, so a diagnosis request cannot delay it; CollectDiagnosis only decides
  // the key and starts the gathering elsewhere.
  OpenWithShell(url);
  if (with_diagnosis) CopyDiagnosisInfoToClipboard(CollectDiagnosis(), GetErrorCodeText());
}

void OpenSupportPage(bool with_diagnosis) {
  std::string info;
  if (with_diagnosis) {
    info = CollectDiagnosis();
    // The same key goes both to the clipboard and into the page's info field, so support can match
    // the two.
    CopyDiagnosisInfoToClipboard(info, GetErrorCodeText());
  } else {
    info = GetErrorCodeText();
  }
  OpenWithShell(BuildSupportPageUrl(VireonClient::VireonDeviceId(), kSupportExtra, info, "",
                                    *g_global_config->install.version));
}

std::string GetErrorCodeText() {
  const InstallResult result = g_global_config->result();
  // Each code is printed signed. For example, exit 3 with details 0, -1, 0, 0 gives
  // "code-3-d0-0-d1--1-d2-0-d3-0".
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", result.exit_code, result.detail_code_0,
                     result.detail_code_1, result.detail_code_2, result.detail_code_3);
}

std::string FormatDiagnosisClipboardText(const std::string& key, uint32_t channel_id,
                                         const std::string& error_text) {
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", key, channel_id, error_text);
}

void CopyDiagnosisInfoToClipboard(const std::string& key, const std::string& error_text) {
  try {
    // GetChannelId may throw; the catch below also covers it, so the clipboard is left alone when
    // the channel is unavailable.
    const auto channel = static_cast<uint32_t>(Environment::Instance().GetChannelId());
    ui::SetClipboardText(FormatDiagnosisClipboardText(key, channel, error_text));
  } catch (...) {
    // The copy is a convenience; its failure stays invisible.
  }
}

SupportPageFacts GetSupportPageFacts() {
  SupportPageFacts facts;
  probes::CpuVendor vendor = 0;
  // Only the brand string is used; the vendor value is filled and then dropped.
  probes::GetCpuInfo(&vendor, &facts.cpu_brand);
  for (const platform::DisplayDevice& device : platform::EnumDisplayDevices())
    facts.adapters.insert(device.name);
  platform::MemoryStatus memory;
  // Dividing by 2^30 rounds down: 17,000,000,000 bytes gives 15. When the memory query fails, the
  // value stays 0.
  if (platform::GetMemoryStatus(&memory)) facts.memory_gib = memory.total_phys >> 30;
  Environment& env = Environment::Instance();
  facts.main_version = utils::WideToUtf8(env.GetVersion());
  facts.client_version = utils::WideToUtf8(env.GetComponentVersion(ComponentType::kClient));
  facts.os_version = probes::GetOsVersion();
  return facts;
}

std::string FormatSupportCustomInfo(const std::string& extra, const std::string& info,
                                    const std::string& third) {
  // For example, ("peloris-install", key, "") gives "peloris-install|<key>|null|null|null|0".
  auto or_null = [](const std::string& text) { return text.empty() ? std::string("null") : text; };
  return fmt::format("{}|{}|{}|{}|{}|{}", or_null(extra), or_null(info), or_null(third), "null",
                     "null", 0);
}

std::string FormatSupportUrl(const std::string& device_id, const std::string& version,
                             const SupportPageFacts& facts, const std::string& custom_info) {
  // A device id "abcdef12" gives "ef12"; an id of four characters or fewer is used whole.
  const std::string last4 = device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id;
  std::string adapters;
  // Names are joined with ';' and nothing trails: {"A", "B"} gives "A;B".
  for (const std::string& name : facts.adapters) adapters += (adapters.empty() ? "" : ";") + name;
  const std::string client_info =
      fmt::format("{}|{}|{}", facts.cpu_brand, adapters, facts.memory_gib);
  // A non-empty version from the caller replaces the whole three-part text of main version, client
  // version and maker.
  const std::string client_version =
      version.empty()
          ? fmt::format("{}|{}|{}", facts.main_version, facts.client_version, kClientMaker)
          : version;
  const std::string avatar =
      "https://" + platform::GetSetting(platform::Setting::kAvatarHost) + kAvatarPath;
  // Only the values are encoded; the host setting and the product number go in raw. The customInfo
  // pipes stay unescaped, because '|' is not among the encoded bytes.
  return fmt::format(
      "https://{}/product/{}?nickname={}&avatar=\"{}\"&openid={}&clientInfo={}&clientVersion={}"
      "&osVersion={}&customInfo={}",
      platform::GetSetting(platform::Setting::kSupportHost), kSupportProduct,
      EncodeSupportValue(kNicknamePrefix + last4), EncodeSupportValue(avatar),
      EncodeSupportValue(device_id), EncodeSupportValue(client_info),
      EncodeSupportValue(client_version), EncodeSupportValue("windows|" + facts.os_version),
      EncodeSupportValue(custom_info));
}

std::string BuildSupportPageUrl(const std::string& device_id, const std::string& extra,
                                const std::string& info, const std::string& third,
                                const std::string& version) {
  return FormatSupportUrl(device_id, version, GetSupportPageFacts(),
                          FormatSupportCustomInfo(extra, info, third));
}
