/*
 * Talks to the two update services and carries out the self-update. IsNeedSelfUpdate posts the
 * policy request and reads the answer through ReadPolicyAnswer. It stores the answer's download
 * URL in a process-wide state guarded by one mutex. Update reads that URL, downloads the installer
 * into a private folder and stores its path in the same state, where RunUpdatedInstaller finds it.
 * RequestClientUpdateInfo posts the client-update body with libcurl and then WinHTTP, records
 * failures in the global result block, and hands the body to ReadClientUpdateAnswer to parse and
 * check. Each self-update step finds a value only after the step before it has run.
 */
#include "src/update/update_queries.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/http_client.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "common/services.h"
#include "common/utils.h"
#include "platform/command_line.h"
#include "platform/folders.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/profile_access.h"
#include "report/vireon_client.h"
#include "src/global_config.h"

namespace {

using nlohmann::json;

constexpr wchar_t kSelfUpdateFolder[] = L"peloris_self_update";
constexpr int32_t kClientUpdateScene = 2;
// Compared exactly with "msg", so any other spelling or case is not success.
constexpr char kPolicySuccess[] = "SUCCESS";

// The self-update's process-wide values: the download URL of the last policy
// answer and the path of the downloaded installer.
struct SelfUpdateState {
  // Every read and write of the two fields below in this file takes this lock.
  std::mutex mutex;
  std::string download_url;
  std::wstring installer_path;
};

// A function-local static is built on first use and shared by every caller in the process, so no
// order of static initialisation matters.
SelfUpdateState& SelfUpdate() {
  static SelfUpdateState state;
  return state;
}

// An empty body also counts as a failure, so an empty answer with a good status still leads to the
// WinHTTP retry.
bool Failed(const HttpResponse& response) { return HttpFailed(response) || response.body.empty(); }

// The private folder of the self-update (Windows form), or nothing when it
// cannot be made private.  An administrator run starts the new installer
// as root, so it keeps it in the machine's C:\Windows\Temp, out of the
// desktop user's reach; any other run uses the user's temporary folder.
std::optional<std::wstring> SelfUpdateFolder() {
  const std::wstring temp =
      platform::IsAdministrator()
          ? platform::GetKnownFolder(platform::KnownFolder::kWindows) + L"\\Temp"
          : platform::GetKnownFolder(platform::KnownFolder::kTemp);
  // Kept alive until return, so the host-path conversion and the folder creation both run inside
  // it.
  platform::ProfileScope as_user(temp);
  const std::optional<std::string> host = platform::ToHostPath(temp);
  // The parent goes in as a host path and the folder name as UTF-8; the returned Windows-form path
  // is built from the same two parts, so it names the folder just checked.
  if (!host || !platform::EnsurePrivateFolder(*host, utils::WideToUtf8(kSelfUpdateFolder))) {
    PLOG("self update folder unusable: {}\\{}", utils::WideToUtf8(temp),
         utils::WideToUtf8(kSelfUpdateFolder));
    return std::nullopt;
  }
  return temp + L"\\" + kSelfUpdateFolder;
}

// Removes whatever stands at `path`; a path whose state cannot be read is left.
void RemoveExisting(const std::wstring& path) {
  platform::ProfileScope as_user(path);
  const std::optional<std::string> host = platform::ToHostPath(path);
  if (!host) return;
  std::error_code ec;
  // symlink_status examines a link itself, not its target, and remove_all then deletes only the
  // link.
  const auto status = std::filesystem::symlink_status(*host, ec);
  // A path that cannot be read or does not exist ends here quietly.
  if (ec || !std::filesystem::exists(status)) return;
  std::filesystem::remove_all(*host, ec);  // the outcome does not matter
}

}  // namespace

std::string BuildPolicyRequest() {
  // version is dereferenced, so the installed version must hold a value before this runs;
  // DumpCompact puts the keys in ascending order.
  const json body{{"env_info", GetEnvInfo()},
                  {"report_data", g_global_config->report_data},
                  {"version", *g_global_config->install.version}};
  return DumpCompact(body);
}

// Returns a JSON value rather than text; RequestClientUpdateInfo dumps it once for each stack it
// tries.
json BuildClientUpdateRequest(const ClientUpdateRequest& request) {
  return json{{"guid", request.guid},
              {"scene", request.scene},
              {"supply_channel", request.supply_channel},
              {"oem_type", request.oem_type},
              {"env_info", request.env_info}};
}

bool IsNeedSelfUpdate() {
  const std::string url = services::ServiceUrl(services::Service::kDownloaderPolicy);
  const std::string body = BuildPolicyRequest();
  HttpResponse response = CurlPost(url, body);
  if (Failed(response)) response = WinHttpPost(url, body, "");
  if (Failed(response)) {
    PLOG("http request fail, error_code: {}, http_code: {}", response.error_code,
         response.status_code);
    return false;
  }
  // A body that does not parse, or that carries another msg, leaves the stored URL as it was.
  const std::optional<DownloaderPolicy> policy = ReadPolicyAnswer(response.body);
  if (!policy) return false;
  {
    std::lock_guard<std::mutex> lock(SelfUpdate().mutex);
    // The URL is stored even when need_update is 0, so Update always uses the latest well-formed
    // answer's URL.
    SelfUpdate().download_url = policy->download_url;
  }
  // Only exactly 1 means update; 0, 2 or any other value gives false.
  return policy->need_update == 1;
}

std::optional<DownloaderPolicy> ReadPolicyAnswer(std::string_view body) {
  try {
    const json answer = services::ParseAnswer(body);
    // at() throws for a missing key and get<std::string> throws for a non-string value; both end
    // in the catch below.
    if (answer.at("msg").get<std::string>() != kPolicySuccess) return std::nullopt;
    return answer.at("data").get<DownloaderPolicy>();
  } catch (const json::exception& e) {
    PLOG_AS("IsNeedSelfUpdate", "json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

bool Update(uint64_t max_bytes) {
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  // Only the last four decimal digits of the 100-ns count are kept. For example, a count ending in
  // 123456789 gives peloris_installer_6789.exe.
  const std::wstring name = utils::Utf8ToWide(fmt::format("peloris_installer_{}.exe", ticks.count() % 10000));
  const std::string url = SelfUpdateDownloadUrl();
  // Checked before any folder is made or path stored, so an empty URL (no policy answer yet) or a
  // non-https one changes nothing.
  if (!IsHttpsUrl(url)) {
    PLOG("self update refused, download url is not https: {}", url);
    return false;
  }
  const std::optional<std::wstring> folder = SelfUpdateFolder();
  if (!folder) return false;
  const std::wstring path = *folder + L"\\" + name;
  {
    std::lock_guard<std::mutex> lock(SelfUpdate().mutex);
    // Stored before the download starts; RunUpdatedInstaller reads it from here.
    SelfUpdate().installer_path = path;
  }
  // Clears any file, folder or link at this name, so the download writes a fresh file.
  RemoveExisting(path);

  HttpOptions options;
  // The same byte limit reaches both stacks through these options.
  options.max_body_bytes = max_bytes;
  HttpResponse response = CurlDownloadFile(url, path, options);
  if (HttpFailed(response)) {
    RemoveExisting(path);  // a refused or cut download leaves no partial file
    response = WinHttpDownloadFile(url, path, nullptr, std::nullopt, options);
  }
  if (HttpFailed(response)) {
    PLOG("http download fail, error_code: {}, http_code: {}", response.error_code,
         response.status_code);
    // Removed again, so a failed second attempt leaves nothing behind either.
    RemoveExisting(path);
    return false;
  }
  // A Windows program file runs once written; here it needs the exec bit.
  // A file that is no program stays as it is and fails to start.
  utils::MakeProgramRunnable(path);
  return true;
}

std::wstring UpdatedInstallerParameters(const std::vector<std::string>& arguments) {
  std::wstring parameters;
  // Each argument is quoted and followed by one space, so the flag always comes last and stands
  // apart.
  for (const std::string& argument : arguments) {
    parameters += platform::QuoteArgument(utils::Utf8ToWide(argument));
    parameters += L' ';
  }
  parameters += L"--disable-self-update 1";
  return parameters;
}

std::wstring UpdatedInstallerPath() {
  std::lock_guard<std::mutex> lock(SelfUpdate().mutex);
  return SelfUpdate().installer_path;
}

std::string SelfUpdateDownloadUrl() {
  std::lock_guard<std::mutex> lock(SelfUpdate().mutex);
  return SelfUpdate().download_url;
}

bool RunUpdatedInstaller(const std::vector<std::string>& arguments) {
  const std::wstring path = UpdatedInstallerPath();
  // The path is empty until Update has stored one, so without an Update nothing is started.
  if (path.empty()) return false;
  const uint32_t result = utils::RunProcess(path, UpdatedInstallerParameters(arguments), false, L"");
  if (result != 0) {
    PLOG("start updated installer fail, error: {}, path: {}", result, utils::WideToUtf8(path));
    return false;
  }
  return true;
}

bool RunUpdatedInstaller() {
  const std::vector<std::string>& args = platform::GetProcessArgs();
  // Element 0 is the program name and is dropped; an empty list is checked first so that begin()+1
  // is never taken on it.
  return RunUpdatedInstaller(args.empty() ? std::vector<std::string>()
                                          : std::vector<std::string>(args.begin() + 1, args.end()));
}

std::optional<ClientUpdateInfo> RequestClientUpdateInfo(const std::atomic<bool>* stop) {
  GlobalConfig& config = *g_global_config;
  ClientUpdateRequest request;
  request.guid = VireonClient::VireonDeviceId();
  request.scene = kClientUpdateScene;
  // Needs channel_id to hold a value; it is cast to unsigned for the request.
  request.supply_channel = static_cast<uint32_t>(*config.install.channel_id);
  request.oem_type = 0;
  request.env_info = GetEnvInfo();

  const std::string url = services::ServiceUrl(services::Service::kClientUpdate);
  HttpOptions options = kServiceRequestOptions;
  // The same flag cancels the transfer inside the HTTP layer and is tested by stopped() after each
  // post.
  options.cancel = stop;
  // Checked after each post and before the response is judged, so a stop takes precedence over
  // both failure and success.
  const auto stopped = [&config, stop] {
    if (stop == nullptr || !stop->load()) return false;
    config.SetExitCode(kInstUserStop);
    PLOG("client update request stopped");
    return true;
  };
  HttpResponse response = CurlPost(url, DumpCompact(BuildClientUpdateRequest(request)), options);
  if (stopped()) return std::nullopt;
  if (Failed(response)) {
    // libcurl's failure is recorded first, with its status and error in details 0 and 1.
    config.UpdateResult([&response](InstallResult& result) {
      result.exit_code = kInstRequestCompInfoFail;
      result.detail_code_0 = response.status_code;
      result.detail_code_1 = response.error_code;
    });
    PLOG("curl post error, {}", FailureText(response));
    // The body is rebuilt from the same request, so WinHTTP sends identical text.
    response = WinHttpPost(url, DumpCompact(BuildClientUpdateRequest(request)), "", options);
    if (stopped()) return std::nullopt;
    if (Failed(response)) {
      // Only details 2 and 3 are added; the exit code and libcurl's details stay.
      config.UpdateResult([&response](InstallResult& result) {
        result.detail_code_2 = response.status_code;
        result.detail_code_3 = response.error_code;
      });
      PLOG("winhttp post error, {}", FailureText(response));
      return std::nullopt;
    }
    // WinHTTP answered, so libcurl's failure is cleared; details 2 and 3 are left as they are.
    config.UpdateResult([](InstallResult& result) {
      result.exit_code = kInstSuccess;
      result.detail_code_0 = 0;
      result.detail_code_1 = 0;
    });
  }

  return ReadClientUpdateAnswer(response.body);
}

std::optional<ClientUpdateInfo> ReadClientUpdateAnswer(std::string_view body) {
  GlobalConfig& config = *g_global_config;
  ClientUpdateInfo info;
  try {
    const json answer = services::ParseAnswer(body);
    const auto code = answer.find("code");
    // find is used instead of at, so a missing code needs no exception. is_number rejects the
    // string "0", and the comparison accepts 0 whether stored as an integer or as 0.0.
    if (code == answer.end() || !code->is_number() || *code != 0) {
      config.SetExitCode(kInstCompInfoUnusable);
      return std::nullopt;
    }
    // If get_to throws, info may be partly filled, but it is dropped in the catch.
    answer.at("data").get_to(info);
  } catch (const json::exception& e) {
    config.SetExitCode(kInstCompInfoUnusable);
    PLOG_AS("RequestClientUpdateInfo", "json parse fail, {}", e.what());
    return std::nullopt;
  }
  // An empty list reads well and passes CheckClientUpdateInfo, so it is refused here.
  if (info.components.empty()) {
    config.SetExitCode(kInstCompInfoUnusable);
    return std::nullopt;
  }
  // Covers the count limit, each name, URL and MD5, and case-insensitive duplicate names; the
  // first problem found is logged.
  if (auto problem = CheckClientUpdateInfo(info)) {
    config.SetExitCode(kInstCompInfoUnusable);
    PLOG_AS("RequestClientUpdateInfo", "update info unusable, {}", *problem);
    return std::nullopt;
  }
  return info;
}
