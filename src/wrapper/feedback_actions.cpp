/*
 * Forwards the boxes' two help requests to a replaceable set of actions; a request whose action is
 * empty goes to the global function of the same name.
 */
#include "src/wrapper/feedback_actions.h"

#include <utility>

#include "src/tool/feedback.h"

namespace box_feedback {
namespace {

FeedbackActions& Installed() {
  static FeedbackActions actions;
  return actions;
}

}  // namespace

// Without the leading :: the fallback would find this function again and recurse.
void OpenLinkWithDiagnosis(const std::string& link, bool with_diagnosis) {
  if (Installed().open_link_with_diagnosis) return Installed().open_link_with_diagnosis(link, with_diagnosis);
  ::OpenLinkWithDiagnosis(link, with_diagnosis);
}

void OpenFeedbackPage(bool with_diagnosis) {
  if (Installed().open_feedback_page) return Installed().open_feedback_page(with_diagnosis);
  ::OpenFeedbackPage(with_diagnosis);
}

FeedbackActions SetFeedbackActions(FeedbackActions actions) { return std::exchange(Installed(), std::move(actions)); }

}  // namespace box_feedback
