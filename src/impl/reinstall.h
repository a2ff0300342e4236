// Reinstall: the job of a run in which the engine is installed but
// incomplete. It cannot be stopped, paused or resumed: those do nothing.
//
// Its repair stages build on this class; this far Main reports the start
// and ends the run with success.
#pragma once

#include <memory>
#include <string_view>

#include "src/impl/install_impl.h"

class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<IInstallNotify> notify);

  InstErrorCode Main() override;
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
  std::string_view Name() const override { return "Reinstall"; }
};
