// The install jobs: Install for an engine that is not installed, Reinstall
// for one that is installed but incomplete. A front end owns its job and
// runs Main on an install thread; the job holds the front end only weakly.
#pragma once

#include <memory>
#include <string_view>

#include "src/impl/install_interface.h"

class InstallWrapper;

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<InstallWrapper> wrapper);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // The job's name in log lines ("Install", "Reinstall").
  virtual std::string_view Name() const = 0;
  // Runs the whole job on the calling thread.
  virtual void Main() = 0;

 protected:
  // Hands a notice to the front end when it still exists.
  void Notify(const InstallNotice& notice) const;

 private:
  std::weak_ptr<InstallWrapper> wrapper_;
};

class Install : public InstallImpl {
 public:
  // The first Install built in the process initialises libcurl.
  explicit Install(std::weak_ptr<InstallWrapper> wrapper);
  std::string_view Name() const override { return "Install"; }
  void Main() override;
};

class Reinstall : public InstallImpl {
 public:
  explicit Reinstall(std::weak_ptr<InstallWrapper> wrapper);
  std::string_view Name() const override { return "Reinstall"; }
  void Main() override;
};
