// The machine-id profile "GlobalMgr.db", an INI-form text file in the
// SDK's folder (<app data>/Corvane/farsel): the id in use and hashes of the
// facts it was made from, so the id survives a change of disk or adapter.
//
//   [Profile]
//   config1=<id, 32 lower-case hexadecimal digits>
//   config2=<MD5 hex of the MAC text>
//   config3=<MD5 hex of the disk text, or empty>
//   config4=<MD5 hex of the processor brand, or empty>
//   config5=1
//
// (lines end in CR LF). The open profile holds an exclusive lock on the file
// until it is closed, so processes that make the id at the same time take
// turns: each reads what the one before it wrote, and all agree on the id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ZVMacID {

using MachineId = std::array<uint8_t, 16>;

// Result codes of OpenProfile, as the SDK has always numbered them.
enum ProfileOpen : int {
  kProfileCreated = 0,         // a new, empty file
  kProfileFileFailure = 1631,  // the file could not be opened or made
  kProfileFolderFailure = 3,   // the folder could not be made
  kProfileExisted = 80,        // an existing file: check it
};

class Profile {
 public:
  Profile() = default;
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The file's text (read through the open handle).
  std::string Read() const;
  // Replaces the file's content by `text`.
  bool Write(const std::string& text);
  void Close();

 private:
  friend ProfileOpen OpenProfile(const std::string& folder, Profile& profile);
  int fd_ = -1;
};

// Opens (creating) <folder>/GlobalMgr.db and locks it; `folder` empty: the
// SDK's folder under the user's application data, created when missing.
ProfileOpen OpenProfile(const std::string& folder, Profile& profile);

struct ProfileHashes {
  std::string mac;    // always there
  std::string disk;   // empty: no disk identity
  std::string brand;  // empty: no brand
};

struct ProfileCheck {
  bool keep = false;     // use stored_id
  bool upgrade = false;  // make a new id that includes the processor brand
  std::optional<MachineId> stored_id;
};

// The keep rule: the stored id is kept when the brand hash matches, the MAC
// or the disk hash matches, and no fact is now found that the profile had no
// hash for. A profile of an earlier kind (no config5) that lacks the MAC or
// disk hash is upgraded instead when the brand is known and the facts found
// are fewer than three and at least as many as the hashes stored.
ProfileCheck CheckProfile(const std::string& text, const ProfileHashes& hashes);

// The profile text for an id and its hashes.
std::string FormatProfile(const MachineId& id, const ProfileHashes& hashes);

// 32 lower-case hexadecimal digits.
std::string FormatId(const MachineId& id);

}  // namespace ZVMacID
