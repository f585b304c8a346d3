// The analytics SDK's configuration record and event priority.
//
// VireonConfig is passed by reference across the exported interface
// (VireonClient::InitSDK, VireonClient::config), so its fields and their
// order are part of that interface: add nothing in the middle.
#pragma once
#include <cstdint>
#include <string>

namespace Vireon {

// Priority of one event, stored with it; due events are sent highest
// priority first.  The installer always passes kPriorityNormal.
enum RequestPriority : int32_t {
  kPriorityNormal = 0,
};

}  // namespace Vireon

struct VireonConfig {
  // Identifies the reporting product to the analytics service; names the
  // log-id ini file, the event-store file and its mutex, and travels in
  // every request package.  Replaced by the debug app key in debug mode.
  std::string app_key;
  // 1 selects the TCP uploader; any other value the HTTP uploader, which
  // reports every upload as failed.
  int32_t transport_type = 1;
  // Kept in the SDK's copy; nothing in the SDK reads them.
  std::string reserved_1;
  std::string reserved_2;
  std::string reserved_3;
  // Debug mode: the debug app key replaces app_key and the SDK debug log
  // ("vireon_report.log" beside the executable) stays on.
  bool debug = false;
  // Folder of the event store (UTF-8, Windows form); empty selects the
  // SDK's own folder.
  std::string db_path;
  // True makes the transport open the event store when it starts.
  bool use_storage = true;
  // Longest wait of VireonClient::UninitSDK for the transport's queues to
  // drain, in milliseconds.
  int32_t uninit_timeout_ms = 1000;
};
