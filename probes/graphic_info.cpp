/*
 * Collects what the machine renders with and caches it in the local-machine registry: an OpenGL
 * probe reads vendor, renderer, version and the highest accepted core profile, and a parsed dxdiag
 * report supplies driver data for the OpenGL card and one other card. The constructor loads both
 * caches, so Info answers before any probe runs. FetchOpenglInfo either starts the probe thread,
 * when the marker has expired, or starts the delayed card task. Card records meet the OpenGL
 * vendor in MatchOrKeep, which matches them at once or parks them for the probe to match once its
 * fields are set. Stop, run at exit, ends every thread the detector started.
 */
#include "probes/graphic_info.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include "common/environment.h"
#include "common/log_writer.h"
#include "common/process_utils.h"
#include "common/utils.h"
#include "platform/folder_reader.h"
#include "platform/log_sink.h"
#include "platform/prefix.h"
#include "platform/profile_access.h"
#include "platform/process.h"

namespace probes {
namespace {

using utils::RegRoot;

// Subkey under GraphicInfo for the card values. It is shared by every executable, unlike the
// OpenGL values, which sit under the subkey named after the executable.
constexpr wchar_t kDxdiagKey[] = L"dxdiag.exe";
// A case-insensitive substring of the exe name that marks the one process allowed to run dxdiag.
constexpr wchar_t kStoreName[] = L"PelorisStore";

// Core-profile versions tried, newest first.
constexpr struct {
  int major;
  int minor;
} kCoreVersions[] = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}, {3, 2}};

// The makers a card is matched by, in order.
constexpr const char* kMatchNames[] = {"NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft"};

// Wall-clock milliseconds since the epoch, in the same units as the time the marker stores, so
// values from different runs compare directly.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Only A to Z are lowered; every other byte, including UTF-8 multibyte sequences, passes
// unchanged, so non-ASCII letters still compare with case.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Lowers copies of both strings and searches the copies. An empty part is found at position 0, so
// it always matches.
template <typename Char>
bool ContainsLowered(std::basic_string_view<Char> text, std::basic_string_view<Char> part) {
  std::basic_string<Char> t(text), p(part);
  for (auto& c : t) c = LowerAscii(c);
  for (auto& c : p) c = LowerAscii(c);
  return t.find(p) != std::basic_string<Char>::npos;
}

// The cache's four operations on <env key>\GraphicInfo\<last>.
class GraphicInfoKey {
 public:
  // For last "dxdiag.exe" the key is the environment key followed by \GraphicInfo\dxdiag.exe.
  explicit GraphicInfoKey(std::wstring_view last)
      : key_(Environment::Instance().GetEnvKey() + L"\\GraphicInfo\\" + std::wstring(last)) {}

  void WriteGraphicInfoString(const wchar_t* name, const std::string& value) const {
    utils::RegWriteString(RegRoot::kLocalMachine, key_, name, utils::Utf8ToWide(value));
  }
  // The value is sign-extended, so -1 is stored as all 64 bits set; ReadGraphicInfoQword keeps the
  // low 32 bits and yields -1 again.
  void WriteGraphicInfoQword(const wchar_t* name, int32_t value) const {
    utils::RegWriteQword(RegRoot::kLocalMachine, key_, name,
                         static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  std::string ReadGraphicInfoString(const wchar_t* name) const {
    return utils::WideToUtf8(utils::RegReadString(RegRoot::kLocalMachine, key_, name, L""));
  }
  // Unlike ReadGraphicInfoQword, this keeps a missing value distinct from a stored 0.
  std::optional<uint64_t> ReadQword(const wchar_t* name) const {
    return utils::RegReadQword(RegRoot::kLocalMachine, key_, name);
  }
  // The low 32 bits; 0 when missing or of another type.
  int32_t ReadGraphicInfoQword(const wchar_t* name) const {
    // A stored 0x100000002 reads as 2, since only the low 32 bits survive.
    return static_cast<int32_t>(static_cast<uint32_t>(ReadQword(name).value_or(0)));
  }

 private:
  std::wstring key_;
};

// The text after the line's first ":".
std::string AfterColon(const std::string& line) {
  // " Card name: A: B" gives " A: B": only the first colon splits the line, and the blank after it
  // stays.
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// Set once built; read by the stop before exit from any thread.
std::atomic<GraphicInfoDetector*> g_instance{nullptr};

// The process-wide detector stops its threads at exit but keeps its memory:
// a thread of another part that reads a field late, or a probe still stuck
// in the driver, never meets a freed object.
void StopInstanceAtExit() {
  // Waits at most kOpenglWait for a stuck probe and then detaches it. The detector is never
  // deleted, so the detached thread still has a live object.
  if (GraphicInfoDetector* detector = g_instance.load()) detector->Stop(kOpenglWait);
}

}  // namespace

// --- Text helpers --------------------------------------------------------------

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return ContainsLowered(text, part);
}

bool ContainsNoCaseW(std::wstring_view text, std::wstring_view part) {
  return ContainsLowered(text, part);
}

// "app.exe" gives "app_", but "app.EXE" stays as it is because the match is case-sensitive.
std::wstring ReplaceExeSuffix(std::wstring_view name) {
  return utils::ReplaceAllWide(name, L".exe", L"_");
}

// The tests run in a fixed order over vendor and renderer joined by a blank, so a text holding two
// maker names gets the earlier one. Only the last test ignores case: a "microsoft" vendor with any
// other renderer gives "Microsoft".
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer) {
  const std::string text = std::string(vendor) + " " + std::string(renderer);
  auto has = [&text](const char* part) { return text.find(part) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (ContainsNoCase(text, "Microsoft")) return "Microsoft";
  return "UNKNOWN";
}

// --- The dxdiag report -----------------------------------------------------------

std::wstring DxdiagReportPath(std::wstring_view exe_name) {
  // For "app.exe" the file is app_dxdiag.log in the product's temporary root, so each executable
  // writes its own report.
  return GetTempDir(TempDirKind::kRoot) + ReplaceExeSuffix(exe_name) + L"dxdiag.log";
}

std::vector<GraphicCardRecord> QueryDxdiagCards(std::wstring_view exe_name) {
  const std::wstring report = DxdiagReportPath(exe_name);
  const std::wstring dxdiag =
      platform::GetKnownFolder(platform::KnownFolder::kSystem32) + L"\\dxdiag.exe";
  // /t asks dxdiag for a text report at the quoted path, bounded by kDxdiagTimeout. Any non-zero
  // result returns no cards, so a report left by an earlier run is not read.
  const uint32_t rc = utils::RunProcess(dxdiag, L"/t " + platform::QuoteArgument(report), true,
                                        L"", std::chrono::milliseconds(kDxdiagTimeout));
  if (rc != 0) return {};
  return ReadDxdiagReport(report);
}

std::vector<GraphicCardRecord> ReadDxdiagReport(const std::wstring& path) {
  std::vector<GraphicCardRecord> cards;
  std::optional<std::string> text;
  {
    // In the desktop user's Temp: read with their rights, and only when it
    // is a regular file (a FIFO there would hold the reader for ever).
    platform::ProfileScope as_user(path);
    // A path that cannot be mapped to a host path yields no cards.
    const auto host = platform::ToHostPath(path);
    if (!host) return cards;
    platform::FileRefusal refusal;
    text = platform::ReadRegularFile(*host, kMaxDxdiagReportBytes, &refusal);
    // FirstTimeFor keys the log on the host path, so repeated refusals of the same file are logged
    // once.
    if (refusal && platform::FirstTimeFor("dxdiag report: " + *host))
      PLOG("{} {}: not used", utils::WideToUtf8(path), refusal.Reason());
  }
  // text stays empty when the read was refused or failed.
  if (!text) return cards;
  std::istringstream in(*text);

  GraphicCardRecord record;  // one record for every card
  // open is true from a "Card name:" line to its "Driver Date/Size:" line. Manufacturer or driver
  // lines outside such a span are ignored.
  bool open = false;
  bool in_display = false;
  for (std::string line; std::getline(in, line);) {
    // Strips the CR of CRLF lines so stored values do not end in '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!in_display) {
      // The header line itself is consumed; card labels before it are never read.
      in_display = ContainsNoCase(line, "Display Devices");
      continue;
    }
    // The branches are tested in order, so a line holding several labels counts only as the first
    // one.
    if (ContainsNoCase(line, "Card name:")) {
      record.card_name = AfterColon(line);
      open = true;
    } else if (ContainsNoCase(line, "Manufacturer:")) {
      if (open) record.manufacturer = AfterColon(line);
    } else if (ContainsNoCase(line, "Driver Version:")) {
      if (open) record.driver_version = AfterColon(line);
    } else if (ContainsNoCase(line, "Driver Date/Size:")) {
      if (open) {
        const std::string value = AfterColon(line);
        // " X, Y" gives " X"; a value without a comma is kept whole.
        record.driver_date = value.substr(0, value.find(','));
        // A card is appended only when its date line arrives; a block without one is never
        // appended, and the next "Card name:" overwrites its name.
        cards.push_back(record);
        open = false;
      }
    } else if (ContainsNoCase(line, "Sound Devices")) {
      break;
    }
  }
  return cards;
}

// --- The detector -----------------------------------------------------------------

GraphicInfoDetector& GraphicInfoDetector::GetInstance() {
  // The static initializer runs once, even with concurrent callers. The object is never deleted,
  // and the at-exit stop is registered only with that first build.
  static GraphicInfoDetector* instance = [] {
    Options options;
    options.exe_name = utils::GetExeName();
    auto* detector = new GraphicInfoDetector(std::move(options));
    g_instance = detector;
    std::atexit(StopInstanceAtExit);
    return detector;
  }();
  return *instance;
}

void GraphicInfoDetector::StopInstanceBeforeExit() { StopInstanceAtExit(); }

// The caches are loaded before any thread exists, so Info returns cached values until a probe
// replaces them.
GraphicInfoDetector::GraphicInfoDetector(Options options) : options_(std::move(options)) {
  LoadOpenglInfo();
  LoadSecondCardInfo();
}

// Waits without limit, so a probe stuck in the driver blocks destruction.
GraphicInfoDetector::~GraphicInfoDetector() { Stop(std::chrono::milliseconds::max()); }

bool GraphicInfoDetector::Stop(std::chrono::milliseconds probe_wait) {
  // Set first, so the card task's sleep loop, StartCardThread and FetchOpenglInfo see it and start
  // no new work.
  stop_ = true;
  bool probe_ended = true;
  std::thread dxdiag;
  std::future<void> task;
  {
    std::unique_lock<std::mutex> lock(threads_mutex_);
    auto done = [this] { return !probe_running_; };
    // max() means wait for the probe with no limit; any other value waits at most that long.
    if (probe_wait == std::chrono::milliseconds::max()) probe_done_cv_.wait(lock, done);
    else probe_ended = probe_done_cv_.wait_for(lock, probe_wait, done);
    if (probe_thread_.joinable()) {
      if (probe_ended) probe_thread_.join();
      else probe_thread_.detach();
    }
    // RunProbeThread starts the dxdiag thread before it clears probe_running_, so once the probe
    // has ended, that thread is already here to be moved.
    dxdiag = std::move(dxdiag_thread_);
    task = std::move(second_card_task_);
  }
  // The task and the dxdiag thread are waited for outside threads_mutex_, so a dxdiag run of up to
  // kDxdiagTimeout does not hold the lock.
  if (task.valid()) task.wait();
  if (dxdiag.joinable()) dxdiag.join();
  return probe_ended;
}

bool GraphicInfoDetector::IsStoreProcess() const {
  return ContainsNoCaseW(options_.exe_name, kStoreName);
}

GraphicInfo GraphicInfoDetector::Info() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return fields_;
}

void GraphicInfoDetector::LoadOpenglInfo() {
  const GraphicInfoKey key(options_.exe_name);
  std::lock_guard<std::mutex> lock(fields_mutex_);
  fields_.opengl_vendor = key.ReadGraphicInfoString(L"OpenglVendor");
  fields_.opengl_renderer = key.ReadGraphicInfoString(L"OpenglRenderer");
  fields_.opengl_version = key.ReadGraphicInfoString(L"OpenglVersion");
  fields_.opengl_major = key.ReadGraphicInfoQword(L"OpenglMajorVersion");
  fields_.opengl_minor = key.ReadGraphicInfoQword(L"OpenglMinorVersion");
  // vendor_class is derived and is never stored in the registry.
  fields_.vendor_class = ClassifyGpuVendor(fields_.opengl_vendor, fields_.opengl_renderer);
}

void GraphicInfoDetector::LoadSecondCardInfo() {
  const GraphicInfoKey key(kDxdiagKey);
  std::lock_guard<std::mutex> lock(fields_mutex_);
  fields_.opengl_driver_version = key.ReadGraphicInfoString(L"OpenglDriverVersion");
  fields_.opengl_driver_publish_date = key.ReadGraphicInfoString(L"OpenglDriverPublishDate");
  fields_.second_gc_vendor = key.ReadGraphicInfoString(L"SecondGCVendor");
  fields_.second_gc_renderer = key.ReadGraphicInfoString(L"SecondGCRenderer");
  fields_.second_gc_driver_version = key.ReadGraphicInfoString(L"SecondGCDriverVersion");
  fields_.second_gc_driver_publish_date = key.ReadGraphicInfoString(L"SecondGCDriverPublishDate");
  // A missing value reads as 0 and becomes 1, as does a stored 1; a stored 2 stays 2.
  const auto count = static_cast<uint32_t>(key.ReadGraphicInfoQword(L"GraphicCardCount"));
  fields_.graphic_card_count = count >= 2 ? static_cast<int32_t>(count) : 1;
}

// Every value is written, empty texts included, so the saved values always match the fields.
void GraphicInfoDetector::SaveOpenglInfo() {
  const GraphicInfoKey key(options_.exe_name);
  std::lock_guard<std::mutex> lock(fields_mutex_);
  key.WriteGraphicInfoString(L"OpenglVendor", fields_.opengl_vendor);
  key.WriteGraphicInfoString(L"OpenglRenderer", fields_.opengl_renderer);
  key.WriteGraphicInfoString(L"OpenglVersion", fields_.opengl_version);
  key.WriteGraphicInfoQword(L"OpenglMajorVersion", fields_.opengl_major);
  key.WriteGraphicInfoQword(L"OpenglMinorVersion", fields_.opengl_minor);
}

void GraphicInfoDetector::SaveSecondCardInfo() {
  const GraphicInfoKey key(kDxdiagKey);
  std::lock_guard<std::mutex> lock(fields_mutex_);
  const std::pair<const wchar_t*, const std::string*> texts[] = {
      {L"OpenglDriverVersion", &fields_.opengl_driver_version},
      {L"OpenglDriverPublishDate", &fields_.opengl_driver_publish_date},
      {L"SecondGCVendor", &fields_.second_gc_vendor},
      {L"SecondGCRenderer", &fields_.second_gc_renderer},
      {L"SecondGCDriverVersion", &fields_.second_gc_driver_version},
      {L"SecondGCDriverPublishDate", &fields_.second_gc_driver_publish_date},
  };
  // Empty texts are skipped, so earlier saved values survive a match that filled none. The count
  // is always written.
  for (const auto& [name, text] : texts)
    if (!text->empty()) key.WriteGraphicInfoString(name, *text);
  key.WriteGraphicInfoQword(L"GraphicCardCount", fields_.graphic_card_count);
}

// Any stored count, even 1, shows that a store process has already saved card values.
bool GraphicInfoDetector::HasGraphicCardCount() {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return GraphicInfoKey(kDxdiagKey).ReadQword(L"GraphicCardCount").has_value();
}

void GraphicInfoDetector::SetReady() {
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    fields_.ready = true;
  }
  // Waiters are notified after the lock is released; the predicate reads ready under the same
  // mutex.
  ready_cv_.notify_all();
}

void GraphicInfoDetector::FetchOpenglInfo() {
  const RegistryDuration marker(L"FetchOpenglInfo" + options_.exe_name);
  // With a last time T, a new probe starts only once now exceeds T + kOpenglReprobeMs, seven days
  // later.
  if (marker.GetLastTime() + kOpenglReprobeMs < NowMs()) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (probe_running_ || stop_) return;  // the running probe sets ready
    // A finished earlier probe thread must be joined before a new one is assigned, because
    // assigning to a joinable std::thread terminates the process.
    if (probe_thread_.joinable()) probe_thread_.join();  // an earlier, finished probe
    probe_running_ = true;
    probe_thread_ = std::thread(&GraphicInfoDetector::RunProbeThread, this);
    return;
  }
  bool wants_second_card;
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    // Second-card work is wanted only when OpenGL values are cached but no second renderer has
    // been saved.
    wants_second_card = !fields_.opengl_renderer.empty() && fields_.second_gc_renderer.empty();
  }
  if (wants_second_card && IsStoreProcess() && !HasGraphicCardCount()) DelayGetSecondGraphicCardInfo();
  // Ready is set at once, with the cached values.
  SetReady();
}

bool GraphicInfoDetector::WaitForOpenglInfo() {
  FetchOpenglInfo();
  std::unique_lock<std::mutex> lock(fields_mutex_);
  // Times out with false while a probe still runs; the fields keep their cached values.
  return ready_cv_.wait_for(lock, kOpenglWait, [this] { return fields_.ready; });
}

void GraphicInfoDetector::RunProbeThread() {
  ProbeOpengl();
  // A detector stopping for process exit does no more registry work.
  if (!stop_) {
    SaveOpenglInfo();
    RegistryDuration marker(L"FetchOpenglInfo" + options_.exe_name);
    // The marker is renewed even when the context could not be created, so the next probe waits a
    // full period.
    marker.SetLastTime(NowMs());
    // Shares card_work_once_ with DelayGetSecondGraphicCardInfo, so one detector starts the card
    // work at most once.
    if (IsStoreProcess()) std::call_once(card_work_once_, [this] { StartCardThread(); });
  }
  // Ready is set even when stopping, so every waiter wakes.
  SetReady();
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // Cleared last, after SetReady and any card thread start, so Stop and FetchOpenglInfo see a
    // probe that is fully done.
    probe_running_ = false;
  }
  probe_done_cv_.notify_all();
}

void GraphicInfoDetector::ProbeOpengl() {
  std::unique_ptr<platform::OpenglProbeContext> context = options_.new_context();
  // A null factory result or a failed Create leaves every field as loaded.
  if (!context || !context->Create()) return;

  std::optional<std::pair<int, int>> core;
  // Tried newest first, so the first accepted version is the highest. If none is accepted, major
  // and minor keep their loaded values.
  for (const auto& v : kCoreVersions) {
    if (context->TryCoreProfile(v.major, v.minor)) {
      core = std::make_pair(v.major, v.minor);
      break;
    }
  }
  // Read from the driver first: no driver call runs under fields_mutex_.
  const std::string vendor = context->GetString(platform::GlString::kVendor);
  const std::string renderer = context->GetString(platform::GlString::kRenderer);
  std::string version = context->GetString(platform::GlString::kVersion);
  // "4.6.0 Build 1.2" gives "4.6.0"; a version without a blank is kept whole.
  version = version.substr(0, version.find(' '));
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (core) {
      fields_.opengl_major = core->first;
      fields_.opengl_minor = core->second;
    }
    fields_.opengl_vendor = vendor;
    fields_.opengl_renderer = renderer;
    fields_.opengl_version = version;
    fields_.vendor_class = ClassifyGpuVendor(vendor, renderer);
  }
  // The context is released before cards_mutex_ is taken, so no driver object is alive while the
  // lock is held.
  context.reset();

  std::lock_guard<std::mutex> cards_lock(cards_mutex_);
  // Matches cards that a dxdiag run parked while the vendor was still empty.
  if (!pending_cards_.empty()) MatchGraphicCards(pending_cards_);
}

void GraphicInfoDetector::StartCardThread() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  // stop_ is tested under threads_mutex_, so either Stop moves this thread out or no thread is
  // created.
  if (stop_) return;
  dxdiag_thread_ = std::thread(&GraphicInfoDetector::RunDxdiagProbe, this);
}

void GraphicInfoDetector::RunDxdiagProbe() { MatchOrKeep(QueryDxdiagCards(options_.exe_name)); }

void GraphicInfoDetector::MatchOrKeep(const std::vector<GraphicCardRecord>& cards) {
  // The vendor is tested under cards_mutex_, so a probe that sets it now
  // either sees these cards as pending or has set it before this test.
  std::lock_guard<std::mutex> cards_lock(cards_mutex_);
  bool vendor_known;
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    vendor_known = !fields_.opengl_vendor.empty();
  }
  if (vendor_known) MatchGraphicCards(cards);
  else pending_cards_ = cards;
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() {
  std::call_once(card_work_once_, [this] {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // A task stored here is waited for by Stop under the same lock.
    if (stop_) return;
    second_card_task_ =
        std::async(std::launch::async, &GraphicInfoDetector::GetSecondGraphicCardInfo, this);
  });
}

void GraphicInfoDetector::GetSecondGraphicCardInfo() {
  constexpr auto kTick = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop_) return;
    const auto left = options_.second_card_delay - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::milliseconds::zero()) break;
    // Sleeps in ticks of one second or less, so Stop is seen within about a second. The default
    // 60000 ms delay takes about sixty ticks.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kTick, left));
  }
  if (stop_) return;
  MatchOrKeep(QueryDxdiagCards(options_.exe_name));
}

void GraphicInfoDetector::MatchGraphicCards(const std::vector<GraphicCardRecord>& cards) {
  const std::vector<GraphicCardRecord> copy = cards;
  // Only the detector's first call runs the match; later calls return at once, whatever their
  // cards.
  std::call_once(match_once_, [this, &copy] { MatchGraphicCardsOnce(copy); });
}

void GraphicInfoDetector::MatchGraphicCardsOnce(const std::vector<GraphicCardRecord>& cards) {
  if (cards.empty()) return;
  std::string vendor, renderer;
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    vendor = fields_.opengl_vendor;
    renderer = fields_.opengl_renderer;
  }
  const char* name = nullptr;
  // The first maker name found in vendor or renderer, ignoring case, picks the card. If none is
  // found, nothing changes.
  for (const char* n : kMatchNames) {
    if (ContainsNoCase(vendor, n) || ContainsNoCase(renderer, n)) {
      name = n;
      break;
    }
  }
  if (!name) return;
  size_t i = 0;
  // i ends at cards.size() when no card's name or manufacturer holds the maker.
  while (i < cards.size() && !ContainsNoCase(cards[i].card_name, name) &&
         !ContainsNoCase(cards[i].manufacturer, name))
    ++i;
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    if (i < cards.size()) {
      fields_.opengl_driver_version = cards[i].driver_version;
      fields_.opengl_driver_publish_date = cards[i].driver_date;
    }
    if (cards.size() >= 2) {
      // With cards [A, B] and a match at 1, the other card is A. With no match, i equals the size
      // and the other card is A as well. A third card is never read, and the count is set to 2.
      const GraphicCardRecord& other = cards[i == 0 ? 1 : 0];
      fields_.second_gc_vendor = other.manufacturer;
      fields_.second_gc_renderer = other.card_name;
      fields_.second_gc_driver_version = other.driver_version;
      fields_.second_gc_driver_publish_date = other.driver_date;
      fields_.graphic_card_count = 2;
    }
  }
  // Called after fields_mutex_ is released, because SaveSecondCardInfo takes it itself.
  SaveSecondCardInfo();
}

}  // namespace probes
