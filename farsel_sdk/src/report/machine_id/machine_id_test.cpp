/*
 * Builds small file trees shaped like a machine's sysfs, udev and procfs folders and checks what
 * the id code reads from them and which id it makes. Machine writes a tree through chained calls,
 * and the table cases that need one each get their own ScopedRoot, so no case sees another's
 * files. The first tests take the parts alone: digests, adapter choice, disk identity, string
 * decoding and processor brand. The later ones run CSeqIDGenerator over a whole tree and a profile
 * file, the last of them in sixteen processes at once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "farsel_sdk/src/report/machine_id/machine_facts.h"
#include "farsel_sdk/src/report/machine_id/profile.h"
#include "farsel_sdk/src/report/machine_id/seq_id_generator.h"
#include "testing/scoped_root.h"

namespace {

namespace fs = std::filesystem;
using namespace ZVMacID;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

// A fixture tree of the machine's descriptions (see machine_facts.h).
class Machine {
 public:
  // The root exists even when nothing is added to it, so a case without adapters or disks tests an
  // empty tree and not a missing one.
  explicit Machine(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

  const fs::path& root() const { return root_; }

  // bus: "pci", "usb", ...; empty for a virtual adapter.
  Machine& Adapter(const std::string& name, int index, const std::string& mac, const std::string& bus = "pci",
                   bool wireless = false, int arp_type = 1) {
    const fs::path folder = root_ / "sys/class/net" / name;
    fs::create_directories(folder);
    WriteHostFile(folder / "address", mac + "\n");
    WriteHostFile(folder / "type", std::to_string(arp_type) + "\n");
    // The index gives the adapter its place in the kernel's order; the calls that add adapters may
    // come in any order.
    WriteHostFile(folder / "ifindex", std::to_string(index) + "\n");
    if (!bus.empty()) {
      // The bus is told by links alone: device leads to a folder whose subsystem link ends in the
      // bus name. The links store these paths as given, so root_ must be absolute; a relative
      // target would be looked up from the link's own folder.
      const fs::path device = root_ / "devices" / name;
      fs::create_directories(device);
      fs::create_directories(root_ / "bus" / bus);
      fs::create_directory_symlink(device, folder / "device");
      fs::create_directory_symlink(root_ / "bus" / bus, device / "subsystem");
    }
    if (wireless) fs::create_directories(folder / "wireless");
    return *this;
  }

  // A disk with a device behind it; udev: its database record's lines.
  Machine& Disk(const std::string& name, const std::string& numbers, const std::string& udev,
                const std::map<std::string, std::string>& attributes = {}) {
    const fs::path folder = root_ / "sys/block" / name;
    // The device folder is what marks a disk with hardware behind it. It must also exist before
    // attributes such as device/serial are written into it.
    fs::create_directories(folder / "device");
    WriteHostFile(folder / "dev", numbers + "\n");
    if (!udev.empty()) {
      fs::create_directories(root_ / "run/udev/data");
      // The record is named after the device numbers, not the disk: 8:0 gives b8:0. The dev file
      // written above is the way from one to the other.
      WriteHostFile(root_ / "run/udev/data" / ("b" + numbers), udev);
    }
    for (const auto& [file, value] : attributes) WriteHostFile(folder / file, value + "\n");
    return *this;
  }

  // Writes two processors with different model names, so a reader that went on past the first one
  // would return "other" instead of the given brand.
  Machine& Cpu(const std::string& brand) {
    fs::create_directories(root_ / "proc");
    WriteHostFile(root_ / "proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: " + brand +
                                              "\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: other\n");
    return *this;
  }

 private:
  fs::path root_;
};

// Puts the three properties between lines of other kinds, so the reader has to pick them out by
// key. The defaults explain the "Disk_Model|1.0" in the expected texts below.
std::string Udev(const std::string& serial, const std::string& model = "Disk_Model",
                 const std::string& revision = "1.0") {
  return "S:disk/by-id/x\nE:ID_MODEL=" + model + "\nE:ID_SERIAL_SHORT=" + serial + "\nE:ID_REVISION=" + revision +
         "\nG:systemd\n";
}

TEST(SdkMachineId, Md5) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Bytes below 16 keep their leading zero: 0x0f gives 0f and 0x01 gives 01. The text always has
  // 12 digits, and since it is hashed into the id, its form must not change.
  EXPECT_EQ(FormatMac({0x00, 0x1b, 0xa2, 0x0f, 0xff, 0x01}), "001ba20fff01");
}

TEST(SdkMachineId, PrimaryAdapter) {
  // Each case adds its adapters and names the MAC text that must win. The indexes matter as much
  // as the kinds, because a later adapter has to outrank the one already chosen to replace it.
  struct Case {
    const char* name;
    std::function<void(Machine&)> adapters;
    std::string expected;
  } cases[] = {
      {"none: the fixed address", [](Machine&) {}, "1a2b3c4d5e6f"},
      {"loopback only", [](Machine& m) { m.Adapter("lo", 1, "00:00:00:00:00:00", "", false, 772); }, "1a2b3c4d5e6f"},
      {"a virtual adapter when nothing else", [](Machine& m) { m.Adapter("veth0", 2, "0a:00:00:00:00:01", ""); },
       "0a0000000001"},
      {"wired PCI beats USB and virtual ones before it",
       [](Machine& m) {
         // The three come in rising rank, virtual, USB, then PCI, so the right answer is the last
         // one seen; stopping at the first usable adapter would give 0242ac-style virtual
         // addresses no chance to lose.
         m.Adapter("docker0", 2, "02:42:00:00:00:01", "")
             .Adapter("usb0", 3, "00:0e:c6:00:00:02", "usb")
             .Adapter("eno1", 4, "3c:ec:ef:00:00:03");
       },
       "3cecef000003"},
      {"wired PCI replaces an earlier wireless one",
       [](Machine& m) {
         // The wired adapter comes later, and its address is also the smaller number, so neither
         // the order nor the size of the address explains the result.
         m.Adapter("wlp2s0", 2, "a0:00:00:00:00:01", "pci", true).Adapter("eno1", 3, "00:00:00:00:00:02");
       },
       "000000000002"},
      {"wireless never replaces: only wired Ethernet or PPP may",
       [](Machine& m) {
         // The counterpart of the case before: a wireless adapter on PCI comes after a virtual one
         // and still does not displace it.
         m.Adapter("veth0", 2, "0a:00:00:00:00:01", "").Adapter("wlp2s0", 3, "a0:00:00:00:00:01", "pci", true);
       },
       "0a0000000001"},
      {"wired USB replaces a virtual one",
       [](Machine& m) { m.Adapter("tun0", 2, "0a:00:00:00:00:01", "").Adapter("enx1", 3, "00:0e:c6:00:00:02", "usb"); },
       "000ec6000002"},
      {"an all-zero address is passed over whatever the ranks",
       [](Machine& m) { m.Adapter("eno1", 2, "00:00:00:00:00:00").Adapter("veth0", 3, "0a:00:00:00:00:01", ""); },
       "0a0000000001"},
      {"the kernel's order, not the names",
       [](Machine& m) { m.Adapter("b", 3, "00:00:00:00:00:0b").Adapter("a", 5, "00:00:00:00:00:0a"); }, "00000000000b"},
  };
  for (const Case& c : cases) {
    ScopedRoot root;
    Machine machine(root.path() / "m");
    c.adapters(machine);
    EXPECT_EQ(FormatMac(GetMacByNetBios(machine.root().string())), c.expected) << c.name;
  }
}

TEST(SdkMachineId, DiskIdentity) {
  // The expected text joins serial, model and revision with bars, so an empty part stays visible:
  // "IVTR10||" has neither model nor revision. No value means that no disk may answer at all.
  struct Case {
    const char* name;
    std::function<void(Machine&)> disks;
    std::optional<std::string> expected;  // serial|model|revision
  } cases[] = {
      {"no disk", [](Machine&) {}, std::nullopt},
      {"from the udev database", [](Machine& m) { m.Disk("sda", "8:0", Udev("WD-123  ", "WDC_WD10", "01.0")); },
       "WD-123|WDC_WD10|01.0"},
      {"the first disk by name that answers",
       [](Machine& m) { m.Disk("sdb", "8:16", Udev("SECOND")).Disk("sda", "8:0", Udev("FIRST")); },
       "FIRST|Disk_Model|1.0"},
      {"devices without hardware are no disks",
       [](Machine& m) {
         // loop0 sorts before sda and has a udev record with a serial, so it would win by name if
         // the missing device folder did not rule it out.
         m.Disk("sda", "8:0", Udev("REAL"));
         fs::create_directories(m.root() / "sys/block/loop0");
         WriteHostFile(m.root() / "sys/block/loop0/dev", "7:0\n");
         WriteHostFile(m.root() / "run/udev/data/b7:0", Udev("LOOP"));
       },
       "REAL|Disk_Model|1.0"},
      {"the kernel's attributes when no udev record has a serial: serial flipped",
       [](Machine& m) {
         // The record has a model but no serial, so it is dropped as a whole and the model x does
         // not show up. The flip swaps neighbours in the serial only: S4 EW NX 0R becomes 4S WE XN
         // R0, while the model just loses its trailing blank.
         m.Disk("nvme0n1", "259:0", "E:ID_MODEL=x\n",
                {{"device/serial", "S4EWNX0R"},
                 {"device/model", "Samsung SSD 970 "},
                 {"device/firmware_rev", "2B2QEXM7"}});
       },
       "4SWEXNR0|Samsung SSD 970|2B2QEXM7"},
      {"a serial in hexadecimal pairs is decoded before the flip",
       [](Machine& m) {
         // The pairs 30 59 44 5a 4d 4e 33 47 read 0YDZMN3G, and swapping neighbours gives
         // Y0ZDNMG3. Flipping the digits first would give other characters. No model file exists,
         // hence the empty middle part.
         m.Disk("sda", "8:0", "", {{"device/serial", "3059445a4d4e3347"}, {"device/rev", "1.02"}});
       },
       "Y0ZDNMG3||1.02"},
      {"an attribute serial that starts with no letter or digit is passed over",
       [](Machine& m) {
         // The search goes on to the next disk instead of giving up. The second disk has its
         // serial directly in its own folder and not under device, so both places are covered.
         m.Disk("sda", "8:0", "", {{"device/serial", "-bad"}}).Disk("vda", "254:0", "", {{"serial", "VIRT01"}});
       },
       "IVTR10||"},
  };
  for (const Case& c : cases) {
    ScopedRoot root;
    Machine machine(root.path() / "m");
    c.disks(machine);
    const auto identity = GetDiskIdentity(machine.root().string());
    // The case without a disk ends here, since the checks below look into the identity.
    if (!c.expected) {
      EXPECT_EQ(identity.has_value(), false) << c.name;
      continue;
    }
    ASSERT_TRUE(identity.has_value()) << c.name;
    EXPECT_EQ(identity->serial + "|" + identity->model + "|" + identity->revision, *c.expected) << c.name;
  }
}

TEST(SdkMachineId, DescriptorStrings) {
  // Decoding, flipping and trimming are separate steps, and the cases cross them. In "4 42" the
  // pair of 4 and blank is 0x40, which is @, and 42 is B. The last case cuts 300 characters to
  // 255, the longest text the function may return.
  struct Case {
    std::string text;
    bool flip;
    std::string expected;
  } cases[] = {
      {"S4EWNX0R", false, "S4EWNX0R"},
      {"S4EWNX0R", true, "4SWEXNR0"},
      {"3059445a4d4e3347", true, "Y0ZDNMG3"},  // hexadecimal pairs, either case
      {"4142434", true, "BA"},                 // odd digit count: "ABC", whose last character the flip loses
      {"XYZ12", true, "YX1Z"},                 // odd length as it stands: one character short
      {"2020414220", false, "AB"},             // pairs decoded, then blanks trimmed
      {"4 42", false, "@B"},                   // a blank is the digit 0
      {"4107", false, "4107"},                 // a pair that is no printable character: taken as it stands
      {"41004243", false, "A"},                // a zero pair ends the text
      {"ab\x01"
       "cd",
       false, ""},  // not printable
      {"  WD-1  ", false, "WD-1"},
      {"", true, ""},
      {std::string(300, 'x'), false, std::string(255, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(FlipAndDecode(c.text, c.flip), c.expected) << c.text << " flip " << c.flip;
}

TEST(SdkMachineId, ProcessorBrand) {
  ScopedRoot root;
  Machine machine(root.path() / "m");
  // There is no proc folder yet: a missing file has to give an empty brand, which the id code
  // takes as a fact not found.
  EXPECT_EQ(ReadCpuBrand(machine.root().string()), "");
  machine.Cpu("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(ReadCpuBrand(machine.root().string()), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
}

// Facts of a test machine.
struct Facts {
  std::string mac = "00:11:22:33:44:55";
  std::string serial = "SER1";    // empty: no disk identity
  std::string brand = "Brand A";  // empty: none
};

// The disk always gets model M and revision R, so its text is the serial followed by MR, SER1MR by
// default. An empty fact leaves its files out altogether.
void Build(Machine& machine, const Facts& facts) {
  machine.Adapter("eno1", 2, facts.mac);
  if (!facts.serial.empty()) machine.Disk("sda", "8:0", Udev(facts.serial, "M", "R"));
  if (!facts.brand.empty()) machine.Cpu(facts.brand);
}

// Makes the expected MAC text by removing the colons, without going through FormatMac, so a
// mistake there would not hide in both sides of a comparison.
std::string MacText(const Facts& facts) {
  std::string text = facts.mac;
  std::erase(text, ':');
  return text;
}

TEST(SdkMachineId, KeepOrUpgradeTheStoredId) {
  const Facts old_facts;
  const std::string mac_hash = Md5Hex(MacText(old_facts));
  const std::string disk_hash = Md5Hex("SER1MR");
  const std::string brand_hash = Md5Hex("Brand A");
  // A plain pattern and not a digest of any facts, so an id equal to it can only have come from
  // the profile.
  const std::string stored = "0123456789abcdef0123456789abcdef";
  // Without c5 the text has no config5 line, which is how a profile of the earlier kind is told
  // from a current one.
  const auto profile = [](const std::string& id, const std::string& c2, const std::string& c3, const std::string& c4,
                          bool c5 = true) {
    return "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + c2 + "\r\nconfig3=" + c3 + "\r\nconfig4=" + c4 + "\r\n" +
           (c5 ? "config5=1\r\n" : "");
  };
  // Kept: the stored id, file untouched. New: a digest of MAC and disk. Upgraded: the same digest
  // with the brand added.
  enum Outcome { kKept, kNew, kUpgraded };
  // In the case names A is the number of facts found now and S the number of hashes stored. With
  // one of adapter and disk replaced, the other still matches and A 3, S 3 keeps the id. Without a
  // disk or a brand hash an earlier profile has A 2, S 1, which upgrades it.
  struct Case {
    const char* name;
    Facts facts;
    std::optional<std::string> profile;
    Outcome outcome;
  } cases[] = {
      {"no profile yet", {}, std::nullopt, kNew},
      {"nothing changed", {}, profile(stored, mac_hash, disk_hash, brand_hash), kKept},
      {"hashes stored in upper case", {}, profile(stored, "A" + mac_hash.substr(1), disk_hash, brand_hash), kKept},
      {"stored id of 31 characters", {}, profile(stored.substr(1), mac_hash, disk_hash, brand_hash), kNew},
      {"stored id that is not hexadecimal", {}, profile("z" + stored.substr(1), mac_hash, disk_hash, brand_hash), kNew},
      {"disk replaced", {.serial = "SER2"}, profile(stored, mac_hash, disk_hash, brand_hash), kKept},
      {"adapter replaced", {.mac = "00:aa:aa:aa:aa:aa"}, profile(stored, mac_hash, disk_hash, brand_hash), kKept},
      {"adapter and disk replaced",
       {.mac = "00:aa:aa:aa:aa:aa", .serial = "SER2"},
       profile(stored, mac_hash, disk_hash, brand_hash),
       kNew},
      {"processor changed", {.brand = "Brand B"}, profile(stored, mac_hash, disk_hash, brand_hash), kNew},
      {"a disk found that the profile has no hash for (A 3, S 2)", {}, profile(stored, mac_hash, "", brand_hash), kNew},
      {"no disk then or now, profile of the earlier kind: upgraded",
       {.serial = ""},
       profile(stored, mac_hash, "", brand_hash, false),
       kUpgraded},
      {"the same with config5: kept", {.serial = ""}, profile(stored, mac_hash, "", brand_hash), kKept},
      {"earlier kind without a brand hash: upgraded",
       {.serial = ""},
       profile(stored, mac_hash, "", "", false),
       kUpgraded},
      {"earlier kind, no brand known: no upgrade",
       {.serial = "", .brand = ""},
       profile(stored, mac_hash, "", "", false),
       kKept},
      {"foreign text", {}, std::string("not a profile\r\n"), kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRoot root;
    Machine machine(root.path() / "m");
    Build(machine, c.facts);
    // Without a stored profile nothing is written here, so that case also makes Generate create
    // the folder.
    const fs::path folder = root.path() / "profile";
    const fs::path file = folder / "GlobalMgr.db";
    // A comment line shows whether the file was rewritten.
    if (c.profile) WriteHostFile(file, *c.profile + "; kept\r\n");

    MachineId id{};
    ASSERT_TRUE(CSeqIDGenerator(machine.root().string(), folder.string()).Generate(id));
    const std::string mac_text = MacText(c.facts);
    const std::string disk_text = c.facts.serial.empty() ? "" : c.facts.serial + "MR";
    switch (c.outcome) {
      case kKept:
        EXPECT_EQ(FormatId(id), stored);
        // Comparing the whole text, comment line included, proves that keeping an id does not
        // write to the file at all.
        EXPECT_EQ(ReadHostFile(file), *c.profile + "; kept\r\n");
        continue;
      case kNew:
        // The brand is left out even though the machine has one: it goes into the id only on an
        // upgrade, while its hash is stored either way.
        EXPECT_EQ(id, Md5(mac_text + disk_text));
        break;
      case kUpgraded:
        EXPECT_EQ(id, Md5(mac_text + disk_text + c.facts.brand));
        break;
    }
    // A fact that is missing has an empty hash, not the MD5 of an empty text, which would count as
    // a stored fact on the next run.
    ProfileHashes hashes{Md5Hex(mac_text), disk_text.empty() ? "" : Md5Hex(disk_text),
                         c.facts.brand.empty() ? "" : Md5Hex(c.facts.brand)};
    EXPECT_EQ(ReadHostFile(file), FormatProfile(id, hashes));
    // From now on the machine keeps that id.
    MachineId again{};
    // For the upgraded cases this also shows that the written config5 line stops the profile from
    // being treated as the earlier kind again; the id is then simply kept.
    CSeqIDGenerator(machine.root().string(), folder.string()).Generate(again);
    EXPECT_EQ(again, id);
  }
}

TEST(SdkMachineId, WithoutAProfileFolderTheIdIsStillTheMachines) {
  ScopedRoot root;
  Machine machine(root.path() / "m");
  Build(machine, {});
  // A regular file where the folder should be makes the folder's creation fail, so the profile
  // cannot be opened and the id has to come from the facts alone.
  WriteHostFile(root.path() / "file", "x");
  MachineId id{};
  ASSERT_TRUE(CSeqIDGenerator(machine.root().string(), (root.path() / "file").string()).Generate(id));
  EXPECT_EQ(id, Md5("001122334455SER1MR"));

  // The default folder is the SDK's under the user's application data.
  setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  MachineId same{};
  // Without a folder argument the profile goes under XDG_DATA_HOME, which now points into the
  // fixture. The id is the same as without a profile because the facts are the same.
  CSeqIDGenerator(machine.root().string()).Generate(same);
  EXPECT_EQ(same, id);
  EXPECT_NE(ReadHostFile(root.path() / "data/Corvane/farsel/GlobalMgr.db").find("config1=" + FormatId(id)),
            std::string::npos);
}

TEST(SdkMachineId, ProcessesMakingTheIdAtOnceAgree) {
  ScopedRoot root;
  Machine machine(root.path() / "m");
  // Without a disk two facts are found, MAC and brand. With a disk there would be three, and the
  // profile would not be upgraded.
  Build(machine, {.serial = ""});
  const fs::path folder = root.path() / "profile";
  // A profile of the earlier kind: the first process upgrades it and
  // rewrites the file; every other must read the whole new file, not a
  // half-written one.
  const std::string old_profile =
      "[Profile]\r\nconfig1=0123456789abcdef0123456789abcdef\r\nconfig2=" + Md5Hex("001122334455") +
      "\r\nconfig3=\r\nconfig4=\r\n";
  // A process that read an empty or cut file would find no complete id to check and make the
  // digest of the MAC text alone, so a torn read shows up as a different id.
  const std::string expected = FormatId(Md5("001122334455Brand A"));
  constexpr int kProcesses = 16;
  // A few rounds: a half-written file is read only now and then.
  for (int round = 0; round < 4; ++round) {
    // Puts the earlier kind back, since the round before left an upgraded file that everyone would
    // merely keep.
    WriteHostFile(folder / "GlobalMgr.db", old_profile);
    int pipes[kProcesses][2];
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      // The pipe has to exist before the fork so that both processes hold its ends.
      ASSERT_EQ(pipe(pipes[i]), 0);
      const pid_t child = fork();
      if (child == 0) {
        MachineId id{};
        CSeqIDGenerator(machine.root().string(), folder.string()).Generate(id);
        const std::string text = FormatId(id);
        // Leaves through _exit, so the child runs none of the destructors and exit handlers it
        // shares with the parent, and reports a short write by its status.
        _exit(write(pipes[i][1], text.data(), text.size()) == 32 ? 0 : 1);
      }
      children.push_back(child);
    }
    for (int i = 0; i < kProcesses; ++i) {
      int status = 0;
      // Waiting before reading cannot block the child: its 32 bytes fit into the pipe's buffer.
      ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      char text[32];
      ASSERT_EQ(read(pipes[i][0], text, sizeof text), 32);
      EXPECT_EQ(std::string(text, 32), expected) << "round " << round << ", process " << i;
      // Both ends were left open in the parent; closing them keeps the descriptors of one round
      // from adding to the next.
      close(pipes[i][0]);
      close(pipes[i][1]);
    }
  }
}

}  // namespace
