// The help the boxes offer: opening the support group's invite link or the
// product's feedback page, each with or without a diagnosis upload and the
// diagnosis text on the clipboard (src/tool/feedback.h). The boxes call
// these two entries only, so that tests can put recording actions in their
// place.
#pragma once

#include <functional>
#include <string>

namespace box_feedback {

struct FeedbackActions {
  // (invite link, with diagnosis)
  std::function<void(const std::string& link, bool with_diagnosis)> open_link_with_diagnosis;
  // (with diagnosis)
  std::function<void(bool with_diagnosis)> open_feedback_page;
};

// Calls the installed actions (window thread).
void OpenLinkWithDiagnosis(const std::string& link, bool with_diagnosis);
void OpenFeedbackPage(bool with_diagnosis);

// Replaces the actions; an empty member falls back to the feedback
// service's own.
// Returns the previous set. For tests.
FeedbackActions SetFeedbackActions(FeedbackActions actions);

}  // namespace box_feedback
