// The diagnosis collection: rate limit, the running collections, the work
// folder's contents and the upload.
//
// Locks: g_state.mutex guards the rate-limit state and the list of running
// collections (its `idle` waits on it); g_sampling_mutex guards the CPU samplers
// and the previous system-time sample, which overlapping collections share.
// Neither is held while a collection gathers or uploads.
#include "src/tool/diagnosis.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "common/environment.h"
#include "common/http_client.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "common/services.h"
#include "common/utils.h"
#include "platform/archive_kit.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/folder_reader.h"
#include "platform/folders.h"
#include "platform/hardware.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/profile_access.h"
#include "platform/sysinfo.h"
#include "probes/cpu_probes.h"
#include "probes/graphic_info.h"
#include "probes/system_summary.h"
#include "report/vireon_client.h"
#include "src/install/install_stage.h"

namespace {

constexpr char kDiagnosisName[] = "PelorisDiagnosis";
constexpr int64_t kTicksPerMinute = 600000000;  // 60 s in 100-ns units
constexpr int kArchiveKitResource = 103;
constexpr wchar_t kArchiveKitType[] = L"CUSTOM";
constexpr char kArchiveKitFile[] = "7za.dll";
constexpr wchar_t kEventQuery[] = L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";
constexpr const wchar_t* kEventChannels[] = {L"Application", L"System"};
// Deeper folders than this are not walked (a tree built to exhaust the
// stack or the descriptors is cut there).
constexpr int kMaxWalkDepth = 32;
// What one collection takes at most: files (diagnosis.log and the event
// logs included), and entries examined by its walks (folders included); a
// tree built to fill root's memory or disk is cut there.
constexpr uint64_t kMaxCollectedFiles = 10000;
constexpr uint64_t kMaxExaminedEntries = 100000;
// What a cancelled collection still waits for at exit before its folder goes.
constexpr std::chrono::seconds kCancelGrace{3};

// ---- Process-wide state ----

struct Collection {
  std::string key;
  std::wstring folder;  // Windows form
  std::atomic<bool> cancel{false};
};

// Never destroyed: a collection thread may still end while the process
// exits.
struct State {
  std::mutex mutex;
  std::condition_variable idle;
  int64_t last_collection = 0;
  std::string last_key;
  std::list<std::shared_ptr<Collection>> running;
};
State& g_state = *new State();
int64_t (*g_clock)() = nullptr;
std::atomic<uint64_t> g_file_cut{0};
std::atomic<uint64_t> g_total_cap{0};

std::mutex g_sampling_mutex;
uint64_t g_previous_idle = 0;
uint64_t g_previous_busy = 0;

int64_t NowTicks() {
  if (g_clock != nullptr) return g_clock();
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t FileCut() {
  const uint64_t v = g_file_cut.load();
  return v ? v : kDiagnosisFileCutBytes;
}
uint64_t TotalCap() {
  const uint64_t v = g_total_cap.load();
  return v ? v : kDiagnosisTotalBytes;
}

std::string Narrow(std::wstring_view text) { return utils::WideToUtf8(text); }

std::string HostOf(const std::wstring& path) { return platform::ToHostPath(path).value_or(""); }

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Where collections make their folders: the product's temporary folder; an
// administrator run keeps its private work in the machine's C:\Windows\Temp.
std::wstring CollectionParent() {
  if (platform::IsAdministrator()) {
    const std::wstring windows = platform::GetKnownFolder(platform::KnownFolder::kWindows);
    platform::EnsureChildFolder(HostOf(windows), "Temp", platform::FolderAccess::kPrivate);
    return windows + L"\\Temp";
  }
  std::wstring root = GetTempDir(TempDirKind::kRoot);
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  return root;
}

std::wstring ParentOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// ---- Gathering ----

// Copies collected files into the work folder within the limits.
class Gatherer {
 public:
  Gatherer(std::string work, const std::atomic<bool>* cancel)
      : work_(std::move(work)), cancel_(cancel), cut_(FileCut()), cap_(TotalCap()) {}

  // A file the collection wrote itself into the work folder, of `bytes`
  // bytes (0 when it does not count towards the total).
  void CountFile(uint64_t bytes = 0) {
    total_ += bytes;
    ++files_;
  }
  bool cancelled() const { return Cancelled(cancel_); }

  // Copies `file` as `target_name` when it fits in what is left.  The copy
  // is written with this process's own rights (the work folder is private),
  // also while the sources are read as the desktop user.
  void Copy(const platform::ReadableFile& file, const std::string& target_name) {
    if (cancelled() || FilesFull()) return;
    const uint64_t bytes = std::min(file.size(), cut_);
    if (bytes > cap_ || total_ > cap_ - bytes) return;  // would pass the total
    const bool as_user = as_user_.has_value();
    as_user_.reset();
    if (file.CopyTailTo(cut_, platform::JoinHost(work_, target_name))) {
      total_ += bytes;
      ++files_;
    }
    if (as_user) as_user_.emplace();
  }

  // A file named in the tag table, or a folder walked for such files.  A
  // source in the desktop user's profile is read with the user's rights.
  void CollectLogFolder(const std::string& tag, const std::wstring& path) {
    if (cancelled()) return;
    if (platform::InProfile(std::wstring_view(path))) as_user_.emplace();
    CollectSource(tag, path);
    as_user_.reset();
  }

 private:
  void CollectSource(const std::string& tag, const std::wstring& path) {
    if (as_user_ && !as_user_->ok()) return;
    const std::string host = HostOf(path);
    if (host.empty()) return;
    const std::optional<platform::EntryKind> kind = platform::EntryKindAt(host);
    if (kind == platform::EntryKind::kFile) {
      const std::string name = host.substr(host.find_last_of('/') + 1);
      if (!IsCollectedLogName(name)) return;
      if (std::optional<platform::ReadableFile> file = platform::OpenRegularFile(host))
        Copy(*file, tag + name);
    } else if (kind == platform::EntryKind::kFolder) {
      if (std::optional<platform::FolderReader> folder = platform::FolderReader::Open(host))
        CollectTree(tag, *folder, 0);
    }
  }

  bool stopped() { return cancelled() || (as_user_ && !as_user_->ok()) || FilesFull(); }

  // True once the collection holds as many files as it takes (said once).
  bool FilesFull() {
    if (files_ < kMaxCollectedFiles) return false;
    if (!files_full_said_) {
      files_full_said_ = true;
      PLOG("diagnosis takes {} files at most: the rest is left out", kMaxCollectedFiles);
    }
    return true;
  }

  // Counts one entry met by a walk; false once the walks have examined as
  // many as they may (said once): every walk then stops.
  bool Examine() {
    if (examined_ < kMaxExaminedEntries) {
      ++examined_;
      return true;
    }
    if (!walks_cut_said_) {
      walks_cut_said_ = true;
      PLOG("diagnosis walks stop after {} entries: the rest is left out", kMaxExaminedEntries);
    }
    return false;
  }

 public:
  // Every entry of `folder`, read as a stream.
  void CollectTree(const std::string& tag, const platform::FolderReader& folder, int depth) {
    folder.ForEach([&](const platform::FolderEntry& entry) {
      if (stopped() || !Examine()) return false;
      if (entry.kind == platform::EntryKind::kFile && IsCollectedLogName(entry.name)) {
        if (std::optional<platform::ReadableFile> file = folder.OpenFile(entry.name))
          Copy(*file, tag + entry.name);
      } else if (entry.kind == platform::EntryKind::kFolder && depth < kMaxWalkDepth) {
        if (std::optional<platform::FolderReader> child = folder.OpenFolder(entry.name))
          CollectTree(tag, *child, depth + 1);
      }
      return true;
    });
  }

  // Every folder below `folder`, at any depth: its "logs" as [setup-<name>].
  void CollectSetupTree(const platform::FolderReader& folder, int depth) {
    folder.ForEach([&](const platform::FolderEntry& entry) {
      if (stopped() || !Examine()) return false;
      if (entry.kind != platform::EntryKind::kFolder) return true;
      std::optional<platform::FolderReader> child = folder.OpenFolder(entry.name);
      if (!child) return true;
      if (std::optional<platform::FolderReader> logs = child->OpenFolder("logs"))
        CollectTree("[setup-" + entry.name + "]", *logs, 0);
      if (depth < kMaxWalkDepth) CollectSetupTree(*child, depth + 1);
      return true;
    });
  }

  // The client's install folder: the "logs" of its version folders.
  void CollectClientTree(const platform::FolderReader& folder) {
    folder.ForEach([&](const platform::FolderEntry& entry) {
      if (stopped() || !Examine()) return false;
      if (entry.kind != platform::EntryKind::kFolder || !IsVersionFolderName(entry.name)) return true;
      std::optional<platform::FolderReader> version = folder.OpenFolder(entry.name);
      if (!version) return true;
      if (std::optional<platform::FolderReader> logs = version->OpenFolder("logs"))
        CollectTree("[peloris-" + entry.name + "]", *logs, 0);
      return true;
    });
  }

 private:
  std::string work_;
  std::optional<platform::AsDesktopUser> as_user_;
  const std::atomic<bool>* cancel_;
  uint64_t cut_;
  uint64_t cap_;
  uint64_t total_ = 0;
  uint64_t files_ = 0;
  uint64_t examined_ = 0;
  bool files_full_said_ = false;
  bool walks_cut_said_ = false;
};

void CollectTempLogs(Gatherer& gatherer) {
  const std::wstring temp = GetTempDir(TempDirKind::kRoot);  // ends with a backslash
  static const struct {
    const char* tag;
    const wchar_t* file;
  } kTempLogs[] = {
      {"[temp-uninstall]", L"uninstall.log"},
      {"[temp-launcher]", L"launcher.log"},
      {"[temp-install]", L"peloris_install.log"},
      {"[temp-dxdiag]", L"PelorisStore_dxdiag.log"},
      {"[temp-PC_PLR_SDK]", L"PC_PLR_SDK.log"},
      {"[temp-vfs]", L"PelorisVfs.exe.log"},
  };
  for (const auto& log : kTempLogs) gatherer.CollectLogFolder(log.tag, temp + log.file);
}

void CollectSetupLogs(Gatherer& gatherer) {
  const std::string host = HostOf(Environment::Instance().GetDataPath() + L"\\Component");
  if (std::optional<platform::FolderReader> folder = platform::FolderReader::Open(host))
    gatherer.CollectSetupTree(*folder, 0);
}

void CollectClientLogs(Gatherer& gatherer, const std::wstring& install_dir) {
  if (std::optional<platform::FolderReader> folder = platform::FolderReader::Open(HostOf(install_dir)))
    gatherer.CollectClientTree(*folder);
}

// ---- diagnosis.log ----

std::string ProcessLine(const std::string& name, double cpu, uint64_t memory_kb) {
  return fmt::format("{} cpu:{:g} private memory:{}", name, cpu, memory_kb);
}

int SystemCpuUsage() {
  platform::SystemTimes times;
  if (!platform::GetSystemTimes(&times)) return -1;
  const uint64_t busy = times.kernel + times.user;
  const uint64_t idle_delta = times.idle - g_previous_idle;
  const uint64_t busy_delta = busy - g_previous_busy;
  g_previous_idle = times.idle;
  g_previous_busy = busy;
  if (busy_delta == 0) return 100;
  const float share = static_cast<float>(idle_delta) / static_cast<float>(busy_delta);
  return static_cast<int>(100.0f * (1.0f - share));
}

std::vector<std::string> DiagnosisLogLines() {
  Environment& env = Environment::Instance();
  std::vector<std::string> lines;
  probes::CpuVendor vendor = 0;
  std::string brand;
  probes::GetCpuInfo(&vendor, &brand);
  lines.push_back("CPU: " + brand);
  lines.push_back("windows version: " + probes::GetOsVersion());
  lines.push_back("GPU: ");
  std::set<std::string> adapters;
  for (const platform::DisplayDevice& device : platform::EnumDisplayDevices())
    adapters.insert(device.name);
  lines.insert(lines.end(), adapters.begin(), adapters.end());
  lines.push_back("MainVersion: " + Narrow(env.GetVersion()));
  lines.push_back("PelorisVersion: " + Narrow(env.GetComponentVersion(ComponentType::kClient)));
  lines.push_back("ImageVersion: " + Narrow(env.GetComponentVersion(ComponentType::kImage)));
  lines.push_back("PboxVersion: " + Narrow(env.GetComponentVersion(ComponentType::kBox)));
  lines.push_back("GUID: " + VireonClient::VireonDeviceId());
  lines.push_back("ChannelId: " + std::to_string(static_cast<uint32_t>(env.GetChannelId())));
  lines.push_back("env detect desc: ");
  probes::GraphicInfoDetector::GetInstance().WaitForOpenglInfo();
  for (const auto& [label, value] : probes::GetSystemSummary())
    lines.push_back(utils::WideToAnsi(label) + ": " + utils::WideToAnsi(value));

  std::lock_guard<std::mutex> lock(g_sampling_mutex);
  for (const wchar_t* name : {L"PBoxHeadless.exe", L"Peloris.exe", L"PelorisStore.exe"}) {
    const uint32_t pid = utils::FindProcessId(name);
    const double cpu = pid != 0 ? probes::GetProcessCpuUsage(pid) : 0;
    uint64_t memory = 0;
    for (const platform::ProcessHandle& process : utils::OpenProcessesByName(name))
      memory += probes::GetProcessPrivateMemoryKb(process);
    lines.push_back(ProcessLine(Narrow(name), cpu, memory));
  }
  for (const wchar_t* name : {L"TolkanAppEx.exe", L"TolkanAppHost.exe"}) {
    for (const platform::ProcessHandle& process : utils::OpenProcessesByName(name)) {
      const std::optional<std::string> image = platform::ProcessImagePath(process.pid());
      if (!image || Narrow(platform::ToWindowsPath(*image)).find("Peloris") == std::string::npos)
        continue;
      lines.push_back(ProcessLine(Narrow(name),
                                  probes::GetProcessCpuUsage(static_cast<uint32_t>(process.pid())),
                                  probes::GetProcessPrivateMemoryKb(process)));
    }
  }
  lines.push_back("system cpu usage:" + std::to_string(SystemCpuUsage()));
  return lines;
}

// Writes diagnosis.log; the bytes written (0 when it could not be made).
uint64_t WriteDiagnosisLog(const std::string& work) {
  std::string text;
  for (const std::string& line : DiagnosisLogLines()) text += line + "\r\n";
  std::ofstream out(platform::JoinHost(work, "diagnosis.log"), std::ios::binary | std::ios::trunc);
  if (!out) return 0;
  out << text;
  return out ? text.size() : 0;
}

// Exports one channel's last 72 hours into `work`; true when it was written.
bool ExportEventLog(const std::wstring& work, const wchar_t* channel) {
  const uint32_t error =
      platform::ExportEventLog(channel, kEventQuery, work + L"\\" + channel + L".evtx");
  if (error != 0) {
    std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(error));
    std::fflush(stdout);
  }
  return error == 0;
}

void CopyExtraFiles(Gatherer& gatherer, const std::vector<std::wstring>& extra_files) {
  for (const std::wstring& path : extra_files) {
    const std::string host = HostOf(path);
    if (host.empty()) continue;
    std::optional<platform::ReadableFile> file = platform::OpenRegularFile(host);
    if (!file || file->size() >= kDiagnosisFileCutBytes + 1) continue;
    gatherer.Copy(*file, host.substr(host.find_last_of('/') + 1));
  }
}

// The archive kit: the copy this process wrote out, else the resource
// written into `folder` (Windows form, the collection's private folder).
// An administrator run never loads a copy that lies in the desktop user's
// profile, where the user could have replaced it.
std::optional<platform::ArchiveKit> LoadOwnArchiveKit(const std::wstring& folder) {
  platform::ArchiveKitError error;
  if (std::optional<std::wstring> written = install::WrittenUnzipToolPath();
      written && !platform::InProfile(std::wstring_view(*written))) {
    if (auto kit = platform::ArchiveKit::Load(*written, &error)) return kit;
  }
  const std::wstring path = folder + L"\\" + utils::Utf8ToWide(kArchiveKitFile);
  if (utils::ExtractResourceToFile(kArchiveKitResource, path, kArchiveKitType) != 0)
    return std::nullopt;
  return platform::ArchiveKit::Load(path, &error);
}

// ---- The collection thread ----

void DiagnosisThread(std::shared_ptr<Collection> collection, std::wstring archive_path) {
  BuildDiagnosisArchive(archive_path, {}, &collection->cancel);
  Upload(collection->key, archive_path, &collection->cancel);
  platform::RemovePath(collection->folder);
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.running.remove(collection);
  g_state.idle.notify_all();
}

bool IsSafeKey(const std::string& key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '/' || c == '.';
  });
}

}  // namespace

std::string CollectDiagnosis() {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  const int64_t now = NowTicks();
  if ((now - g_state.last_collection) / kTicksPerMinute < 1) return g_state.last_key;

  const std::string tick = std::to_string(now);
  g_state.last_collection = now;
  g_state.last_key = MakeDiagnosisUploadKey(tick);

  auto collection = std::make_shared<Collection>();
  collection->key = g_state.last_key;
  const std::wstring parent = CollectionParent();
  const std::string folder_name = fmt::format("{}-{}", kDiagnosisName, tick);
  collection->folder = parent + L"\\" + utils::Utf8ToWide(folder_name);
  if (!platform::CreateFreshPrivateFolder(HostOf(parent), folder_name)) {
    PLOG("diagnosis folder not made: {}", Narrow(collection->folder));
    return g_state.last_key;
  }
  const std::wstring archive = collection->folder + L"\\" + utils::Utf8ToWide(folder_name) + L".7z";
  g_state.running.push_back(collection);
  std::thread(&DiagnosisThread, collection, archive).detach();
  return g_state.last_key;
}

bool BuildDiagnosisArchive(const std::wstring& archive_path,
                           const std::vector<std::wstring>& extra_files,
                           const std::atomic<bool>* cancel) {
  platform::RemovePath(archive_path);
  const std::wstring parent = ParentOf(archive_path);
  const std::wstring work = parent + L"\\" + utils::Utf8ToWide(kDiagnosisName);
  const std::string work_host = HostOf(work);
  if (work_host.empty() || !platform::CreateFreshPrivateFolder(HostOf(parent), kDiagnosisName))
    return false;

  Environment& env = Environment::Instance();
  Gatherer gatherer(work_host, cancel);
  if (const uint64_t bytes = WriteDiagnosisLog(work_host); bytes != 0) gatherer.CountFile(bytes);
  for (const wchar_t* channel : kEventChannels) {
    if (ExportEventLog(work, channel)) gatherer.CountFile();
  }
  CollectTempLogs(gatherer);
  CollectSetupLogs(gatherer);
  CollectClientLogs(gatherer, env.GetInstallDir(ComponentType::kClient));
  gatherer.CollectLogFolder("[pbox]", env.GetVersionDir(ComponentType::kBox) + L"\\logs");
  gatherer.CollectLogFolder("[image]", env.GetVersionDir(ComponentType::kImage) + L"\\logs");
  gatherer.CollectLogFolder("[aow]", env.GetDataAppDir() + L"\\logs");
  const std::wstring user_temp = platform::GetKnownFolder(platform::KnownFolder::kTemp);
  gatherer.CollectLogFolder("[render]", user_temp + L"\\AndroidEmulator");
  gatherer.CollectLogFolder("[omvex]", env.GetDataPath() + L"\\omvex_data\\log");
  gatherer.CollectLogFolder("[cloud_sdk]", user_temp + L"\\kvex_cgsdk");
  CopyExtraFiles(gatherer, extra_files);

  bool written = false;
  if (!gatherer.cancelled()) {
    std::vector<std::wstring> files;
    if (std::optional<platform::FolderReader> folder = platform::FolderReader::Open(work_host)) {
      for (const platform::FolderEntry& entry : folder->List())
        if (entry.kind == platform::EntryKind::kFile)
          files.push_back(work + L"\\" + utils::Utf8ToWide(entry.name));
    }
    if (std::optional<platform::ArchiveKit> kit = LoadOwnArchiveKit(parent))
      written = !files.empty() && !kit->Create7z(archive_path, files);
  }
  platform::RemovePath(work);
  return written;
}

bool Upload(const std::string& key, const std::wstring& archive_path,
            const std::atomic<bool>* cancel) {
  const std::string host = HostOf(archive_path);
  if (host.empty() || !platform::OpenRegularFile(host)) return false;
  bool ok = false;
  if (IsSafeKey(key)) {
    const std::string url =
        services::ServiceUrl(services::Service::kDiagnosisUpload) + "?remote_path=" + key;
    HttpOptions options;
    options.cancel = cancel;
    const HttpResponse response = CurlUploadFile(url, archive_path, options);
    ok = !HttpFailed(response);
    if (!ok) {
      PLOG("upload diagnosis fail, error code [{}], http code [{}]", response.error_code,
           response.status_code);
    }
  } else {
    PLOG("upload diagnosis refused, key [{}]", key);
  }
  platform::RemovePath(archive_path);
  return ok;
}

void FinishDiagnosisAtExit(std::chrono::milliseconds wait) {
  if (WaitForDiagnosisIdle(wait)) return;
  std::list<std::shared_ptr<Collection>> cancelled;
  {
    std::unique_lock<std::mutex> lock(g_state.mutex);
    cancelled = g_state.running;
    for (const auto& collection : cancelled) collection->cancel.store(true);
    // The cancelled upload ends within about a second; a collection still
    // gathering stops at its next file.
    g_state.idle.wait_for(lock, kCancelGrace, [] { return g_state.running.empty(); });
  }
  for (const auto& collection : cancelled) {
    platform::RemovePath(collection->folder);
    PLOG("diagnosis cancelled at exit");
  }
}

bool IsVersionFolderName(const std::string& name) {
  static const std::regex kVersion(R"(\d+(\.\d+){3})", std::regex::ECMAScript);
  return std::regex_match(name, kVersion);
}

bool IsCollectedLogName(const std::string& name) {
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends_with(".log") || ends_with(".xlog") || name.rfind("logcatd", 0) == 0 ||
         name.rfind("tombstone", 0) == 0;
}

std::string MakeDiagnosisUploadKey(const std::string& tick_text) {
  return fmt::format("peloris/diagnosis/{}/{}/{}.7z", GetDateText(), VireonClient::VireonDeviceId(),
                     tick_text);
}

std::string GetDateText() {
  const std::time_t now = std::time(nullptr);
  return fmt::format("{:%Y/%m/%d}", fmt::localtime(now));
}

void SetDiagnosisClockForTesting(int64_t (*now)()) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_clock = now;
  g_state.last_collection = 0;
  g_state.last_key.clear();
}

void SetDiagnosisLimitsForTesting(uint64_t file_cut_bytes, uint64_t total_bytes) {
  g_file_cut.store(file_cut_bytes);
  g_total_cap.store(total_bytes);
}

bool WaitForDiagnosisIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_state.mutex);
  return g_state.idle.wait_for(lock, timeout, [] { return g_state.running.empty(); });
}
