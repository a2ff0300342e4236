// The device identities that go with the installer's events and web
// requests: the reporting SDK's device id (the device guid) and the id of the
// maker's device-identity service, fetched from its optional library
// (tavox_sdk.h) and kept once known. Nothing here fails its caller: an
// unavailable id is the empty text, and a failed start of the library is
// tried again at the next call.
#pragma once

#include <string>

namespace tavox_drun {

class TavoxDrun {
 public:
  // Whether the process's channel is not the "Corvane" one (never, in this
  // build). The first call logs the answer once.
  static bool isDrun();
  // The service's id, or empty for a Drun process.
  static std::string GetTvx36();
  // The service's id, fetched once and then kept; empty while unavailable.
  static std::string GetTvx36Cached();
  // The reporting SDK's device id.
  static std::string GetDeviceGuid();
  // Starts the library once: first with {"GUID": device id} and flag true,
  // then with no parameters and flag false; true once it is ready.
  static bool InitSdk();
};

}  // namespace tavox_drun
