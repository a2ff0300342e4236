// The result codes of a run.
//
// They leave the process as its exit code, which the SDK and older
// installers read: do not renumber existing values.
#pragma once

#include <cstdint>

// The run's result: the value of Main, kept as the run's exit code in the
// configuration and returned as the process exit code.
enum InstErrorCode : int32_t {
  kInstSuccess = 0,
  kInstComponentInfo = 1,   // the component list could not be obtained
  kInstDownload = 2,        // a component download failed
  kInstSetupProgram = 3,    // a component's setup program failed
  kInstRegistry = 4,        // the registry could not be prepared
  kInstExtraction = 5,      // a component could not be extracted
  kInstMd5 = 7,             // a component's MD5 did not match
  kInstArchiveLibrary = 8,  // the 7-Zip library could not be written out
  kInstIntegrity = 9,       // the main component's integrity check failed
  kInstDiskSpace = 10,      // a target disk has less free space than the component list needs
  kInstLockLost = 101,      // the single-instance lock was lost in a failed hand-over
  kInstCancelled = 102,     // the run was stopped
  kInstClientLaunch = 105,  // the client could not be launched
  kInstHandedOver = 106,    // the run was handed over to a newer installer
  kInstRepairFailed = 107,  // the repair failed
  kInstSettingsFile = 110,  // the deployment settings file the environment names, or a folder a run
                            // as root would use, cannot be used
  kInstRootUnusable = 111,  // the machine root cannot be used (the installer lock cannot be taken)
};
