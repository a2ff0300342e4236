/*
 * Saves and loads one component list per channel as a JSON row in a database table, and separately
 * marks channels as bits in a registry value. Reading and writing build the row key with the same
 * function, so a list saved for a channel is found again under its number. The counter doesn't use
 * the table.
 */
#include "common/sqlite/oem_table.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "platform/files/winpath.h"

namespace oem {

std::u16string GetOTableDbPath() {
  return platform::winpath::Join(MultiInst::GetInstance().GetAppDataPath(kAppDataDb, true), u"OTable.db");
}

std::string ClientUpdateInfoKey(uint64_t channel) { return fmt::format("oem.channel.client_update_info.{}", channel); }

OemTable::OemTable() : ConfigTable(GetOTableDbPath()) {}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel) {
  const std::optional<ConfigRecord> row = Get(ClientUpdateInfoKey(channel));
  if (!row) return std::nullopt;
  return ParseClientUpdateInfo(row->value);
}

void OemTable::SetClientUpdateInfo(uint64_t channel, const data::ClientUpdateInfo& info) {
  ConfigRecord record;
  record.key = ClientUpdateInfoKey(channel);
  try {
    record.value = nlohmann::json(info).dump();
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot be written as JSON; such a list is not
    // saved.
    return;
  }
  record.encrypt = false;
  Set(record);
}

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<data::ClientUpdateInfo>();
  } catch (...) {
    // Malformed text and valid JSON of the wrong shape both end here, so callers see a damaged row
    // as if there were none.
    return std::nullopt;
  }
}

bool OemChannels::Count(const std::string& tag) {
  if (counted) return true;
  // Set before the lookup and the write, so an unknown tag or a failed write also uses up the
  // count; later calls return true without trying again.
  counted = true;
  const auto it = channels.find(tag);
  if (it == channels.end()) return true;
  const std::u16string key = MultiInst::GetInstance().GetComponentKey(kComponentOther);
  const uint64_t old_value = base::RegReadQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", 0);
  // With 5 stored ("wuk" and "velta"), "ezt" gives 5 | 2 = 7, which is written; "velta" gives 5
  // again, so the write is skipped.
  const uint64_t new_value = old_value | it->second;
  if (new_value == old_value) return true;
  return base::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", new_value);
}

}  // namespace oem
