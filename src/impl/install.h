// Install: the job of a run in which the engine is not yet installed.
// The first Install built in the process starts libcurl.
//
// Its stages (component list, download, install, hand-over to a newer
// installer) build on this class; this far Main reports the start and ends
// the run with success, and Stop, Pause and Resume set the control state.
#pragma once

#include <memory>
#include <string_view>

#include "src/impl/install_impl.h"

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);

  InstErrorCode Main() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  std::string_view Name() const override { return "Install"; }

  // The install stage (install_stage_impl.cpp): unpacks and sets up every
  // component and completes the engine's registry values; 0 on success.
  InstErrorCode InstallStageImpl();

 protected:
  // True when the component list is there (after a download stage it is
  // filled already).
  bool RequestComponentInfo();
  // The component list came from the OEM cache.
  bool from_oem_cache_ = false;
};
