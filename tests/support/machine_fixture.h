// Fixture machines for the probes: a folder that stands for the root of a
// machine's /proc and /sys (set as PELORIS_SYSROOT), filled with the files
// the platform reads: the processor's /proc/cpuinfo, the base board's DMI
// table and PCI display adapters with their drivers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct FixtureCpu {
  std::string vendor_id;   // "GenuineIntel"; empty: no vendor line
  int cpuid_level = 22;    // -1: no "cpuid level" line
  std::string model_name;  // empty: no model line
  std::string flags;       // "fpu vmx hypervisor"
};

struct FixtureGpu {
  std::string address;  // "0000:01:00.0"
  uint32_t pci_class = 0x030000;
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t subsystem_vendor = 0;
  uint16_t subsystem_device = 0;
  uint8_t revision = 0;
  std::string driver;          // empty: no driver bound
  std::string module_version;  // empty: no /sys/module/<driver>/version
};

class FixtureMachine {
 public:
  // Creates the folder `root` (a fresh path).
  explicit FixtureMachine(std::string root);
  const std::string& root() const { return root_; }

  // /proc/cpuinfo with two identical processor blocks.
  void SetCpu(const FixtureCpu& cpu);
  // /sys/class/dmi/id/board_vendor (with a line feed).
  void SetBoardVendor(const std::string& vendor);
  // /proc/sys/kernel/osrelease.
  void SetKernelRelease(const std::string& release);
  // A PCI device below /sys/devices/pci0000:00 with its /sys/bus/pci/devices
  // link, its driver link and the driver's module version.
  void AddGpu(const FixtureGpu& gpu);
  // /usr/share/misc/pci.ids.
  void SetPciIds(const std::string& text);

  // PELORIS_SYSROOT = root() until Leave or destruction.
  void Enter() const;
  static void Leave();
  ~FixtureMachine();

 private:
  std::string root_;
};

}  // namespace testing_support
