/*
 * Reads the facts about the machine, hashes each and either takes the id from the profile or
 * digests the facts into a new one. The facts are gathered before the profile is opened, so the
 * file stays locked only for checking and writing.
 */
#include "farsel_sdk/src/report/machine_id/seq_id_generator.h"

#include <openssl/evp.h>

#include "farsel_sdk/src/report/machine_id/machine_facts.h"

namespace ZVMacID {

MachineId Md5(std::string_view text) {
  MachineId digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

std::string Md5Hex(std::string_view text) { return FormatId(Md5(text)); }

bool CSeqIDGenerator::Generate(MachineId& id) {
  const std::string mac_text = FormatMac(GetMacByNetBios(fact_root_));
  const std::optional<DiskIdentity> disk = GetDiskIdentity(fact_root_);
  const std::string disk_text = disk ? disk->serial + disk->model + disk->revision : std::string();
  const std::string brand = ReadCpuBrand(fact_root_);

  ProfileHashes hashes;
  hashes.mac = Md5Hex(mac_text);
  if (disk) hashes.disk = Md5Hex(disk_text);
  if (!brand.empty()) hashes.brand = Md5Hex(brand);

  Profile profile;
  const ProfileOpen opened = OpenProfile(profile_folder_, profile);
  ProfileCheck check;
  if (opened == kProfileExisted) {
    check = CheckProfile(profile.Read(), hashes);
    if (check.keep) {
      id = *check.stored_id;
      return true;
    }
  }
  std::string source = mac_text;
  if (disk) source += disk_text;
  if (check.upgrade) source += brand;
  id = Md5(source);
  // The lock is held until profile goes out of scope, so the next process reads this text. A
  // failed write does not change the result.
  if (profile.is_open()) profile.Write(FormatProfile(id, hashes));
  return true;
}

}  // namespace ZVMacID
