/*
 * Turns Linux sources into machine identity facts shaped like the Windows queries' answers,
 * reading every /sys and /etc path through SysPath. Physical drives are numbered by listing
 * /sys/block entries that have a device and are not optical, then sorting them by name. Drive
 * lookups resolve the drive's device link and take the SCSI address from its last element. An
 * ancestor named ata<n> then leads to the kernel's cached IDENTIFY words. Storage descriptors are
 * built from sysfs text files into a fixed 40-byte header, with offsets patched in as the texts
 * are appended. Adapters come from getifaddrs packet entries and are then enriched from
 * /sys/class/net.
 */
#include "platform/device_identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/processor.h"
#include "platform/settings.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so callers treat a missing sysfs file the
// same as an empty one.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Trailing blanks are removed first, so an all-blank text is already empty before the leading
// scan; for example " 5\n" becomes "5".
std::string Trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t b = 0;
  while (b < text.size() && blank(static_cast<unsigned char>(text[b]))) ++b;
  return text.substr(b);
}

// Resolves sysfs symlinks to the real device path, giving nullopt instead of throwing when the
// path is missing.
std::optional<fs::path> Canonical(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Each path element must match "usb" plus digits as a whole: "usb1" counts, while "1-2" and
// "usbmisc" do not.
bool HasUsbElement(const fs::path& path) {
  static const std::regex usb("usb[0-9]*");
  for (const auto& part : path)
    if (std::regex_match(part.string(), usb)) return true;
  return false;
}

// /sys/block entries that Windows would number as PhysicalDrive<n>.
std::vector<std::string> PhysicalDrives() {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path block = SysPath("/sys/block");
  // An unreadable /sys/block leaves the error in ec and gives an empty list, so every drive number
  // is then absent.
  for (const auto& entry : fs::directory_iterator(block, ec)) {
    const fs::path device = entry.path() / "device";
    if (!fs::exists(device, ec)) continue;
    if (Trimmed(ReadAll(device / "type")) == "5") continue;  // optical drive
    names.push_back(entry.path().filename().string());
  }
  // Sorting is by plain string order, so nvme0n1 comes before sda, and sdaa comes before sdb.
  std::sort(names.begin(), names.end());
  return names;
}

// The list is re-enumerated on every call; a negative index or one past the end gives nullopt.
std::optional<std::string> DriveName(int drive) {
  const auto drives = PhysicalDrives();
  if (drive < 0 || static_cast<size_t>(drive) >= drives.size()) return std::nullopt;
  return drives[static_cast<size_t>(drive)];
}

struct ScsiAddress {
  int host = -1, channel = -1, target = -1, lun = -1;
};

// The trailing %c makes any extra character count as a fifth conversion and so be rejected. For
// example, "2:0:1:0" parses, but "2:0:1:0x" and "ata1" do not.
std::optional<ScsiAddress> ParseScsiAddress(const std::string& name) {
  ScsiAddress a;
  char tail = 0;
  if (std::sscanf(name.c_str(), "%d:%d:%d:%d%c", &a.host, &a.channel, &a.target, &a.lun, &tail) != 4)
    return std::nullopt;
  return a;
}

// Each whitespace-separated token must be exactly four hex digits and is stored low byte first, so
// "0040" gives bytes 0x40, 0x00. The words == 256 test rejects a 257th token before it could be
// written past the array, and fewer than 256 words also fail.
std::optional<IdentifyData> ParseIdentifyText(const std::string& text) {
  std::istringstream in(text);
  IdentifyData data{};
  std::string token;
  size_t words = 0;
  while (in >> token) {
    if (words == 256 || token.size() != 4 ||
        !std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    const auto word = static_cast<uint16_t>(std::stoul(token, nullptr, 16));
    data[2 * words] = static_cast<uint8_t>(word & 0xFF);
    data[2 * words + 1] = static_cast<uint8_t>(word >> 8);
    ++words;
  }
  if (words != 256) return std::nullopt;
  return data;
}

// The cached IDENTIFY data of the ATA device behind /sys/block/<disk>.
std::optional<IdentifyData> IdentifyOfDisk(const std::string& disk) {
  // The canonical device path ends in the disk's SCSI address, for example
  // .../ata2/host1/target1:0:0/1:0:0:0.
  const auto device = Canonical(SysPath("/sys/block/" + disk + "/device"));
  if (!device) return std::nullopt;
  const auto address = ParseScsiAddress(device->filename().string());
  static const std::regex ata_port("ata[0-9]+");
  fs::path port;
  // Walks up toward the root until an element named ata<n> is found; a disk outside an ATA port,
  // such as one on NVMe or USB, gives nullopt.
  for (fs::path p = *device; p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
    if (std::regex_match(p.filename().string(), ata_port)) {
      port = p;
      break;
    }
  }
  if (port.empty()) return std::nullopt;
  // Picks the dev entry ending in ".<target>", using 0 when the address did not parse; target 0
  // matches "dev2.0".
  const std::string wanted_suffix = "." + std::to_string(address ? address->target : 0);
  std::error_code ec;
  std::vector<fs::path> links;
  for (const auto& link : fs::directory_iterator(port, ec))
    if (link.path().filename().string().rfind("link", 0) == 0) links.push_back(link.path());
  // Links and dev entries are sorted so the first match does not depend on directory order.
  std::sort(links.begin(), links.end());
  for (const auto& link : links) {
    std::vector<fs::path> devs;
    for (const auto& dev : fs::directory_iterator(link, ec)) devs.push_back(dev.path());
    std::sort(devs.begin(), devs.end());
    for (const auto& dev : devs) {
      const std::string name = dev.filename().string();
      if (name.rfind("dev", 0) != 0 || name.size() < wanted_suffix.size() ||
          name.compare(name.size() - wanted_suffix.size(), wanted_suffix.size(), wanted_suffix) != 0)
        continue;
      // A dev entry whose id is missing or malformed is skipped and the search goes on.
      if (auto data = ParseIdentifyText(ReadAll(dev / "ata_device" / name / "id"))) return data;
    }
  }
  return std::nullopt;
}

std::string DiskSerial(const std::string& disk, const fs::path& device) {
  // The first non-empty serial after trimming wins: device/serial first, then the block device's
  // own serial.
  for (const fs::path& file : {device / "serial", fs::path(SysPath("/sys/block/" + disk + "/serial"))}) {
    std::string s = Trimmed(ReadAll(file));
    if (!s.empty()) return s;
  }
  // Unit serial number VPD page: byte 1 the page code, bytes 2-3 the length.
  const std::string page = ReadAll(device / "vpd_pg80");
  if (page.size() >= 4 && static_cast<uint8_t>(page[1]) == 0x80) {
    // The page length is big-endian and is clipped to the bytes actually read; a 14-byte page
    // claiming 20 gives the 10 bytes after the header.
    const size_t len = (static_cast<uint8_t>(page[2]) << 8) | static_cast<uint8_t>(page[3]);
    return Trimmed(page.substr(4, std::min(len, page.size() - 4)));
  }
  return {};
}

// Writes little-endian at byte offset at; the vector must already hold at + 4 bytes.
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void ReadAdapterConnectionFacts(NetAdapter* adapter) {
  const fs::path base = SysPath("/sys/class/net/" + adapter->name);
  std::error_code ec;
  // Both facts are cleared first so that an adapter without a device ends with neither, even when
  // the struct is reused.
  adapter->media_subtype.reset();
  adapter->pnp_instance_id.reset();
  const auto device = Canonical(base / "device");
  if (!device) return;
  const bool wireless = fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec);
  adapter->media_subtype = wireless ? 2u : 1u;
  const std::string s = device->string();
  std::string bus = "ROOT\\";
  if (HasUsbElement(*device)) bus = "USB\\";
  else if (s.find("/devices/pci") != std::string::npos) bus = "PCI\\";
  // The last element of the device path is appended, for example "PCI\0000:02:00.0".
  adapter->pnp_instance_id = bus + device->filename().string();
  // Only an adapter typed Ethernet is promoted to wireless; other types are left as they are.
  if (wireless && adapter->type == kAdapterTypeEthernet) adapter->type = kAdapterTypeWireless;
}

std::vector<NetAdapter> EnumNetAdapters() {
  std::vector<NetAdapter> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // Only AF_PACKET entries carry the hardware address and type; if getifaddrs fails, the list is
    // empty.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || !ifa->ifa_name) continue;
    if (ifa->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_hatype == ARPHRD_LOOPBACK) continue;
    NetAdapter adapter;
    adapter.name = ifa->ifa_name;
    // The address is clipped to 8 bytes, the size of sll_addr.
    adapter.address.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
    if (ll->sll_hatype == ARPHRD_ETHER) adapter.type = kAdapterTypeEthernet;
    else if (ll->sll_hatype == ARPHRD_IEEE80211 || ll->sll_hatype == ARPHRD_IEEE80211_PRISM ||
             ll->sll_hatype == ARPHRD_IEEE80211_RADIOTAP)
      adapter.type = kAdapterTypeWireless;
    ReadAdapterConnectionFacts(&adapter);
    adapters.push_back(std::move(adapter));
  }
  freeifaddrs(list);
  return adapters;
}

std::optional<IdentifyData> ReadAtaIdentify(int drive) {
  const auto name = DriveName(drive);
  if (!name) return std::nullopt;
  return IdentifyOfDisk(*name);
}

std::optional<IdentifyData> ReadScsiIdentify(int port, int target) {
  for (const auto& disk : PhysicalDrives()) {
    const auto device = Canonical(SysPath("/sys/block/" + disk + "/device"));
    if (!device) continue;
    const auto a = ParseScsiAddress(device->filename().string());
    // Only channel 0 and LUN 0 match, and the first matching disk in drive order is used, even if
    // its IDENTIFY data then cannot be read.
    if (a && a->host == port && a->target == target && a->channel == 0 && a->lun == 0)
      return IdentifyOfDisk(disk);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> ReadStorageDescriptor(int drive) {
  const auto name = DriveName(drive);
  if (!name) return std::nullopt;
  const fs::path device = SysPath("/sys/block/" + *name + "/device");
  // When the link does not resolve, the unresolved path is used for bus detection.
  const auto resolved = Canonical(device).value_or(device);

  std::string revision = Trimmed(ReadAll(device / "rev"));
  if (revision.empty()) revision = Trimmed(ReadAll(device / "firmware_rev"));
  std::string serial = DiskSerial(*name, device);
  // Swaps bytes in pairs and leaves an odd last byte alone: "ABCDE" becomes "BADCE".
  for (size_t i = 0; i + 1 < serial.size(); i += 2) std::swap(serial[i], serial[i + 1]);
  const std::string texts[4] = {Trimmed(ReadAll(device / "vendor")), Trimmed(ReadAll(device / "model")),
                                revision, serial};

  constexpr size_t kHeader = 40;
  std::vector<uint8_t> out(kHeader, 0);
  // Byte 0 gets the header size, 40; atoi makes an empty type file 0.
  PutU32(out, 0, static_cast<uint32_t>(kHeader));
  out[8] = static_cast<uint8_t>(std::atoi(ReadAll(device / "type").c_str()));
  out[10] = Trimmed(ReadAll(SysPath("/sys/block/" + *name + "/removable"))) == "1" ? 1 : 0;
  // Each non-empty text is appended NUL-terminated and its offset recorded; an empty text keeps
  // offset 0. A vendor "ATA" gets offset 40 at byte 12, and the next text starts at 44.
  for (int i = 0; i < 4; ++i) {
    if (texts[i].empty()) continue;
    PutU32(out, 12 + 4 * static_cast<size_t>(i), static_cast<uint32_t>(out.size()));
    out.insert(out.end(), texts[i].begin(), texts[i].end());
    out.push_back(0);
  }
  const std::string path = resolved.string();
  // The bus is decided in order USB, then NVMe, then SATA, with SCSI when none matches.
  uint32_t bus = 1;                                                   // SCSI
  if (HasUsbElement(resolved)) bus = 7;                               // USB
  else if (path.find("/nvme") != std::string::npos) bus = 17;         // NVMe
  else if (std::regex_search(path, std::regex("/ata[0-9]+/"))) bus = 11;  // SATA
  PutU32(out, 28, bus);
  // The total size goes in last, once every text has been appended.
  PutU32(out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

std::array<uint8_t, 48> ReadCpuBrand() {
  std::array<uint8_t, 48> brand{};
  // Leaf 0x80000000 reports the highest extended leaf; below 0x80000004 the brand stays all zero.
  if (Cpuid(0x80000000u).eax < 0x80000004u) return brand;
  for (uint32_t leaf = 0; leaf < 3; ++leaf) {
    const CpuidResult r = Cpuid(0x80000002u + leaf);
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    // Each leaf fills 16 bytes from eax, ebx, ecx and edx in that order.
    std::memcpy(brand.data() + 16 * leaf, regs, 16);
  }
  return brand;
}

std::string ReadMachineId() { return Trimmed(ReadAll(SysPath("/etc/machine-id"))); }

}  // namespace platform
