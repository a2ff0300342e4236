/*
 * Maps a job stage to its fixed log name through one switch. Each case returns a string literal,
 * so the pointer stays valid for the whole run and the caller frees nothing.
 */
#include "src/impl/job_stage.h"

const char* InstallStageName(InstallStage stage) {
  switch (stage) {
    case InstallStage::None:
      return "None";
    case InstallStage::Start:
      return "Start";
    case InstallStage::DownloadBegin:
      return "DownloadBegin";
    case InstallStage::Downloading:
      return "Downloading";
    case InstallStage::DownloadComplete:
      return "DownloadComplete";
    case InstallStage::InstallBegin:
      return "InstallBegin";
    case InstallStage::Installing:
      return "Installing";
    case InstallStage::InstallEnd:
      return "InstallEnd";
    case InstallStage::Complete:
      return "Complete";
    case InstallStage::EnvironmentCheckPassed:
      return "EnvironmentCheckPassed";
    case InstallStage::EnvironmentCheckCancelled:
      return "EnvironmentCheckCancelled";
    case InstallStage::EnvironmentCheckTimeout:
      return "EnvironmentCheckTimeout";
    case InstallStage::EnvironmentCheckFailed:
      return "EnvironmentCheckFailed";
    case InstallStage::InstallerAlreadyRunning:
      return "InstallerAlreadyRunning";
    case InstallStage::HandedOverToUpdater:
      return "HandedOverToUpdater";
    case InstallStage::Error:
      return "Error";
    case InstallStage::Cancelled:
      return "Cancelled";
  }
  // Reached when the number matches no enumerator, for example 15 or 99 cast to InstallStage. With
  // no default label above, a compiler can warn about an enumerator that has no case.
  return "Unknown";
}
