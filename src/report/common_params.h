// The installer's analytics configuration and common parameters.
//
// The static parameters are measured once when reporting starts and merged
// into every event; the volatile ones are getters the analytics client calls
// at every event (they only read the registry, the environment and the
// graphics detector, or a text of their own kept under its mutex, so any
// thread may run them, several at once).
//
// The start-up probe job (MeasureHyperVState) writes "HyperVState" and
// "VtState" (REG_QWORD under the product key in HKEY_LOCAL_MACHINE), where
// the getters read them, warms the device-id DLL cache and starts the
// OpenGL probe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "report/vireon_client.h"
#include "report/vireon_config.h"

namespace param {

// app_key from the AppKey setting, debug from the REG_QWORD
// "DEV_enable_vireon_debug" (on only when it is a REG_QWORD equal to 1),
// db_path the per-user db folder in UTF-8.  Other fields keep their values.
void InitSdkConfig(VireonConfig& config);

// Fills the static parameters ("architecture" ... "power_strategy"), each
// measured when its turn comes.  The "guid" step computes the device id
// when no one did yet and stores it with SaveDeviceId.
void InitStaticParams(VireonClient::Params& params);

// Fills one getter per volatile parameter.
void InitVolatileParams(VireonClient::ParamGetters& getters);

// "cpu_special_instruction": 1 for AVX, 10 for AVX2, 100 for AES, 1000 for
// MOVBE, summed; measured afresh (the getter keeps its first answer).
uint32_t CpuSpecialInstructionMask();

// Tells the start-up probe job to stop: its start delay is cut short, and
// the steps not begun yet are skipped.
class ProbeJobSignal {
 public:
  // Waits until `deadline` or a stop; true when the deadline came first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool stopped() const;
  void Stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// The start-up probe job: 500 ms after it started, the device-id DLL's id;
// unless the machine shows Windows 7, "HyperVState" and "VtState"; then the
// OpenGL probe (on Windows 7 too).  Returns early when `signal` stops it.
void MeasureHyperVState(ProbeJobSignal& signal);

// Tests only: the volatile getters' kept texts are read again.
void ResetKeptParamsForTesting();

}  // namespace param
