#include "src/wrapper/feedback_actions.h"

#include <utility>

#include "common/base/encoding.h"
#include "common/base/process_util.h"
#include "common/log/logger.h"

namespace box_feedback {
namespace {

FeedbackActions& Installed() {
  static FeedbackActions actions;
  return actions;
}

// The built-in actions open the link with the desktop's opener. The
// diagnosis upload, the clipboard text and the feedback page's address
// belong to the feedback service, which is not part of this build yet:
// until then a request for them is logged and nothing else happens.
void OpenWithShell(const std::string& link) {
  uint32_t exit_code = 0;
  base::ShellExecuteAndWait(base::Utf8ToWide(link), u"", &exit_code, false, u"", true, 0);
}

void BuiltInOpenLink(const std::string& link, bool with_diagnosis) {
  OpenWithShell(link);
  if (with_diagnosis) LogCallSite("[feedback] diagnosis upload is not available in this build")();
}

void BuiltInOpenFeedbackPage(bool with_diagnosis) {
  LogCallSite("[feedback] feedback page is not available in this build, diagnosis:{}")(with_diagnosis);
}

}  // namespace

void OpenLinkWithDiagnosis(const std::string& link, bool with_diagnosis) {
  if (Installed().open_link_with_diagnosis) return Installed().open_link_with_diagnosis(link, with_diagnosis);
  BuiltInOpenLink(link, with_diagnosis);
}

void OpenFeedbackPage(bool with_diagnosis) {
  if (Installed().open_feedback_page) return Installed().open_feedback_page(with_diagnosis);
  BuiltInOpenFeedbackPage(with_diagnosis);
}

FeedbackActions SetFeedbackActions(FeedbackActions actions) { return std::exchange(Installed(), std::move(actions)); }

}  // namespace box_feedback
