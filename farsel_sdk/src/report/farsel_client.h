// The public interface of the reporting SDK, the one header the installer
// includes: the SDK configuration, request priorities, the SDK log's levels
// and the static functions of FarselClient.
//
// The SDK keeps its own state (configuration, session id, its own log) and
// depends on nothing of the installer. Nothing here throws; failures are
// empty texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The configuration handed to the SDK at start-up. A default-made one (and the
// active configuration before start-up) has empty texts, transport_type 1,
// debug false, storage_enabled 1, stop_wait_ms 1000 and report_port 8081.
//
// The report server (host, port and RSA public key) is deployment data the
// caller reads from its own settings and hands over here: the SDK keeps no
// server or key of its own. Without a public key no event can be packed.
struct FarselConfig {
  std::string app_key;         // names the event database and the counter file; sent with every event
  int32_t transport_type = 1;  // 1: TCP uploads; any other value: uploads that always fail
  std::string spare_text_1;    // kept, read by nothing
  std::string spare_text_2;
  std::string spare_text_3;
  bool debug = false;           // true: the debug application key is used and the SDK log is written
  std::string db_path;          // folder of the event database (host path)
  int32_t storage_enabled = 1;  // non-zero: events are kept in the database until delivered
  int32_t stop_wait_ms = 1000;  // how long the transport's stop waits for its queue to drain
  std::string report_host;       // host name or IPv4 address of the report server
  uint16_t report_port = 8081;
  std::string report_public_key;  // PEM of the server's 1024-bit RSA public key (SubjectPublicKeyInfo)
};

namespace Farsel {

// Stored with each request; higher values are reloaded from the store first.
// The installer always uses kNormalPriority. Values leave the process (they
// are stored): do not renumber.
enum RequestPriority : int32_t {
  kNormalPriority = 0,
};

// Levels of the SDK log. kDebug and kInfo are both printed "Info", kWarn
// "Warn", kError "Error". Fixed numbers: callers pass them as integers.
enum LogLevel : int32_t {
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// An event's parameters: UTF-8 keys and values in byte-wise key order.
using ParamMap = std::map<std::string, std::string>;

}  // namespace Farsel

class FarselClient {
 public:
  // The active configuration: the defaults above until the SDK is started.
  static const FarselConfig& config();

  // A new random GUID as 36 upper-case characters without braces
  // ("8-4-4-4-12" hexadecimal digits), from the kernel's random source;
  // empty when that source fails.
  static std::string NewGuidString();

  // The session id of this process: a GUID made on first use, the same text
  // for the rest of the process (empty for the whole process when the first
  // GUID could not be made).
  static const std::string& FarselSessionId();

  // The UTF-8 file name of the running executable, read once.
  static const std::string& GetProcessName();
};
