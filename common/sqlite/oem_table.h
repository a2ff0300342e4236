// The OEM table: the engine's component list per partner channel, kept in
// OTable.db so that a later run for the same channel finds it; and the OEM
// channel counter, a bit per channel in the registry value "OemCounter".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/records/client_update_info.h"
#include "common/sqlite/sqlite_database.h"

namespace oem {

// "OTable.db" in the app-data root's "db" folder (created when missing).
std::u16string GetOTableDbPath();
// "oem.channel.client_update_info.<channel>".
std::string ClientUpdateInfoKey(uint64_t channel);

class OemTable : public config_table::ConfigTable {
 public:
  OemTable();

  // The saved list of the channel; empty when there is none, it does not
  // read as a list, or the database failed.
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel);
  // Saves the list as compact JSON in the row's value (not enciphered). A
  // failure is visible only through the database layer's report.
  void SetClientUpdateInfo(uint64_t channel, const data::ClientUpdateInfo& info);
};

// Parses and reads a list; empty on any failure. Logs and reports nothing.
std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(std::string_view text);

// Marks in "OemCounter" (HKEY_LOCAL_MACHINE, product key) that an install of
// a channel finished on this machine.
struct OemChannels {
  std::map<std::string, uint64_t> channels = {{"wuk", 1}, {"ezt", 2}, {"velta", 4}, {"duzedidi", 8}};
  bool counted = false;

  // Sets the tag's bit once per object: the first call uses up the count,
  // whatever the tag. Bits already set stay set; an unchanged value is not
  // written again. False when the value had to be written and was not.
  [[nodiscard]] bool Count(const std::string& tag);
};

}  // namespace oem
