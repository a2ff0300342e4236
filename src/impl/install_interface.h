// How an install job talks to its front end: the stages it reports, the
// notice it reports them with and the result codes of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class InstallStage : int32_t {
  Start = 1,
  DownloadBegin = 2,
  Downloading = 3,
  DownloadComplete = 4,
  InstallBegin = 5,
  Installing = 6,
  InstallEnd = 7,
  Complete = 8,
  EnvironmentCheckPassed = 9,
  EnvironmentCheckCancelled = 10,
  EnvironmentCheckTimeout = 11,
  EnvironmentCheckFailed = 12,
  InstallerAlreadyRunning = 13,
  HandedOverToUpdater = 14,
  Error = 100,
  Cancelled = 101,
};

// The run's result, which is also the process exit code.
enum InstErrorCode : int32_t {
  kInstSuccess = 0,
  kInstComponentInfo = 1,
  kInstDownload = 2,
  kInstSetupProgram = 3,
  kInstRegistry = 4,
  kInstExtraction = 5,
  kInstMd5 = 7,
  kInstArchiveLibrary = 8,
  kInstIntegrity = 9,
  kInstLockLost = 101,
  kInstCancelled = 102,
  kInstClientLaunch = 105,
  kInstHandedOver = 106,
  kInstRepairFailed = 107,
};

struct InstallNotice {
  InstallNotice(InstallStage s = InstallStage::Start) : stage(s) {}  // NOLINT: a notice is its stage
  InstallStage stage;
  std::optional<int32_t> component_type;
  std::optional<int32_t> percent;
  std::optional<int32_t> count;
  std::optional<std::string> detail;
};

// What a front end offers its job. PostInstallCtrl may be called from any
// thread; the front end handles the notice on its own thread
// (OnInstallCtrl).
class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  virtual void PostInstallCtrl(const InstallNotice& notice) = 0;
  virtual void OnInstallCtrl(const InstallNotice& notice) = 0;

 protected:
  // Registers the front end's IPC handlers. The handlers for the client's
  // messages come with the install engine; a front end has none before.
  void InitIpc() {}
};
