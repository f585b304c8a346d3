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

constexpr char kGroupNumber[] = "482913705";
constexpr char kRecallScene[] = "installer";
constexpr char kRecallBusinessId[] = "plrpcclient";
constexpr char kSupportProduct[] = "440012";
constexpr char kSupportExtra[] = "peloris-install";
constexpr char kNicknamePrefix[] = "隐士";
constexpr char kAvatarPath[] = "/static/desktop/img/products/def-product-logo.png";
constexpr char kClientMaker[] = "Quendar";

std::string GroupJoinHost() { return platform::GetSetting(platform::Setting::kGroupJoinHost); }

// The bytes the support page must not get raw: they would end or change
// the query, or are not URL characters at all.
std::string EncodeSupportValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || std::string_view("\"#%&+<>=").find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

void OpenWithShell(const std::string& url) {
  utils::RunProcess(utils::Utf8ToWide(url), L"", false, L"");
}

}  // namespace

std::string DefaultGroupNumber() { return kGroupNumber; }

std::string DefaultJoinLink() {
  return "http://" + GroupJoinHost() +
         "/join?_wv=3&k=Xq7RmT2vLp9wKd4sNb6yHc3jFg8aZe1u"
         "&authKey=Vb4t%2FqPz8LmWx3Rk%2BnJd6Hs9YcT1aGf7EuQ2oZi5KwNy0Xp%2BBr3VhM8jLe4DqSa7"
         "&noverify=0&group_code=" +
         kGroupNumber;
}

bool IsGroupJoinLink(const std::string& url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'') return false;
  }
  size_t start = 0;
  if (StartsWithNoCase(url, "https://")) {
    start = 8;
  } else if (StartsWithNoCase(url, "http://")) {
    start = 7;
  } else {
    return false;
  }
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return false;
  if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    authority.resize(colon);
  }
  const std::string host = GroupJoinHost();
  return !host.empty() && platform::EqualsIgnoreCase(std::string_view(authority), std::string_view(host));
}

FeedbackContact FetchKXGroupCfg(const std::atomic<bool>* cancel) {
  FeedbackContact contact;
  const std::string url = services::ServiceUrl(services::Service::kFeedbackConfig);
  const std::string body = BuildFeedbackCfgRequest(kRecallScene, g_global_config->exit_code());
  HttpOptions options = SmallRequestOptions();
  options.cancel = cancel;
  const HttpResponse response = CurlPostWithHeaders(
      url, body,
      {"Content-Type: application/json", fmt::format("Content-Length: {}", body.size()),
       fmt::format("{}: {}", services::kBusinessIdHeader, kRecallBusinessId)},
      options);
  if (HttpFailed(response) || response.body.empty()) {
    PLOG("curl request fail, error_code: {}, http_code: {}", response.error_code,
         response.status_code);
    return contact;
  }
  try {
    const json answer = json::parse(response.body);
    const std::string content =
        answer.at("queue").at(0).at("items").at(0).at("fieldS").at("content").get<std::string>();
    const json group = json::parse(content);
    contact.group_number = std::to_string(group.at("kx_number").get<int64_t>());
    const std::string link = group.at("kx_group_link").get<std::string>();
    if (!IsGroupJoinLink(link)) {
      PLOG("json parse fail, message: {}", "kx_group_link is not a join link of the group host");
      return contact;
    }
    contact.join_link = link;
  } catch (const json::exception& e) {
    PLOG("json parse fail, message: {}", e.what());
  }
  return contact;
}

void OpenLink(const std::string& url, bool with_diagnosis) {
  OpenWithShell(url);
  if (with_diagnosis) CopyDiagnosisInfoToClipboard(CollectDiagnosis(), GetErrorCodeText());
}

void OpenSupportPage(bool with_diagnosis) {
  std::string info;
  if (with_diagnosis) {
    info = CollectDiagnosis();
    CopyDiagnosisInfoToClipboard(info, GetErrorCodeText());
  } else {
    info = GetErrorCodeText();
  }
  OpenWithShell(BuildSupportPageUrl(VireonClient::VireonDeviceId(), kSupportExtra, info, "",
                                    *g_global_config->install.version));
}

std::string GetErrorCodeText() {
  const InstallResult result = g_global_config->result();
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", result.exit_code, result.detail_code_0,
                     result.detail_code_1, result.detail_code_2, result.detail_code_3);
}

std::string FormatDiagnosisClipboardText(const std::string& key, uint32_t channel_id,
                                         const std::string& error_text) {
  return fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", key, channel_id, error_text);
}

void CopyDiagnosisInfoToClipboard(const std::string& key, const std::string& error_text) {
  try {
    const auto channel = static_cast<uint32_t>(Environment::Instance().GetChannelId());
    ui::SetClipboardText(FormatDiagnosisClipboardText(key, channel, error_text));
  } catch (...) {
    // The copy is a convenience; its failure stays invisible.
  }
}

SupportPageFacts GetSupportPageFacts() {
  SupportPageFacts facts;
  probes::CpuVendor vendor = 0;
  probes::GetCpuInfo(&vendor, &facts.cpu_brand);
  for (const platform::DisplayDevice& device : platform::EnumDisplayDevices())
    facts.adapters.insert(device.name);
  platform::MemoryStatus memory;
  if (platform::GetMemoryStatus(&memory)) facts.memory_gib = memory.total_phys >> 30;
  Environment& env = Environment::Instance();
  facts.main_version = utils::WideToUtf8(env.GetVersion());
  facts.client_version = utils::WideToUtf8(env.GetComponentVersion(ComponentType::kClient));
  facts.os_version = probes::GetOsVersion();
  return facts;
}

std::string FormatSupportCustomInfo(const std::string& extra, const std::string& info,
                                    const std::string& third) {
  auto or_null = [](const std::string& text) { return text.empty() ? std::string("null") : text; };
  return fmt::format("{}|{}|{}|{}|{}|{}", or_null(extra), or_null(info), or_null(third), "null",
                     "null", 0);
}

std::string FormatSupportUrl(const std::string& device_id, const std::string& version,
                             const SupportPageFacts& facts, const std::string& custom_info) {
  const std::string last4 = device_id.size() > 4 ? device_id.substr(device_id.size() - 4) : device_id;
  std::string adapters;
  for (const std::string& name : facts.adapters) adapters += (adapters.empty() ? "" : ";") + name;
  const std::string client_info =
      fmt::format("{}|{}|{}", facts.cpu_brand, adapters, facts.memory_gib);
  const std::string client_version =
      version.empty()
          ? fmt::format("{}|{}|{}", facts.main_version, facts.client_version, kClientMaker)
          : version;
  const std::string avatar =
      "https://" + platform::GetSetting(platform::Setting::kAvatarHost) + kAvatarPath;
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
