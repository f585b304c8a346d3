// Machine identity facts for the analytics device id: network adapter
// addresses, disk identify data and storage descriptors, the processor's
// brand string and the machine id, as the Windows queries report them.
//
// Sources:
//   - adapters: getifaddrs (packet family: the hardware address and type),
//     then /sys/class/net/<name> for what Windows keeps under the adapter's
//     Connection key: an adapter with a device has MediaSubType 2 when it is
//     wireless ("wireless" or "phy80211" present) and 1 otherwise, and a
//     PnpInstanceID that begins with its bus: "USB\" when its resolved device
//     path holds a usb element, "PCI\" when it lies below a PCI root, else
//     "ROOT\".  An adapter without a device (bridge, tunnel, veth) has
//     neither value.  Loopback adapters are not listed, as GetAdaptersInfo
//     lists none.
//   - disks: "PhysicalDrive<n>" is the n-th entry, in name order, of
//     /sys/block whose "device" exists and is not an optical drive (SCSI
//     type 5).  The IDENTIFY data of an ATA disk is the kernel's cached copy
//     in ata_device/devX.Y/id (256 words in hex) below the disk's ATA port;
//     a disk on SCSI host p at target t answers the SCSI miniport identify
//     of "Scsi<p>:" target t the same way.  The storage descriptor is built
//     from device/vendor, device/model, device/rev (or firmware_rev) and the
//     serial (device/serial, the block device's serial, or the unit serial
//     VPD page device/vpd_pg80).
//   - brand: cpuid leaves 0x80000002-0x80000004 (platform/processor.h: from
//     the root's /proc/cpuinfo under a sysroot).
//   - machine id: /etc/machine-id.
// The /sys and /etc files are read below PELORIS_SYSROOT (platform::SysPath),
// so tests can feed fixture trees.  Nothing here logs or throws.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kAdapterTypeOther = 1;
constexpr uint32_t kAdapterTypeEthernet = 6;
constexpr uint32_t kAdapterTypeWireless = 23;

struct NetAdapter {
  std::string name;
  std::vector<uint8_t> address;  // the hardware address, usually 6 bytes
  uint32_t type = kAdapterTypeOther;
  std::optional<uint32_t> media_subtype;
  std::optional<std::string> pnp_instance_id;
};

// Adapters in the system's order (interface index).
std::vector<NetAdapter> EnumNetAdapters();
// The Connection-key facts of adapter `name` from /sys/class/net (see above).
void ReadAdapterConnectionFacts(NetAdapter* adapter);

using IdentifyData = std::array<uint8_t, 512>;  // 256 little-endian words

// IDENTIFY DEVICE data of physical drive `drive`; nothing when the drive
// does not exist or is not an ATA disk.
std::optional<IdentifyData> ReadAtaIdentify(int drive);
// The SCSI miniport identify of port `port`, target `target`.
std::optional<IdentifyData> ReadScsiIdentify(int port, int target);
// The storage device descriptor (STORAGE_DEVICE_DESCRIPTOR layout: version,
// size, type bytes, then the vendor, product, revision and serial offsets
// at bytes 12, 16, 20 and 24, the bus type at 28, texts after byte 40) of
// physical drive `drive`; nothing when the drive does not exist.  The
// serial is stored as the ATA path reports it, adjacent bytes exchanged.
std::optional<std::vector<uint8_t>> ReadStorageDescriptor(int drive);

// The processor's 48-byte brand string as cpuid lays it out.
std::array<uint8_t, 48> ReadCpuBrand();

// /etc/machine-id without surrounding white space; empty when unreadable.
std::string ReadMachineId();

}  // namespace platform
