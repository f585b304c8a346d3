/*
 * Writes the files a probe reads under a root folder that stands for /, creating parent folders as
 * needed, and points PELORIS_SYSROOT at that folder between Enter and Leave.
 */
#include "support/machine_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/prefix_fixture.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::string Hex(uint32_t value, int digits) {
  char text[16];
  // Gives fixed-width lower-case hex in sysfs style: Hex(0x10de, 4) gives "0x10de\n" and
  // Hex(0x030000, 6) gives "0x030000\n".
  std::snprintf(text, sizeof(text), "0x%0*x\n", digits, value);
  return text;
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFileText(path, text);
}

}  // namespace

FixtureMachine::FixtureMachine(std::string root) : root_(std::move(root)) {
  fs::create_directories(root_);
}

FixtureMachine::~FixtureMachine() { Leave(); }

void FixtureMachine::SetCpu(const FixtureCpu& cpu) {
  std::string block;
  if (!cpu.vendor_id.empty()) block += "vendor_id\t: " + cpu.vendor_id + "\n";
  block += "cpu family\t: 6\n";
  if (!cpu.model_name.empty()) block += "model name\t: " + cpu.model_name + "\n";
  if (cpu.cpuid_level >= 0) block += "cpuid level\t: " + std::to_string(cpu.cpuid_level) + "\n";
  block += "flags\t\t: " + cpu.flags + "\n";
  // The same block is written as processor 0 and processor 1, each followed by a blank line.
  Write(root_ + "/proc/cpuinfo", "processor\t: 0\n" + block + "\nprocessor\t: 1\n" + block + "\n");
}

void FixtureMachine::SetBoardVendor(const std::string& vendor) {
  Write(root_ + "/sys/class/dmi/id/board_vendor", vendor + "\n");
}

void FixtureMachine::SetKernelRelease(const std::string& release) {
  Write(root_ + "/proc/sys/kernel/osrelease", release + "\n");
}

void FixtureMachine::AddGpu(const FixtureGpu& gpu) {
  const std::string dev = root_ + "/sys/devices/pci0000:00/" + gpu.address;
  Write(dev + "/class", Hex(gpu.pci_class, 6));
  Write(dev + "/vendor", Hex(gpu.vendor, 4));
  Write(dev + "/device", Hex(gpu.device, 4));
  Write(dev + "/subsystem_vendor", Hex(gpu.subsystem_vendor, 4));
  Write(dev + "/subsystem_device", Hex(gpu.subsystem_device, 4));
  Write(dev + "/revision", Hex(gpu.revision, 2));
  fs::create_directories(root_ + "/sys/bus/pci/devices");
  // The link lives in sys/bus/pci/devices, so three steps up reach sys, and from there it targets
  // the device folder. A second GPU with the same address makes this throw, because the link
  // already exists.
  fs::create_directory_symlink("../../../devices/pci0000:00/" + gpu.address,
                               root_ + "/sys/bus/pci/devices/" + gpu.address);
  if (!gpu.driver.empty()) {
    fs::create_directories(root_ + "/sys/bus/pci/drivers/" + gpu.driver);
    // Relative to the device folder, three steps up also reach sys, and from there the link points
    // to the driver's folder.
    fs::create_directory_symlink("../../../bus/pci/drivers/" + gpu.driver, dev + "/driver");
    if (!gpu.module_version.empty())
      Write(root_ + "/sys/module/" + gpu.driver + "/version", gpu.module_version + "\n");
  }
}

void FixtureMachine::SetPciIds(const std::string& text) {
  Write(root_ + "/usr/share/misc/pci.ids", text);
}

void FixtureMachine::Enter() const { setenv("PELORIS_SYSROOT", root_.c_str(), 1); }

// It is static and unconditional: it clears the variable whichever machine set it, and the
// destructor calls it even when Enter never ran.
void FixtureMachine::Leave() { unsetenv("PELORIS_SYSROOT"); }

}  // namespace testing_support
