// The once-only computation of the analytics device id across processes.
//
// Every process started from the same executable file maps one 32-byte
// named shared section (named after the executable's path):
//
//   bytes 0-3    state, unsigned 32-bit: 0 not computed, 255 being computed,
//                1 computed
//   bytes 4-7    process id of the process that claimed the computation
//   bytes 8-15   reserved, zero
//   bytes 16-31  the device id
//
// The first process to swap the state from 0 to 255 computes the id into the
// section (RXMacID::CSeqIDGenerator::Generate) and then sets the state to 1;
// the others wait while it is 255 and copy the id.  A waiter that finds the
// claiming process gone takes the claim over at once, as it does a claim
// that still names no process after a short bound (its claimer died before
// storing its pid); a waiter whose claimer lives but takes too long computes
// the id itself, without touching the section.  The section vanishes with
// the last process that holds it.
//
// The desktop user can write the section, or make it first and fill it: an
// administrator run for that user never uses it and computes the id in its
// own memory (its generator's cache then lies in the machine parts).
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace RXMacID {

struct SectionLayout {
  uint32_t state;
  uint32_t claimer_pid;
  uint8_t reserved[8];
  alignas(16) uint8_t id[16];
};
static_assert(sizeof(SectionLayout) == 32, "the shared section is 32 bytes");

constexpr uint32_t kStateNotComputed = 0;
constexpr uint32_t kStateComputing = 255;
constexpr uint32_t kStateComputed = 1;

struct DeviceIdResult {
  std::array<uint8_t, 16> id{};
  // True when this process ran the computation.
  bool computed = false;
};

// Runs the protocol above on `section` (zero-filled when new) and returns the
// id.  Blocks while another live process computes, at most `wait_ms`.
DeviceIdResult ObtainDeviceId(SectionLayout* section, uint32_t wait_ms);

// The protocol on this executable's own named section.  When the section
// cannot be opened, and in an administrator run for a desktop user, the id
// is computed without it.
DeviceIdResult ObtainDeviceId();

// 32 lower-case hexadecimal digits, two per byte in order.
std::string DeviceIdText(const std::array<uint8_t, 16>& id);

}  // namespace RXMacID
