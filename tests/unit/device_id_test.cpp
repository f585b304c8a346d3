/*
 * Unit tests for the device-id code, covering four areas: reading disk texts from ATA IDENTIFY
 * words and storage descriptors, ranking and choosing a network adapter, judging a cached id
 * record, and generating the id on fixture /sys trees inside a test prefix. A shared section lets
 * one process compute the id while others copy it or take it over, and that is tested too. Helpers
 * build the raw inputs: IDENTIFY buffers, descriptors, adapters and sysfs disks. The identity
 * sources are swapped through Sources() to fake functions that read the globals g_adapters,
 * g_machine_id and g_brand, so tests set those before generating. SourcesOverride and
 * GeneratorTest put the saved or default sources back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/utils.h"
#include "platform/prefix.h"
#include "report/RXMacID/device_id_section.h"
#include "report/RXMacID/disk_serial.h"
#include "report/RXMacID/mac_address.h"
#include "report/RXMacID/seq_id_generator.h"
#include "support/prefix_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace RXMacID;

// ---- identify words and storage descriptors -------------------------------

// 512 bytes of IDENTIFY data with ATA strings (two characters per word,
// first character in the high byte) at the usual words.
std::vector<uint8_t> IdentifyData(const std::string& serial, const std::string& revision,
                                  const std::string& model) {
  // IDENTIFY data is 256 16-bit words, and every byte not written below stays zero.
  std::vector<uint8_t> data(512, 0);
  // Writes text into words first..last inclusive, padded with blanks to two bytes per word; text
  // is a copy, so resizing leaves the caller's string alone. For example, put(10, 19, "AB") stores
  // "AB" and 18 blanks.
  const auto put = [&](int first, int last, std::string text) {
    text.resize(2 * (last - first + 1), ' ');
    for (int w = first; w <= last; ++w) {
      // The first character goes to the odd byte, the high byte of a little-endian word. "WD" at
      // word 10 gives data[21] = 'W' and data[20] = 'D'.
      data[2 * w + 1] = static_cast<uint8_t>(text[2 * (w - first)]);
      data[2 * w] = static_cast<uint8_t>(text[2 * (w - first) + 1]);
    }
  };
  // Serial in 20 characters, revision in 8 and model in 40.
  put(10, 19, serial);
  put(23, 26, revision);
  put(27, 46, model);
  return data;
}

TEST(IdentifyWords, TextsKeepBytesAndLoseTrailingBlanks) {
  const auto data = IdentifyData("  WD-WCC4N1234567", "82.00A82", "WDC WD10EZEX-08WN4A0");
  const DiskTexts t = TextsFromIdentify(data.data());
  EXPECT_EQ(t.serial, "  WD-WCC4N1234567");  // leading blanks stay
  EXPECT_EQ(t.revision, "82.00A82");
  EXPECT_EQ(t.model, "WDC WD10EZEX-08WN4A0");

  // The serial "AB" fills word 10; rewriting that word leaves 'A' in the high byte and a NUL in
  // the low one, and word 11 holds only blanks.
  auto with_nul = IdentifyData("AB", "", "M");
  with_nul[2 * 10 + 1] = 'A';
  with_nul[2 * 10] = '\0';  // a NUL inside a text is kept
  EXPECT_EQ(IdentifyText(with_nul.data(), 10, 11), std::string("A\0", 2));
  // The empty revision was padded to eight blanks, which trim to nothing.
  EXPECT_EQ(IdentifyText(with_nul.data(), 23, 26), "");  // all blanks
}

// A descriptor with the given texts (nullptr: offset 0).
std::vector<uint8_t> Descriptor(const char* vendor, const char* product, const char* revision,
                                const char* serial) {
  // A 40-byte header whose bytes 12, 16, 20 and 24 hold little-endian 32-bit offsets of the
  // vendor, product, revision and serial texts. Each text follows as a NUL-terminated string; an
  // absent text leaves its offset at 0.
  std::vector<uint8_t> d(40, 0);
  const char* texts[4] = {vendor, product, revision, serial};
  for (int i = 0; i < 4; ++i) {
    if (!texts[i]) continue;
    // Each text starts where the buffer currently ends, so the first one given lands at 40.
    const uint32_t at = static_cast<uint32_t>(d.size());
    for (int k = 0; k < 4; ++k) d[12 + 4 * i + k] = static_cast<uint8_t>(at >> (8 * k));
    d.insert(d.end(), texts[i], texts[i] + std::strlen(texts[i]));
    d.push_back(0);
  }
  return d;
}

TEST(StorageDescriptor, TextDecodingTable) {
  const struct {
    const char* raw;
    std::string text;
  } cases[] = {
      {"", ""},
      {"Samsung SSD 860", "Samsung SSD 860"},  // not all hex: the printable text
      {"41424344", "ABCD"},                    // hex pairs
      {"4 41", "@A"},                          // a blank reads as the digit 0
      {"41424", "AB"},                         // an odd last character is dropped
      {"4142 43", "4142 43"},                  // " 4" is 0x04, not printable: plain text
      {"41420043", "AB"},                      // a 0 byte ends the text
      {"4101", "4101"},                        // 0x01 is not printable: plain text
      {"AB\x01" "CD", ""},                     // a non-printable character
      {"deadbeef", "deadbeef"},                // 0xDE is not printable
  };
  // Only the product is given, so it sits at offset 40, which is where DescriptorText is pointed;
  // a failing case prints its raw text.
  for (const auto& c : cases)
    EXPECT_EQ(DescriptorText(Descriptor(nullptr, c.raw, nullptr, nullptr), 40), c.text) << c.raw;
  // Pointing at offset 0, or far past the end of the buffer, yields an empty text.
  EXPECT_EQ(DescriptorText(Descriptor(nullptr, "x", nullptr, nullptr), 0), "");
  EXPECT_EQ(DescriptorText(Descriptor(nullptr, "x", nullptr, nullptr), 9999), "");
}

// The serial is decoded like the other texts, then each pair of characters is exchanged and the
// result trimmed. "BADC" becomes "ABCD"; "3132333435" decodes to "12345", whose pairs give "2143"
// with the odd '5' dropped.
TEST(StorageDescriptor, SerialPairsExchangedThenTrimmed) {
  const struct {
    const char* raw;
    std::string serial;
  } cases[] = {
      {"BADC", "ABCD"},
      {"BADCE", "ABCD"},         // odd length: the last character is lost
      {" X Y Z ", "X Y Z"},      // "X Y Z " after the exchange, then trimmed
      {"3132333435", "2143"},    // hex "12345", exchanged, odd
      {"    ", ""},              // white space reads as hex zeros: empty
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextsFromDescriptor(Descriptor(nullptr, nullptr, nullptr, c.raw)).serial, c.serial)
        << c.raw;
  // Model and revision are trimmed at both ends, and the vendor text is not checked.
  const DiskTexts t = TextsFromDescriptor(Descriptor("ATA", "  Model X  ", "1.0 ", nullptr));
  EXPECT_EQ(t.model, "Model X");
  EXPECT_EQ(t.revision, "1.0");
  EXPECT_EQ(t.serial, "");  // offset 0
}

// ---- adapters -----------------------------------------------------------------

platform::NetAdapter Adapter(std::vector<uint8_t> address, uint32_t type,
                             std::optional<uint32_t> media, std::optional<std::string> pnp) {
  // Every fake adapter has the same name, so the tests tell adapters apart only by address.
  platform::NetAdapter a;
  a.name = "net";
  a.address = std::move(address);
  a.type = type;
  a.media_subtype = media;
  a.pnp_instance_id = std::move(pnp);
  return a;
}

// Lower ranks are better. In this table, rank 0 needs media subtype 1 with a PnP id starting
// "PCI", while subtype 2 with "PCI" gives 1. Subtype 1 with any other id gives 2, and a missing
// value or any other subtype gives 3.
TEST(Adapters, RankTable) {
  const struct {
    std::optional<uint32_t> media;
    std::optional<std::string> pnp;
    int rank;
  } cases[] = {
      {1u, std::string("PCI\\VEN_8086"), 0},
      {1u, std::string("pci\\VEN_8086"), 2},  // compared case-sensitively
      {1u, std::string("USB\\VID_0BDA"), 2},
      {2u, std::string("PCI\\VEN_168C"), 1},
      {3u, std::string("PCI\\VEN_8086"), 3},
      {std::nullopt, std::string("PCI\\X"), 3},  // unreadable value
      {1u, std::nullopt, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(RankAdapter(c.media, c.pnp), c.rank);
}

TEST(Adapters, ChoiceFollowsListOrderTypeAndRank) {
  // zero is the result expected when no adapter is chosen.
  const std::vector<uint8_t> zero(6, 0), a{1, 2, 3, 4, 5, 6}, b{0xa, 0xb, 0xc, 0xd, 0xe, 0xf},
      c{9, 9, 9, 9, 9, 9};
  const auto ether = platform::kAdapterTypeEthernet;
  const auto wifi = platform::kAdapterTypeWireless;
  const auto other = platform::kAdapterTypeOther;
  const struct {
    const char* what;
    std::vector<platform::NetAdapter> list;
    std::vector<uint8_t> chosen;
  } cases[] = {
      {"empty list", {}, zero},
      {"zero address skipped", {Adapter(zero, ether, 1u, "PCI"), Adapter(a, other, std::nullopt, std::nullopt)}, a},
      {"first kept at equal rank", {Adapter(a, ether, 2u, "USB"), Adapter(b, ether, 2u, "USB")}, a},
      {"lower rank replaces", {Adapter(a, ether, std::nullopt, std::nullopt), Adapter(b, wifi, 2u, "PCI")}, b},
      {"best wins", {Adapter(a, ether, 2u, "USB"), Adapter(b, wifi, 2u, "X"), Adapter(c, ether, 1u, "PCI")}, c},
      {"other types never replace", {Adapter(a, ether, std::nullopt, std::nullopt), Adapter(b, other, 1u, "PCI")}, a},
  };
  // Zero addresses are skipped, and an earlier adapter is kept unless a later one ranks strictly
  // lower. An adapter of the other type, even one of rank 0, does not replace an earlier choice.
  for (const auto& k : cases) {
    const MacAddress mac = ChooseAdapter(k.list);
    EXPECT_EQ(std::vector<uint8_t>(mac.begin(), mac.end()), k.chosen) << k.what;
  }
  // More adapters than the fixed list buffer holds: none is used.
  std::vector<platform::NetAdapter> many(18, Adapter(a, ether, 1u, "PCI"));
  EXPECT_EQ(ChooseAdapter(many), MacAddress{});
  many.pop_back();
  EXPECT_EQ(ChooseAdapter(many), (MacAddress{1, 2, 3, 4, 5, 6}));
}

// Swaps the identity sources for one test.
class SourcesOverride {
 public:
  // Copies the whole source table at construction and writes it back on destruction, so fakes set
  // by a test are gone even when an assertion ends it early.
  SourcesOverride() : saved_(Sources()) {}
  ~SourcesOverride() { Sources() = saved_; }

 private:
  IdentitySources saved_;
};

// Read by the fake sources below, so tests change what the generator sees by assigning these.
std::vector<platform::NetAdapter> g_adapters;
std::string g_machine_id;
std::array<uint8_t, 48> g_brand{};

std::vector<platform::NetAdapter> FakeAdapters() { return g_adapters; }
std::string FakeMachineId() { return g_machine_id; }
std::array<uint8_t, 48> FakeBrand() { return g_brand; }

// Brand bytes are NUL-padded to 48 so that a shorter text leaves no bytes from an earlier brand.
void SetBrand(const std::string& text) {
  g_brand.fill(0);
  std::copy(text.begin(), text.end(), g_brand.begin());
}

// The only adapter has a zero address, so the address comes from the machine id. With the machine
// id empty it comes from a fixed value, and GetMacAddress reports success both times.
TEST(Adapters, NoAddressFallsBackToTheMachineIdThenTheFixedAddress) {
  SourcesOverride keep;
  Sources().adapters = FakeAdapters;
  Sources().machine_id = FakeMachineId;
  g_adapters = {Adapter(std::vector<uint8_t>(6, 0), platform::kAdapterTypeEthernet, 1u, "PCI")};

  g_machine_id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  MacAddress mac{};
  EXPECT_TRUE(GetMacAddress(mac));
  // The six address bytes equal the first six bytes of the MD5 digest, which are 12 hex
  // characters.
  EXPECT_EQ(CSeqIDGenerator::BytesToHex(mac), CSeqIDGenerator::Md5Hex(g_machine_id).substr(0, 12));

  g_machine_id.clear();
  EXPECT_TRUE(GetMacAddress(mac));
  EXPECT_EQ(CSeqIDGenerator::BytesToHex(mac), "1a2b3c4d5e6f");
}

// ---- the cache decision ---------------------------------------------------------

TEST(CacheJudgement, Table) {
  const std::string id = "00112233445566778899aabbccddeeff";
  // Digests of the current address, disk and brand. A case drops the disk or brand digest when
  // that source is absent.
  const Digests now{"mac-now", "disk-now", "brand-now"};
  // A record holds the id, the address, disk and brand digests, and the writer flag (config5). The
  // table shows that a record is accepted when its id is valid, the brand matches and at most one
  // of address or disk changed, with letter case ignored.
  const struct {
    const char* what;
    CacheRecord record;
    bool has_disk, has_brand;
    bool accept, include_brand, id_taken;
  } cases[] = {
      {"all match", {id, "mac-now", "disk-now", "brand-now", 1}, true, true, true, false, true},
      {"case ignored", {id, "MAC-NOW", "disk-x", "BRAND-NOW", 1}, true, true, true, false, true},
      {"replaced disk", {id, "mac-now", "disk-old", "brand-now", 1}, true, true, true, false, true},
      {"new adapter", {id, "mac-old", "disk-now", "brand-now", 1}, true, true, true, false, true},
      {"both changed", {id, "mac-old", "disk-old", "brand-now", 1}, true, true, false, false, false},
      {"brand changed", {id, "mac-now", "disk-now", "brand-old", 1}, true, true, false, false, false},
      {"a disk appeared", {id, "mac-now", "", "brand-now", 1}, true, true, false, false, true},
      {"earlier writer, no disk now", {id, "mac-now", "", "brand-now", 0}, false, true, false, true, true},
      {"earlier writer, all present", {id, "mac-now", "", "brand-now", 0}, true, true, false, false, true},
      {"earlier writer, full record", {id, "mac-now", "disk-now", "brand-now", 0}, true, true, true, false, true},
      {"short id", {id.substr(1), "mac-now", "disk-now", "brand-now", 1}, true, true, false, false, false},
      {"damaged id", {std::string(32, 'z'), "mac-now", "disk-now", "brand-now", 1}, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    Digests d = now;
    if (!c.has_disk) d.disk.clear();
    if (!c.has_brand) d.brand.clear();
    // The last argument is the include_brand value coming in; a false value shows whether the
    // judgement itself sets it.
    const CacheVerdict v = JudgeCache(c.record, d, true, c.has_disk, c.has_brand, false);
    EXPECT_EQ(v.accept, c.accept) << c.what;
    EXPECT_EQ(v.include_brand, c.include_brand) << c.what;
    EXPECT_EQ(v.id_taken, c.id_taken) << c.what;
    // The id is compared only when it is taken, as lowercase hex of its 16 bytes.
    if (v.id_taken) {
      EXPECT_EQ(LowerHex(v.id.data(), 16), id) << c.what;
    }
  }
  // An unusable id leaves the flag as it was.
  EXPECT_TRUE(JudgeCache({"", "", "", "", 0}, now, true, true, true, true).include_brand);
}

// ---- the generator on fixture machines -----------------------------------------

// A /sys tree of fixture disks below the test's scratch folder, used through
// PELORIS_SYSROOT.
class SysFixture {
 public:
  // Points PELORIS_SYSROOT at the fixture tree. The destructor only unsets it, so the caller
  // removes the files.
  explicit SysFixture(std::string root) : root_(std::move(root)) {
    fs::create_directories(root_ + "/sys/block");
    setenv("PELORIS_SYSROOT", root_.c_str(), 1);
  }
  ~SysFixture() { unsetenv("PELORIS_SYSROOT"); }

  // An ATA disk on SCSI host `host`, target `target` (PATA master/slave
  // share one port).
  void AtaDisk(const std::string& name, int host, int target, const std::vector<uint8_t>& identify) {
    // Host h becomes port folder ata<h+1>, and the SCSI address is h:0:target:0.
    const std::string port = "devices/pci0000:00/0000:00:1f.2/ata" + std::to_string(host + 1);
    const std::string scsi = std::to_string(host) + ":0:" + std::to_string(target) + ":0";
    const std::string device = port + "/host" + std::to_string(host) + "/target" +
                               std::to_string(host) + ":0:" + std::to_string(target) + "/" + scsi;
    fs::create_directories(root_ + "/sys/" + device);
    // A type of 0 marks a direct-access disk in SCSI terms.
    testing_support::WriteFileText(root_ + "/sys/" + device + "/type", "0\n");
    const std::string dev = "dev" + std::to_string(host + 1) + "." + std::to_string(target);
    // The IDENTIFY words go in the port's link1/dev<h+1>.<target>/ata_device folder.
    const std::string id_dir = root_ + "/sys/" + port + "/link1/" + dev + "/ata_device/" + dev;
    fs::create_directories(id_dir);
    std::string text;
    char word[8];
    // Writes the 256 words as four lowercase hex digits each, with eight to a line and blanks
    // between. The low byte is data[2w] and the high byte data[2w+1], matching IdentifyData; "WD"
    // at word 10 prints as "5744".
    for (int w = 0; w < 256; ++w) {
      std::snprintf(word, sizeof(word), "%04x%c", identify[2 * w] | (identify[2 * w + 1] << 8),
                    (w + 1) % 8 ? ' ' : '\n');
      text += word;
    }
    testing_support::WriteFileText(id_dir + "/id", text);
    // Links sys/block/<name>/device to the device folder.
    Block(name, "../../" + device);
  }

  // A disk that answers only the storage query (virtio, NVMe).
  void PlainDisk(const std::string& name, const std::string& model, const std::string& serial) {
    // An empty model or serial leaves its file out, which is how a drive with no serial is
    // modelled.
    const std::string device = "devices/pci0000:00/0000:00:05.0/virtio3/" + name;
    fs::create_directories(root_ + "/sys/" + device);
    if (!model.empty()) testing_support::WriteFileText(root_ + "/sys/" + device + "/model", model + "\n");
    if (!serial.empty()) testing_support::WriteFileText(root_ + "/sys/" + device + "/serial", serial + "\n");
    Block(name, "../../" + device);
  }

  // Only the block entry is removed; the device folders stay, and a new disk added under the same
  // port writes its own id file over the old one.
  void Remove(const std::string& name) { fs::remove_all(root_ + "/sys/block/" + name); }

 private:
  void Block(const std::string& name, const std::string& device_target) {
    fs::create_directories(root_ + "/sys/block/" + name);
    // The relative target "../../devices/..." is resolved from sys/block/<name>.
    fs::create_directory_symlink(device_target, root_ + "/sys/block/" + name + "/device");
  }
  std::string root_;
};

TEST(DiskReaders, FixtureDisksAnswerAsTheReadersExpect) {
  // The process id keeps concurrent runs apart, and the folder is removed before and after the
  // test.
  const std::string root = fs::temp_directory_path().string() + "/devid-sys-" + std::to_string(getpid());
  fs::remove_all(root);
  {
    SysFixture sys(root);
    DiskTexts t;
    // With no disks every reader returns false.
    EXPECT_FALSE(GetDiskSerial(t));
    EXPECT_FALSE(GetScsiDiskSerial(t));
    EXPECT_FALSE(GetStorageDiskSerial(t));

    // Storage query: a drive whose serial is empty (offset 0) is passed over.
    sys.PlainDisk("vda", "virtual disk", "");
    // vda has no serial file, so vdb answers.
    sys.PlainDisk("vdb", "virtual disk", "SN0123");
    ASSERT_TRUE(GetStorageDiskSerial(t));
    EXPECT_EQ(t.serial, "SN0123");
    EXPECT_EQ(t.model, "virtual disk");

    // Two ATA disks on one SCSI port: the port's target 1 answer wins.
    sys.AtaDisk("sda", 0, 0, IdentifyData("MASTER01", "1.0", "Master Disk"));
    // Both disks sit on host 0, targets 0 and 1.
    sys.AtaDisk("sdb", 0, 1, IdentifyData("SLAVE002", "2.0", "Slave Disk"));
    ASSERT_TRUE(GetScsiDiskSerial(t));
    EXPECT_EQ(t.serial, "SLAVE002");
    // PhysicalDrive0 is the first disk in name order.
    ASSERT_TRUE(GetDiskSerial(t));
    EXPECT_EQ(t.serial, "MASTER01");
    EXPECT_EQ(t.revision, "1.0");
    EXPECT_EQ(t.model, "Master Disk");
  }
  fs::remove_all(root);
}

class GeneratorTest : public testing_support::PrefixTest {
 protected:
  void SetUp() override {
    PrefixTest::SetUp();
    // The sysfs tree is built inside the prefix's scratch folder before the fakes are installed,
    // and the fake address is 02:fc:00:00:00:01.
    sys_ = std::make_unique<SysFixture>(scratch() + "/sysroot");
    Sources().adapters = FakeAdapters;
    Sources().machine_id = FakeMachineId;
    Sources().cpu_brand = FakeBrand;
    g_adapters = {Adapter({0x02, 0xfc, 0, 0, 0, 1}, platform::kAdapterTypeEthernet, 1u, "PCI\\VEN")};
    g_machine_id = "machine";
    SetBrand("Fixture CPU @ 3.00GHz");
  }
  void TearDown() override {
    // The fixture is released first so PELORIS_SYSROOT is unset, and the sources go back to a
    // default-built table.
    sys_.reset();
    Sources() = IdentitySources();
    PrefixTest::TearDown();
  }

  // Runs the generator over a fresh 16-byte buffer and returns it as lowercase hex.
  std::string Generate() {
    DeviceId id{};
    EXPECT_TRUE(CSeqIDGenerator(id.data()).Generate());
    return LowerHex(id.data(), id.size());
  }
  // The cache path from the generator, converted to a host path.
  std::string CachePath() { return *platform::ToHostPath(CSeqIDGenerator::CacheFilePath()); }
  std::string Cache() { return testing_support::ReadFileText(CachePath()); }
  static std::string Md5(const std::string& text) { return CSeqIDGenerator::Md5Hex(text); }

  std::unique_ptr<SysFixture> sys_;
};

TEST_F(GeneratorTest, IdIsTheMd5OfAddressAndDiskAndTheCacheKeepsIt) {
  sys_->AtaDisk("sda", 0, 0, IdentifyData("SERIAL-1", "FW1", "Disk One"));
  // The material is the address hex, then serial, model and revision.
  const std::string material = std::string("02fc00000001") + "SERIAL-1" + "Disk One" + "FW1";
  const std::string id = Generate();
  EXPECT_EQ(id, Md5(material));
  // A CRLF record holding the id (config1), the MD5 of the address hex (config2), the MD5 of
  // serial, model and revision (config3), the MD5 of the brand (config4) and the writer flag
  // config5=1.
  EXPECT_EQ(Cache(), "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + Md5("02fc00000001") +
                         "\r\nconfig3=" + Md5("SERIAL-1Disk OneFW1") + "\r\nconfig4=" +
                         Md5("Fixture CPU @ 3.00GHz") + "\r\nconfig5=1\r\n");

  // The disk is replaced: the cached id stays and the file is not rewritten.
  const auto written = fs::last_write_time(CachePath());
  sys_->Remove("sda");
  sys_->AtaDisk("sda", 0, 0, IdentifyData("SERIAL-2", "FW1", "Disk Two"));
  EXPECT_EQ(Generate(), id);
  EXPECT_EQ(fs::last_write_time(CachePath()), written);

  // Adapter and disk both changed: a new id, and the file follows it.
  g_adapters[0].address = {0x02, 0xfc, 0, 0, 0, 2};
  const std::string next = Generate();
  EXPECT_EQ(next, Md5(std::string("02fc00000002") + "SERIAL-2" + "Disk Two" + "FW1"));
  EXPECT_NE(Cache().find("config1=" + next + "\r\n"), std::string::npos);

  // A changed processor brand: config4 differs, a new id again.
  SetBrand("Other CPU");
  // The brand changed, so the record is rejected and rewritten. The recomputed id equals next
  // because the brand is not part of the material here.
  const std::string after_brand = Generate();
  EXPECT_EQ(after_brand, next);  // the brand is not in the material...
  EXPECT_NE(Cache().find("config4=" + Md5("Other CPU") + "\r\n"), std::string::npos);  // ...but recorded
}

TEST_F(GeneratorTest, DamagedOrLongerCacheIsRebuilt) {
  // With no disk the material is the address alone, and config3 is empty.
  const std::string id = Generate();  // no disk: the address alone
  EXPECT_EQ(id, Md5("02fc00000001"));
  const std::string good = Cache();
  EXPECT_NE(good.find("config3=\r\n"), std::string::npos);

  // Binary garbage, an id that is not hex, a record cut inside its id, and an intact record
  // followed by extra lines.
  const std::string damaged[] = {
      std::string("\x00\xff\x13garbage\x01\x02", 12),
      "[Profile]\r\nconfig1=zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\r\nconfig2=" + Md5("02fc00000001") +
          "\r\nconfig3=\r\nconfig4=" + Md5("Fixture CPU @ 3.00GHz") + "\r\nconfig5=1\r\n",
      "[Profile]\r\nconfig1=" + id.substr(0, 31) + "\r\n",
      good + "stale1=1\r\nstale2=2\r\n" + std::string(200, 'x') + "\r\n",
  };
  for (const auto& text : damaged) {
    testing_support::WriteFileText(CachePath(), text);
    // Each time the material is unchanged, so the same id comes back.
    EXPECT_EQ(Generate(), id);
    // The longer file with an intact record is accepted as it is.
    if (text.rfind(good, 0) != 0) {
      EXPECT_EQ(Cache(), good);
    }
  }
  // A file too large to read (sparse: the user's to make at no cost) is
  // replaced all the same.
  testing_support::WriteFileText(CachePath(), good);
  // 64 << 30 makes the file 64 GiB long, and truncate leaves the new length sparse.
  ASSERT_EQ(truncate(CachePath().c_str(), off_t{64} << 30), 0);
  EXPECT_EQ(Generate(), id);
  EXPECT_EQ(Cache(), good);
}

TEST_F(GeneratorTest, EarlierWriterWithoutDiskMakesTheBrandPartOfTheId) {
  fs::create_directories(fs::path(CachePath()).parent_path());
  // This record has no config5 line and an empty config3, and the fixture has no disk. That makes
  // the generator add the brand to the material and rewrite the record with config5=1.
  testing_support::WriteFileText(
      CachePath(), "[Profile]\r\nconfig1=" + std::string(32, '0') + "\r\nconfig2=" +
                       Md5("02fc00000001") + "\r\nconfig3=\r\nconfig4=" +
                       Md5("Fixture CPU @ 3.00GHz") + "\r\n");
  EXPECT_EQ(Generate(), Md5("02fc00000001Fixture CPU @ 3.00GHz"));
  EXPECT_NE(Cache().find("config5=1"), std::string::npos);
  // Written by this writer now: the id stays with the next run.
  EXPECT_EQ(Generate(), Md5("02fc00000001Fixture CPU @ 3.00GHz"));
}

TEST_F(GeneratorTest, NoUsableCacheFolderStillGivesTheId) {
  // A plain file sits where the Quendar folder in roaming app data belongs, so no cache can be
  // written; the id still comes from the address.
  const std::string vireon = *platform::ToHostPath(
      platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData) + L"\\Quendar");
  fs::create_directories(fs::path(vireon).parent_path());
  testing_support::WriteFileText(vireon, "a file where the folder belongs");
  EXPECT_EQ(Generate(), Md5("02fc00000001"));
}

// ---- the once-only section --------------------------------------------------------

class SectionTest : public GeneratorTest {};

// Returns the pid of a child that has already exited and been reaped, so no live process holds it
// when the table is built.
uint32_t DeadPid() {
  const pid_t child = fork();
  // _exit leaves the child without running exit handlers or the test framework's teardown.
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<uint32_t>(child);
}

TEST_F(SectionTest, ClaimCopyTakeOverAndBoundedWait) {
  const std::string expected = Md5("02fc00000001");
  const std::string stored = "000102030405060708090a0b0c0d0e0f";
  const uint32_t self = static_cast<uint32_t>(getpid());
  const struct {
    const char* name;
    uint32_t state;
    uint32_t claimer_pid;
    uint32_t wait_ms;
    bool computed;          // this process computed the id
    // A reference to expected or stored, both of which outlive the table.
    const std::string& id;  // the id returned
    uint32_t state_after;
    uint32_t claimer_after;
  } cases[] = {
      {"fresh: claimed and computed", kStateNotComputed, 0, 1000, true, expected, kStateComputed, self},
      {"computed: the stored id is copied", kStateComputed, 0, 1000, false, stored, kStateComputed, 0},
      {"claimer dead: taken over", kStateComputing, DeadPid(), 60000, true, expected, kStateComputed, self},
      // A claimer died between its swap and storing its pid: after a short
      // bound the claim is taken over, well before the wait would end.
      {"claimer never named: taken over", kStateComputing, 0, 5000, true, expected, kStateComputed, self},
      // Alive, never finishes: computed here, the section left alone.
      {"claimer stuck: the wait is bounded", kStateComputing, static_cast<uint32_t>(getppid()), 50, true,
       expected, kStateComputing, static_cast<uint32_t>(getppid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh section; a computed one holds bytes 0 to 15, which print as
    // stored.
    SectionLayout section{};
    section.state = c.state;
    section.claimer_pid = c.claimer_pid;
    if (c.state == kStateComputed)
      for (int i = 0; i < 16; ++i) section.id[i] = static_cast<uint8_t>(i);
    // wait_ms bounds how long a live claimer is waited for. In the stuck case the parent process
    // is alive, so after 50 ms the id is computed here and the section keeps its state and
    // claimer.
    const DeviceIdResult r = ObtainDeviceId(&section, c.wait_ms);
    EXPECT_EQ(r.computed, c.computed);
    EXPECT_EQ(DeviceIdText(r.id), c.id);
    EXPECT_EQ(section.state, c.state_after);
    EXPECT_EQ(section.claimer_pid, c.claimer_after);
  }
}

}  // namespace
