#include "src/boot/initialize.h"

#include <ios>

#include "common/log/logger.h"
#include "platform/cmdline.h"
#include "platform/text.h"

namespace boot {

void Initialize() {
  Logger::GetInstance()->Start("nuvarel_install", std::ios_base::app);
  LogCallSite("[cmd]: {}")(platform::text::Utf16ToUtf8(platform::cmdline::CurrentCommandLine()));
}

void Uninitialize() { Logger::GetInstance()->Stop(); }

}  // namespace boot
