// The analytics SDK's public face: ten static operations.
//
// The installer's executable exports them as dynamic symbols (it is linked
// with -rdynamic and keeps this object), and the same SDK sources build the
// shared library libvireon_sdk.so, so that another program can configure
// the SDK, set parameters that go with every event, report events and read
// the device id.
//
// Threads: InitSDK, set_common_params and set_common_param_getters belong to
// start-up, before reports begin (the maps have no lock).  Report,
// PrepareParams, VireonDeviceId and the getters may then run on any thread.
// Nothing here reports a failure back to the caller: an event that cannot be
// packed is dropped and logged to the SDK debug log.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "report/vireon_config.h"

#define VIREON_EXPORT __attribute__((visibility("default")))

class VIREON_EXPORT VireonClient {
 public:
  using Params = std::map<std::string, std::string>;
  using ParamGetter = std::function<std::string()>;
  using ParamGetters = std::map<std::string, ParamGetter>;

  // Copies the configuration (the debug app key replaces app_key when debug
  // is set; otherwise the SDK debug log is switched off for the process),
  // then starts the transport.  May be called again: the copy is
  // overwritten and the second start does nothing.
  static void InitSDK(const VireonConfig& config);
  // Stops the transport, waiting at most config().uninit_timeout_ms for its
  // queues to drain.  The parameter maps stay.
  static void UninitSDK();

  // Merges `params` (values checked as UTF-8) into the common parameters,
  // overwriting equal keys, and sets "A3" to the device id unless present.
  static void set_common_params(const Params& params);
  static const Params& common_params();
  // Replaces the getters called at every event by a copy of `getters`.
  static void set_common_param_getters(const ParamGetters& getters);
  static const ParamGetters& common_param_getters();

  // The stored configuration copy (app key as replaced in debug mode).
  static const VireonConfig& config();

  // Builds the event's parameter map and hands it to the transport; returns
  // once it is queued.  Sending happens on the transport's threads.
  static void Report(const std::string& event_code, const Params& params,
                     Vireon::RequestPriority priority = Vireon::kPriorityNormal);

  // The analytics device id: 32 lower-case hexadecimal digits, computed at
  // most once while any process of this executable runs, kept per process.
  static const std::string& VireonDeviceId();

 protected:
  // The full parameter map of one event at `time_ms` (milliseconds since
  // 1970-01-01 UTC): caller's params, common params, the SDK's own keys,
  // then the getters, each step overwriting the earlier ones.
  static Params PrepareParams(const std::string& event_code, const Params& params,
                              int64_t time_ms);
};
