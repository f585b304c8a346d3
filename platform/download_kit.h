// The download kit: a multi-slice, resumable HTTP(S) downloader over
// libcurl's multi interface.
//
// Design.  One worker thread per download drives every connection of it
// through one multi handle.  The first request asks for "bytes=0-": a 206
// answer gives the total length (Content-Range) and shows that ranges are
// served, so the file is cut into slices (the "thread count" is the number
// of connections) and each slice is fetched as a Range request and written
// in place into <target>.part; the first connection keeps going and is cut
// at the end of its slice.  When a slice ends early and another has much
// left, the other is split and a new connection takes its second half.  A
// 200 answer means no ranges: one connection writes the file from the start.
//
// Resume.  A download served in ranges keeps <target>.state beside the part
// file (format in platform/download_state.h): the URL, the total, the
// validator (the ETag, else Last-Modified) and the ranges still missing.  It
// is written atomically (temporary file, fsync, rename) at most once a
// second and whenever the download pauses, stops or fails.  A later start
// for the same target and URL takes it up: every request carries If-Range
// with the validator, so a file that changed on the server answers 200 and
// the download starts over.  A server that gives no validator is never
// resumed.  While a download runs it holds an exclusive lock on the part
// file, and every state write happens under it: a second downloader of the
// same target fails at once instead of interleaving.  When every byte is on
// disk the part file is renamed to the target and the state file removed.
//
// Faults.  A slice that breaks off, stalls (below the low-speed limit for
// the low-speed time), or gets a 5xx, 408 or 429 answer is tried again after
// a growing pause; a slice that fails `max_slice_retries` times in a row
// without progress fails the download.  Other HTTP answers (3xx, 4xx), an
// untrusted TLS peer, a bad URL and a failing disk fail it at once.  A failed or
// stopped download keeps its part and state files so a later start resumes.
//
// Control.  Pause, Resume and Stop only set flags and wake the worker; the
// worker pauses its transfers, saves the state, or ends them, so no libcurl
// handle is ever touched from another thread.  Progress is reported at most
// every 0.5 s and never while the total is unknown; speed likewise.
//
// Transport: TLS peers and host names are verified (system CA store plus the
// CaFile setting); connect time-out and low-speed limit are always set;
// redirects are not followed; http and https only.
//
// Digest.  A hashing thread per download reads the part file back from its
// first byte as far as it is whole (everything before the first byte still
// missing) and feeds the MD5, so the digest is ready as the last byte lands
// and the file is never read again afterwards.  A resumed download hashes
// what is on disk first; a download that starts over starts its hash over.
// With `piece_bytes` set the slices are cut small and fetched in file order,
// so the whole prefix (and the hash) follows the download closely.
//
// Memory: bytes go from libcurl's receive buffer straight to the file and
// the hash reads back 1 MiB at a time, so the kit's memory does not grow
// with the file's size.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// Results.  0 success, 12 stopped; any other value is a failure and is the
// libcurl code of its cause (e.g. 7 no connection, 28 stalled, 22 an HTTP
// error answer, 23 the part file could not be written or is in use by
// another download, 33 the server's ranges did not match the request, 63
// the file is larger than max_bytes).  A failed download whose part file
// holds nothing leaves no part file.
constexpr int kDownloadOk = 0;
constexpr int kDownloadStopped = 12;

enum class DownloadStatus : int { kStopped = 0, kRunning = 1, kPaused = 2 };

struct DownloadOptions {
  int slices = 1;                          // connections at once, 1..100
  uint64_t min_slice_bytes = 1024 * 1024;  // no slice is cut smaller
  long connect_timeout_ms = 30000;
  long low_speed_bytes = 1024;             // a connection slower than this...
  long low_speed_seconds = 30;             // ...for this long has stalled
  int max_slice_retries = 5;
  long retry_delay_ms = 1000;              // times the failures in a row
  long progress_interval_ms = 500;
  long state_interval_ms = 1000;
  // The most bytes the file may have; 0: any.  A total announced above it,
  // or a body that runs past it, fails the download with 63 (the part file
  // keeps nothing beyond it, and no state).
  uint64_t max_bytes = 0;
  // 0: the file is cut into `slices` slices.  Otherwise into pieces of about
  // this size (at least `slices`, at most 1024 of them), which the `slices`
  // connections take in file order.
  uint64_t piece_bytes = 0;
  // Whether the file's MD5 is computed as it lands (see digest()).
  bool digest = true;
};

class DownloadKit {
 public:
  using ResultCallback = std::function<void(int result)>;
  using ProgressCallback = std::function<void(uint64_t total, uint64_t downloaded)>;
  using SpeedCallback = std::function<void(uint64_t bytes_per_second)>;

  DownloadKit();
  // Stops a running download and waits for its worker.
  ~DownloadKit();
  DownloadKit(const DownloadKit&) = delete;
  DownloadKit& operator=(const DownloadKit&) = delete;

  // Options for the next Start; a running download keeps its own.
  void SetOptions(const DownloadOptions& options);
  DownloadOptions options() const;
  // The "thread count" option: slices, clamped to 1..100.
  void SetThreadCount(int count);

  // Starts downloading `url` (UTF-8) to `target` (UTF-8; a Windows-form
  // path, or a host path when it starts with '/').  Returns at once; the
  // callbacks run on the worker thread: progress and speed while it runs,
  // the result callback once, last, just before the future is set.  A Start
  // while another download of this kit runs fails that Start (result 2)
  // and leaves the running one alone.  Any thread.
  std::shared_future<int> Start(const std::string& url, const std::string& target,
                                ResultCallback on_result, ProgressCallback on_progress,
                                SpeedCallback on_speed);

  // The future of the latest Start; a ready future holding 0 before any.
  std::shared_future<int> result() const;
  DownloadStatus status() const { return static_cast<DownloadStatus>(status_.load()); }
  // The MD5 of the file the latest Start fetched (32 upper-case hex digits),
  // computed as its bytes landed; empty until its future holds 0, when the
  // file could not be read back, and when the options asked for no digest.
  std::string digest() const;

  // Pause: only while running (status 2 afterwards).  Resume: only while
  // paused (status 1).  Both return whether they changed the status.
  // Stop: ends a running or paused download with result 12 (status 0 at
  // once); the worker ends its transfers promptly.  None of them blocks;
  // wait on the future to know the download has ended.  Any thread.
  bool Pause();
  bool Resume();
  void Stop();

  // Removes the part and state files of `target` (same path forms as Start),
  // e.g. after another road fetched the file.  Fails (false) while a
  // download of this process or another holds them.
  [[nodiscard]] static bool DiscardPartial(const std::string& target);

  // The file operations the kit uses; tests swap them to simulate a full
  // disk or a failing rename.  Not thread-safe: swap before a download.
  struct FileOps {
    ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*ftruncate)(int fd, off_t length);
  };
  static FileOps& file_ops();

 private:
  class Worker;

  mutable std::mutex mutex_;  // Start and control against each other
  DownloadOptions options_;
  std::atomic<int> status_{0};
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
  std::shared_future<int> result_;
};

}  // namespace platform
