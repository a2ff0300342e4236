// Test helpers: the skins as the program gets them (the archive embedded as
// resource 102 "ZIPRES", handed to the toolkit's settings as start-up does)
// and the run-time changes the install window makes to its skin.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "platform/files/resources.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/ui.h"

namespace platform::ui {

inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace skin_test {

inline constexpr char kMainSkin[] = "nuvare_install_ui.xml";
inline constexpr char kMessageBoxSkin[] = "nuvare_install_messagebox.xml";
inline constexpr char kFeedbackBoxSkin[] = "nuvare_install_feedback_box.xml";

// The embedded archive, opened through the toolkit's settings.
inline std::shared_ptr<const SkinArchive> EmbeddedArchive() {
  const auto zip = resources::Find(resources::CurrentModule(), 102, u"ZIPRES");
  if (!zip || zip->empty()) return nullptr;
  PaintManager::SetResourceZip(*zip);
  return ResourceZipHandle();
}

// Loads a skin of the embedded archive; nullptr (and a test failure) when
// it cannot be loaded.
inline std::unique_ptr<Skin> Load(const SkinArchive& archive, const char* file) {
  std::string error;
  auto skin = LoadSkin(archive, file, &error);
  EXPECT_TRUE(skin) << file << ": " << error;
  return skin;
}

// What the install window does to its skin before it first shows: the tags
// hidden, the minimise button moved, and (for an app that is not a game)
// the requirements link hidden with the expand arrow moved after it.
inline void ApplyWindowStart(Skin& skin) {
  skin.FindControl("title_tag_label")->SetVisible(false);
  skin.FindControl("main_logo_tag_label")->SetVisible(false);
  skin.FindControl("mini_btn")->SetPadding({340, 16, 0, 0});
  skin.FindControl("config_req_btn")->SetVisible(false);
  skin.FindControl("expand_btn")->SetPadding({262, 4, 8, 0});
}

}  // namespace skin_test
}  // namespace platform::ui
