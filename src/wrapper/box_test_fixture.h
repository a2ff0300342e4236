// Test fixture of the boxes: a headless runtime with the program's own skins
// (the embedded resource 102), recording feedback actions, the recorded
// report events, and a script of user steps run inside the box's modal loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "common/log/logger.h"
#include "common/report/reporter.h"
#include "platform/files/resources.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/ui_window.h"
#include "src/global_config.h"
#include "src/wrapper/box_window.h"
#include "src/wrapper/feedback_actions.h"
#include "testing/scoped_root.h"

namespace box_test {

// A plain window of the main skin standing in for the install window.
class OwnerWindow : public platform::ui::Window {
 public:
  std::string WindowClassName() const override { return "nuvarel_install"; }
  std::string SkinFile() const override { return "nuvare_install_ui.xml"; }
  bool HandleCustomMessage(platform::ui::Message& message) override {
    handled.push_back(message.id);
    if (on_message) on_message(message);
    return true;
  }
  void Notify(const platform::ui::Notification& notification) override {
    if (notification.type == platform::ui::NotifyType::kTimer && on_timer) on_timer(notification);
  }
  std::vector<uint32_t> handled;
  std::function<void(platform::ui::Message&)> on_message;
  std::function<void(const platform::ui::Notification&)> on_timer;
};

struct FeedbackCall {
  std::string what;  // "link" or "page"
  std::string link;
  bool with_diagnosis = false;
  bool operator==(const FeedbackCall&) const = default;
};

inline void PrintTo(const FeedbackCall& c, std::ostream* os) {
  *os << c.what << "(" << c.link << ", " << c.with_diagnosis << ")";
}

class BoxTest : public ::testing::Test {
 protected:
  using Step = std::function<void(platform::ui::Window& box)>;

  void SetUp() override {
    Logger::GetInstance()->Start("box_test", std::ios_base::trunc);
    platform::ui::SetLogSink([](std::string_view) {});
    const auto zip = platform::resources::Find(platform::resources::CurrentModule(), 102, u"ZIPRES");
    ASSERT_TRUE(zip && !zip->empty());
    platform::ui::PaintManager::SetResourceZip(*zip);
    runtime_ = std::make_unique<platform::ui::HeadlessRuntime>();
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    previous_actions_ = box_feedback::SetFeedbackActions({[this](const std::string& link, bool diagnosis) {
                                                            feedback_calls_.push_back({"link", link, diagnosis});
                                                          },
                                                          [this](bool diagnosis) {
                                                            feedback_calls_.push_back({"page", "", diagnosis});
                                                          }});
    box_window::SetOpenObserver([this](platform::ui::Window& box) {
      opened_states_.push_back(runtime_->State(box));
      Next(box, 0);
    });
  }

  void TearDown() override {
    box_window::SetOpenObserver({});
    box_feedback::SetFeedbackActions(previous_actions_);
    runtime_.reset();
    platform::ui::SetLogSink(nullptr);
    Logger::GetInstance()->Stop();
  }

  // The user's steps once the box is open, each run when the box's loop is
  // idle.
  void Script(std::vector<Step> steps) { steps_ = std::move(steps); }
  // A click that must reach a shown control.
  Step ClickOn(std::string name) {
    return [this, name](platform::ui::Window& box) { EXPECT_TRUE(runtime_->Click(box, name)) << name; };
  }

  std::vector<nuvarel_report::RecordedEvent> Events(const std::string& name) {
    return nuvarel_report::Reporter::GetInstance()->EventsNamed(name);
  }

  testing_support::ScopedRoot root_;
  std::unique_ptr<platform::ui::HeadlessRuntime> runtime_;
  std::vector<FeedbackCall> feedback_calls_;
  std::vector<platform::ui::HeadlessRuntime::WindowState> opened_states_;

 private:
  void Next(platform::ui::Window& box, size_t i) {
    if (i >= steps_.size()) return;
    runtime_->WhenIdle([this, &box, i] {
      steps_[i](box);
      Next(box, i + 1);
    });
  }

  std::vector<Step> steps_;
  box_feedback::FeedbackActions previous_actions_;
};

}  // namespace box_test
