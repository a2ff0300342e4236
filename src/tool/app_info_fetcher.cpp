#include "src/tool/app_info_fetcher.h"

std::optional<std::string> RequestAppInfo(std::string_view /*app_id*/) { return std::nullopt; }
