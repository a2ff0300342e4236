#include "common/records/kovo_group_reply.h"

#include <nlohmann/json.hpp>

#include "common/records/json_read.h"

namespace data {

void ReadKovoGroupReply(const nlohmann::json& content, std::string* number, std::string* link) {
  const nlohmann::json& first = content.at(0);
  *number = std::to_string(records_json::Uint64(first.at("kovo_number")));
  std::string text = records_json::String(first.at("kovo_group_link"));
  // The window opens the link: only a web link is taken.
  if (text.rfind("https://", 0) != 0 && text.rfind("http://", 0) != 0) {
    throw nlohmann::json::other_error::create(501, "kovo_group_link is not a web link", &first);
  }
  *link = std::move(text);
}

}  // namespace data
