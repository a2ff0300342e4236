// The install window's click and card-exposure events. ShownCard is the card
// a window shows as the reports see it.
//
// ReportWindowClick passes to the click event of the window reports;
// ReportCardEndExposure to the end exposures of the card's elements
// (src/report/installer_events.h). Nothing is reported before a first card.
#pragma once

#include <string>
#include <string_view>

#include "common/report/reporter.h"

struct ShownCard {
  std::string_view card;  // a constant card name; empty before the first card
  bool legacy = false;
};

namespace nuvarel_report {

// ReportClick with the given keys ("dt_clck").
void ReportWindowClick(std::string_view card_id, std::string_view element_id, Params params = {});

// The end exposures of the card a window leaves.
void ReportCardEndExposure(const ::ShownCard& card);

}  // namespace nuvarel_report
