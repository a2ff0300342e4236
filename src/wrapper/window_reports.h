// The install window's click and card-exposure events. ShownCard is the card
// a window shows as the reports see it.
//
// ReportWindowClick passes to the click event of the window reports.
// ReportCardEndExposure is a least form until the
// window's exposure events (the element sets of every card) are built: it
// writes one log line naming the card and reports nothing.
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

// The end exposures of the card a window leaves (least form, see above).
void ReportCardEndExposure(const ShownCard& card);

}  // namespace nuvarel_report
