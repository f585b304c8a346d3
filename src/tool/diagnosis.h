// The diagnosis: a text report of the machine and the product's state and
// the log files of every product component, packed flat into one 7z archive
// and uploaded to the upload service under a key that support staff are
// given.
//
// CollectDiagnosis returns the key at once and gathers, packs and uploads on
// a detached thread; at most one collection starts per 60 s (a request
// inside that time gets the last collection's key).  Each collection works
// in a private folder of its own (0700, made fresh) in the product's
// temporary folder (in an administrator run: C:\Windows\Temp), which holds
// the work folder "PelorisDiagnosis" and the archive
// "PelorisDiagnosis-<tick>.7z"; the whole folder is removed after the upload
// attempt, so nothing of a collection stays on disk.
//
// What is gathered: "diagnosis.log" (CRLF line ends, UTF-8), the event logs
// (this platform has none: the export fails with 50, printed to standard
// output), and the component logs, each copied flat as tag + its own name:
//
//   [temp-uninstall] [temp-launcher] [temp-install] [temp-dxdiag]
//   [temp-PC_PLR_SDK] [temp-vfs]   single files in the product temporary folder
//   [setup-<folder>]   "logs" of every folder under <data>\Component, any depth
//   [peloris-<ver>]    "logs" of every four-part version folder of the client
//   [pbox] [image]     "logs" in the box's and the image's version folders
//   [aow]              "logs" in the data folder's app folder
//   [render]           <user temp>\AndroidEmulator
//   [omvex]            <data>\omvex_data\log
//   [cloud_sdk]        <user temp>\kvex_cgsdk
//
// A file is taken when its name ends with ".log" or ".xlog" or begins with
// "logcatd" or "tombstone" (case-sensitive).  Only regular files are taken,
// each opened without following a link and without blocking (FIFOs and
// devices are skipped); folders are walked without following links.  A file
// of kDiagnosisFileCutBytes + 1 bytes or more is copied as its last
// kDiagnosisFileCutBytes bytes (its newest lines).  The copies together stop
// at kDiagnosisTotalBytes: diagnosis.log and the [temp-*] files come first,
// then the others in the table's order; a file that would pass the total is
// skipped.  A collection also takes at most 10,000 files (its own
// diagnosis.log and event logs included), and its walks stop after 100,000
// entries examined (folders included); folders are read as a stream, so a
// folder of any size costs no memory.  An existing copy is never overwritten (the first of two
// same-named files wins).  Every copy, export and removal failure is
// ignored: the archive holds what could be gathered.
//
// The archive is written by this installer's own archive kit only: the copy
// this process wrote out for the install, else the executable's resource
// written into the collection's folder.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint64_t kDiagnosisFileCutBytes = 52428799;        // 50 MiB - 1
inline constexpr uint64_t kDiagnosisTotalBytes = 256ull << 20;      // 256 MiB
inline constexpr std::chrono::seconds kDiagnosisExitWait{30};

// Starts a collection unless one started less than 60 s ago, and returns
// its upload key "peloris/diagnosis/<YYYY/MM/DD>/<device id>/<tick>.7z"
// (local date; tick: 100-ns units since 1970 UTC when it was decided).
// Inside the 60 s the last collection's key is returned and nothing starts.
// Main thread (any thread is safe).
std::string CollectDiagnosis();

// Builds the archive at `archive_path` (Windows form) from a work folder
// "PelorisDiagnosis" beside it, with the `extra_files` (regular files below
// 50 MiB, under their own names) added; the work folder is removed
// afterwards.  True when the archive was written.  Blocks.  `cancel`, when
// set by another thread, ends the gathering early.
bool BuildDiagnosisArchive(const std::wstring& archive_path,
                           const std::vector<std::wstring>& extra_files,
                           const std::atomic<bool>* cancel = nullptr);

// Uploads the archive to the upload service, path /upload/callback_log,
// query remote_path=<key> (the key must hold only [0-9a-z/.]; it is
// inserted unchanged).  False without a log line when the archive is
// missing or the key is refused; a failed upload logs "upload diagnosis
// fail, error code [{}], http code [{}]".  The archive is removed after
// every attempt.  `cancel` ends the transfer.  Blocks.
bool Upload(const std::string& key, const std::wstring& archive_path,
            const std::atomic<bool>* cancel = nullptr);

// At shut-down (before the analytics transport stops): waits for running
// collections at most `wait`; then cancels what still runs (its upload
// ends, its folder is removed) and logs "diagnosis cancelled at exit" for
// each.  Main thread.
void FinishDiagnosisAtExit(std::chrono::milliseconds wait = kDiagnosisExitWait);

// --- Parts, for tests ---

// The whole name is four dot-separated decimal numbers ("5.8.0.1").
bool IsVersionFolderName(const std::string& name);
// The name test of collected files.
bool IsCollectedLogName(const std::string& name);
// The upload key of a tick text; "%Y/%m/%d" of the local date.
std::string MakeDiagnosisUploadKey(const std::string& tick_text);
std::string GetDateText();

// Tests only: the clock of the rate limit (100-ns units since 1970; nullptr:
// the system clock); the copy limits (0: the defaults above); waiting until
// no collection runs (false when `timeout` passed first).
void SetDiagnosisClockForTesting(int64_t (*now)());
void SetDiagnosisLimitsForTesting(uint64_t file_cut_bytes, uint64_t total_bytes);
bool WaitForDiagnosisIdle(std::chrono::milliseconds timeout);
