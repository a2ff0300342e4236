// The support group as the recall service's reply gives it: its "content"
// text is a JSON array whose first object holds the group's number
// ("kovo_number") and invite link ("kovo_group_link").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace data {

// Reads the number (a whole JSON number from 0 to 2^64 - 1 in any notation:
// 7, 7.0, 7e0; a fraction, a negative number or a text is refused) into
// *number as decimal digits, then the link (an http or https link) into
// *link. A field that is missing or not as stated throws the JSON library's
// exception: it and the field after it keep what they held.
void ReadKovoGroupReply(const nlohmann::json& content, std::string* number, std::string* link);

}  // namespace data
