// The support-group contact the installer's windows offer (the group number
// on the maker's community chat service and its invite link), fetched from
// the recall service.
#pragma once

#include <string>

// Built with the deployment's support group.
struct KovoGroupCfg {
  KovoGroupCfg();
  std::string kovo_number;      // decimal digits
  std::string kovo_group_link;  // invite link (http or https)
};

// Asks the recall service ("RecallBbsFeedbackCfg", business "wukpcclient")
// for the scene ("unkown" when empty). Always usable: every field the reply
// does not give properly keeps its default (a failure is logged).
KovoGroupCfg FetchKovoGroupCfg(const std::string& scene);
