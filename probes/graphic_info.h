// Graphics detection: what the machine renders with.
//
// One process-wide GraphicInfoDetector holds the OpenGL vendor, renderer
// and version of the default adapter, the highest core-profile version the
// driver accepts, a coarse vendor class, the driver of the card that OpenGL
// runs on and, on machines with two cards, the other card.  Everything is
// cached in HKEY_LOCAL_MACHINE under <env key>\GraphicInfo\<last>:
//
//   <own exe name>  OpenglVendor, OpenglRenderer, OpenglVersion   REG_SZ
//                   OpenglMajorVersion, OpenglMinorVersion        REG_QWORD
//   dxdiag.exe      OpenglDriverVersion, OpenglDriverPublishDate,
//                   SecondGCVendor, SecondGCRenderer,
//                   SecondGCDriverVersion, SecondGCDriverPublishDate REG_SZ
//                   GraphicCardCount                              REG_QWORD
//
// Texts are UTF-16 in the registry and UTF-8 in the fields; numbers are cut
// to 32 bits on loading.  A missing value, or one of another type, reads as
// an empty text or 0.  The OpenGL values are measured again at most every 7
// days (marker: RegistryDuration "FetchOpenglInfo" + exe name, HKCU).  The
// card values come from the dxdiag.exe report, which only the store client's
// process (exe name containing "PelorisStore") produces; other processes
// read what it last wrote.
//
// Threads.  The OpenGL probe runs on the detector's probe thread, so a
// driver that hangs never holds a caller: WaitForOpenglInfo waits at most
// kOpenglWait and then leaves the cached values in place.  The card work
// runs on its own thread (after a probe) or as the delayed task (when the
// marker is fresh), at most once per detector.  The destructor stops and
// waits for every thread the detector started, so none outlives it.
//
// Locks.  fields_mutex_ guards every field, the caches and ready_
// (ready_cv_ waits on it); cards_mutex_ guards pending_cards_ and orders the
// match against the probe.  cards_mutex_ may be held while fields_mutex_ is
// taken, never the reverse.  No driver call or process runs under
// fields_mutex_.  Nothing here logs or reports errors: a failure leaves the
// fields as they were.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/opengl.h"

namespace probes {

// The longest WaitForOpenglInfo waits for a running probe.
constexpr std::chrono::seconds kOpenglWait{5};
// The longest a dxdiag.exe run may take before it is killed.
constexpr std::chrono::seconds kDxdiagTimeout{60};
// The most a dxdiag report may hold: ours holds a few lines per card, and
// the report lies in the desktop user's Temp, where they choose its size.
constexpr uint64_t kMaxDxdiagReportBytes = 1 << 20;
// Re-probe period of the OpenGL values, in milliseconds.
constexpr uint64_t kOpenglReprobeMs = 604800000;

// One card of the dxdiag report, texts as they follow the label's first ":"
// (the leading blank stays).
struct GraphicCardRecord {
  std::string card_name;
  std::string manufacturer;
  std::string driver_version;
  std::string driver_date;
  bool operator==(const GraphicCardRecord& o) const {
    return card_name == o.card_name && manufacturer == o.manufacturer &&
           driver_version == o.driver_version && driver_date == o.driver_date;
  }
};

// A copy of the detector's values.
struct GraphicInfo {
  bool ready = false;
  int32_t opengl_major = 0;
  int32_t opengl_minor = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version;  // GL_VERSION up to its first blank
  std::string vendor_class;    // ClassifyGpuVendor of vendor and renderer
  std::string opengl_driver_version;
  std::string opengl_driver_publish_date;
  std::string second_gc_vendor;
  std::string second_gc_renderer;
  std::string second_gc_driver_version;
  std::string second_gc_driver_publish_date;
  int32_t graphic_card_count = 1;
};

class GraphicInfoDetector {
 public:
  struct Options {
    // The own executable's file name ("PelorisStore.exe").
    std::wstring exe_name;
    // Makes the context the OpenGL probe reads.
    std::function<std::unique_ptr<platform::OpenglProbeContext>()> new_context =
        platform::NewEglProbeContext;
    // How long the delayed second-card task waits before it runs dxdiag.
    std::chrono::milliseconds second_card_delay{60000};
  };

  // The process-wide detector for the running executable, built by the
  // first call (other callers wait).  At process exit its threads are
  // stopped (a probe stuck in the driver is waited for at most kOpenglWait)
  // and the object stays alive, so late readers stay safe.
  static GraphicInfoDetector& GetInstance();
  // Stops the process-wide detector's threads as at exit, when it was
  // built.  The program calls it before it returns from main: a probe still
  // loading the driver must end before exit runs the handlers that the
  // driver's libraries registered while loading (they run before ours and
  // destroy what the loading thread still uses).
  static void StopInstanceBeforeExit();

  // Loads both caches.
  explicit GraphicInfoDetector(Options options);
  // Sets stop, then waits for the delayed task, the dxdiag thread and the
  // probe thread.
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // When the marker is older than 7 days: starts the probe thread (unless
  // one runs), which probes, saves the values, renews the marker, starts
  // the card work in the store client's process and then sets ready.
  // Otherwise starts the delayed second-card task when the store client
  // lacks second-card values, and sets ready at once.  Does not wait.
  void FetchOpenglInfo();
  // FetchOpenglInfo, then waits until ready, at most kOpenglWait.  True
  // when ready; false when the probe is still running (the fields keep the
  // cached values, empty on a first run).
  bool WaitForOpenglInfo();

  // A copy of every field, taken under fields_mutex_.
  GraphicInfo Info() const;

  // Takes the driver values of the card that OpenGL runs on and the other
  // card's values from `cards`, and saves them; at most once per detector.
  void MatchGraphicCards(const std::vector<GraphicCardRecord>& cards);

  // Stops the threads; false when the probe thread did not end within
  // `probe_wait` (it is then detached, and the detector must stay alive).
  bool Stop(std::chrono::milliseconds probe_wait);

 private:
  void LoadOpenglInfo();
  void LoadSecondCardInfo();
  void SaveOpenglInfo();
  void SaveSecondCardInfo();
  bool HasGraphicCardCount();
  void ProbeOpengl();
  void RunProbeThread();
  void StartCardThread();
  void RunDxdiagProbe();
  void DelayGetSecondGraphicCardInfo();
  void GetSecondGraphicCardInfo();
  void MatchOrKeep(const std::vector<GraphicCardRecord>& cards);
  void MatchGraphicCardsOnce(const std::vector<GraphicCardRecord>& cards);
  void SetReady();
  bool IsStoreProcess() const;

  const Options options_;

  mutable std::mutex fields_mutex_;
  std::condition_variable ready_cv_;
  GraphicInfo fields_;

  std::mutex cards_mutex_;
  std::vector<GraphicCardRecord> pending_cards_;

  std::once_flag card_work_once_;
  std::once_flag match_once_;
  std::atomic<bool> stop_{false};

  std::mutex threads_mutex_;  // guards the thread objects below
  std::thread probe_thread_;
  bool probe_running_ = false;
  std::condition_variable probe_done_cv_;
  std::thread dxdiag_thread_;
  std::future<void> second_card_task_;
};

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN" from
// vendor + " " + renderer: the first of NVIDIA; AMD, ATI or Radeon; Intel;
// Qualcomm (all case-sensitive); microsoft in any case.
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer);

// Whether `part` occurs in `text`, ASCII letters compared without case; an
// empty part always occurs.
bool ContainsNoCase(std::string_view text, std::string_view part);
bool ContainsNoCaseW(std::wstring_view text, std::wstring_view part);

// Every ".exe" (case-sensitive) replaced by "_".
std::wstring ReplaceExeSuffix(std::wstring_view name);

// The report path of executable `exe_name`: the product's temporary folder
// and ReplaceExeSuffix(exe_name) + "dxdiag.log".
std::wstring DxdiagReportPath(std::wstring_view exe_name);

// Runs C:\Windows\System32\dxdiag.exe /t <report path> (the path one
// argument) and waits for it, at most kDxdiagTimeout; then reads the
// report.  No cards unless dxdiag exits with 0.  Blocks.
std::vector<GraphicCardRecord> QueryDxdiagCards(std::wstring_view exe_name);

// The cards of a dxdiag text report (UTF-8): lines are skipped until one
// contains "Display Devices" and read until one contains "Sound Devices".
// "Card name:" opens a record and sets its name; "Manufacturer:" and
// "Driver Version:" set those texts; "Driver Date/Size:" sets the date (cut
// before its first ",") and appends the record.  One record is reused for
// every card, so a card whose block lacks a line keeps the previous card's
// text.  Labels match in any case, anywhere in the line.  No cards when the
// file cannot be read, is not a regular file or holds more than
// kMaxDxdiagReportBytes (one log line for that file).
std::vector<GraphicCardRecord> ReadDxdiagReport(const std::wstring& path);

}  // namespace probes
