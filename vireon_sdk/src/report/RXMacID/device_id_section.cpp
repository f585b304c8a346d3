#include "report/RXMacID/device_id_section.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/utils.h"
#include "platform/module.h"
#include "platform/named_objects.h"
#include "platform/profile_access.h"
#include "platform/thread.h"
#include "report/RXMacID/seq_id_generator.h"

namespace RXMacID {
namespace {

constexpr uint32_t kWaitMs = 10000;
// A claim that names no process this long was left by a claimer that died
// between its swap and storing its pid.
constexpr auto kUnnamedClaimBound = std::chrono::milliseconds(200);

uint32_t Load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

bool Swap(uint32_t* word, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// Computes in this process's own memory, without the section.
DeviceIdResult ComputeAlone() {
  DeviceIdResult result;
  CSeqIDGenerator(result.id.data()).Generate();
  result.computed = true;
  return result;
}

// Computes into the section as its claimer, then publishes.
DeviceIdResult ComputeAsClaimer(SectionLayout* section) {
  CSeqIDGenerator(section->id).Generate();
  DeviceIdResult result;
  std::memcpy(result.id.data(), section->id, 16);
  result.computed = true;
  __atomic_exchange_n(&section->state, kStateComputed, __ATOMIC_ACQ_REL);
  return result;
}

// The section's name: one per executable file.
std::string SectionName() {
  Md5 md5;
  const std::string& exe = platform::ExecutableHostPath();
  md5.Update(exe.data(), static_cast<uint32_t>(exe.size()));
  uint8_t digest[16];
  md5.Final(digest);
  return "Global\\RXGuid-" + LowerHex(digest, sizeof(digest));
}

}  // namespace

DeviceIdResult ObtainDeviceId(SectionLayout* section, uint32_t wait_ms) {
  const uint32_t me = platform::CurrentProcessId();
  // The pid goes in only when nobody took the unnamed claim over meanwhile;
  // when somebody did, this process waits for them like any other.
  if (Swap(&section->state, kStateNotComputed, kStateComputing) && Swap(&section->claimer_pid, 0, me))
    return ComputeAsClaimer(section);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(wait_ms);
  for (uint64_t spins = 0;; ++spins) {
    if (Load(&section->state) != kStateComputing) {
      DeviceIdResult result;
      std::memcpy(result.id.data(), section->id, 16);
      return result;
    }
    // A claimer that died mid-way never finishes: take its claim over.
    const uint32_t claimer = Load(&section->claimer_pid);
    if (claimer != 0 && claimer != me && !platform::ProcessExists(claimer) &&
        Swap(&section->claimer_pid, claimer, me)) {
      return ComputeAsClaimer(section);
    }
    if (claimer == 0 && std::chrono::steady_clock::now() - start >= kUnnamedClaimBound &&
        Swap(&section->claimer_pid, 0, me)) {
      return ComputeAsClaimer(section);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The claimer lives but takes too long: compute without the section.
      return ComputeAlone();
    }
    if (spins < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

DeviceIdResult ObtainDeviceId() {
  // The section is the desktop user's to write (or to make first, filled):
  // an administrator run for that user never takes an id from it.
  if (platform::ServesDesktopUser()) return ComputeAlone();
  // Held until the process ends, so the section lives while any process of
  // the executable runs.
  static platform::SharedMemory* section = new platform::SharedMemory();
  if (!section->valid() && section->Create(SectionName(), sizeof(SectionLayout)) != 0) return ComputeAlone();
  return ObtainDeviceId(static_cast<SectionLayout*>(section->data()), kWaitMs);
}

std::string DeviceIdText(const std::array<uint8_t, 16>& id) { return LowerHex(id.data(), id.size()); }

}  // namespace RXMacID
