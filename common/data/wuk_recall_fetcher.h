// The product's recall service: a generic configuration request
// ("/pcwukopen/dider_recall") whose reply carries the asked value at
// "queue"[0]."items"[0]."fieldS".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace data {

// {"condition":{"bid":bid,"listS":listS},"reqHead":{"cmd":cmd,
// "expSceneIds":["92403"],"requestId":<new GUID>,"userInfo":{"guid":<device
// id>}}} as compact text.
std::string MakeRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& listS);

// Posts the recall request (no time-out, no proxy) and returns the reply's
// "fieldS" value; a reply without that path gives a null value. None when
// the transfer failed or the reply is not JSON of the right shape (logged).
std::optional<nlohmann::json> FetchWukRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& listS);

}  // namespace data
