// The public interface of the reporting SDK, the one header the installer
// includes: the SDK configuration, request priorities, the SDK log's levels
// and the static functions of FarselClient.
//
// The SDK keeps its own state (configuration, session id, its own log) and
// depends on nothing of the installer. Nothing here throws; failures are
// empty texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

// The configuration handed to the SDK at start-up. A default-made one (and the
// active configuration before start-up) has empty texts, transport_type 1,
// debug false, storage_enabled 1, stop_wait_ms 1000 and report_port 8081.
//
// The report server (host, port and RSA public key) and the debug application
// key are deployment data the caller reads from its own settings and hands
// over here: the SDK keeps no server or key of its own. Without a public key
// no event can be packed.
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
  std::string report_host;      // host name or IPv4 address of the report server
  uint16_t report_port = 8081;
  std::string report_public_key;  // PEM of the server's 1024-bit RSA public key (SubjectPublicKeyInfo)
  std::string debug_app_key;      // replaces app_key when debug is true
  // The machine's ANSI code page (a Windows code-page number such as 936):
  // parameter values that are not valid UTF-8 are read in it. 0 (the
  // default, also before start-up) reads them as UTF-8 (code page 65001).
  int32_t ansi_code_page = 0;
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

// A parameter asked for anew at every event; it must be safe to call from
// several reporting threads at once and must not throw.
using ParamGetter = std::function<std::string()>;
using ParamGetterMap = std::map<std::string, ParamGetter>;

// Told when the event store is found damaged, or not a regular file, at
// start-up and set aside for a fresh one (the events in it are no longer
// sent), and when a journal of it ("-wal", "-shm") is not a regular file and
// is set aside alone (the store goes on): the path set aside, the name it is
// kept under and whether the move worked. Called on the
// transport's thread; the SDK log says it too, when it is on. The SDK's host
// sets one before InitSDK to put it in its own log; null (the default) tells
// no one.
using StoreSetAsideHandler = void (*)(const std::string& damaged, const std::string& kept, bool moved);
// Sets the handler; returns the previous one.
StoreSetAsideHandler SetStoreSetAsideHandler(StoreSetAsideHandler handler);

// Told when one of the SDK's own files (its machine-id share, its session
// and counter locks, the counter file, its profile, its log) is found to be
// something other than a regular file and is set aside for a fresh one: the
// path, the name it is kept under and whether the move worked. Called on
// the thread that met it, also before InitSDK; the SDK log says it too
// (the counter file's), when it is on. The host sets one during its static
// initialisation to put it in its own log; null (the default) tells no one.
using FileSetAsideHandler = void (*)(const std::string& odd, const std::string& kept, bool moved);
// Sets the handler; returns the previous one.
FileSetAsideHandler SetFileSetAsideHandler(FileSetAsideHandler handler);

// The host's stop for the waits for the locks of the SDK's files that
// processes share (the machine-id share, the profile, the session and
// counter files' locks): asked with 0 at the start of such a wait and every
// 50 ms during it, it answers true when the wait is to be given up at once;
// when the SDK cannot wait in the kernel's queue, it is each pause between
// tries instead, waiting at most the time given. Such a wait ends anyway
// after kSharedFileLockWait (a second): the file is then used as one that
// could not be locked. It is also each pause of the event store's wait for another
// process's write (up to 5 s in all): true gives that wait up at once, and
// the statement fails as at the end of its wait. Null (the default): no
// stop. The host sets one during its static initialisation that answers its
// stop. Returns the previous one.
using FileLockPause = bool (*)(std::chrono::milliseconds);
FileLockPause SetFileLockPause(FileLockPause pause);

// Told once per file and process, on the waiting thread, when a wait for
// another process's lock on one of the SDK's files is no longer a moment's:
// the event store's after about a second, a shared file's (the machine-id
// share, the profile, the session and counter files' locks) after half of
// its bound (kSharedFileLockWait, a second). The file's path and the bound
// of the wait. The SDK log says it too, when it is on. The host sets one
// during its static initialisation to name the held file as it names its
// own held files; null (the default) tells no one. Returns the previous one.
using FileLockWaitHandler = void (*)(const std::string& path, std::chrono::milliseconds limit);
FileLockWaitHandler SetFileLockWaitHandler(FileLockWaitHandler handler);

// Builds the SDK's process-wide objects (its configuration, common
// parameters, getters, the profile cache and the transport manager with its
// idle worker pool) in that order, so a program can have them exist before
// its main function. Building them later, on first use, is as good.
void BuildStaticObjects();

}  // namespace Farsel

// The SDK's entry points, all static. Start-up order: InitSDK, then
// set_common_params and set_common_param_getters on the same thread, before
// events are reported from other threads; the configuration, the common
// parameters and the getters are not changed afterwards (they are read
// without a lock). Report may be called from any thread, also before
// InitSDK (the event then goes without common parameters and getters and is
// sent once the transport starts).
class FarselClient {
 public:
  // Keeps the configuration (the debug key in app_key when debug is set;
  // the SDK log switched off unless debug), fixes the event counter's file
  // and starts the transport. Call once.
  static void InitSDK(const FarselConfig& config);
  // Stops the transport (waiting at most stop_wait_ms for its queue) and the
  // SDK log.
  static void UninitSDK();

  // Merges the values (made valid UTF-8) into the common parameters; keys
  // not given keep their value. Adds "A3" (the device id) when missing.
  static void set_common_params(const Farsel::ParamMap& values);
  static const Farsel::ParamMap& common_params();
  // Replaces the getters by a copy of the given map.
  static void set_common_param_getters(const Farsel::ParamGetterMap& getters);
  static const Farsel::ParamGetterMap& common_param_getters();

  // Prepares the event's complete parameter map, wraps it in a request and
  // queues it for upload. Nothing is returned; a request that cannot be
  // packed is dropped (and logged in the SDK log).
  static void Report(const std::string& event_code, const Farsel::ParamMap& params,
                     Farsel::RequestPriority priority = Farsel::kNormalPriority);

  // The device id: the machine id as 32 lower-case hexadecimal digits, made
  // once for the processes of this executable that run at the same time.
  static const std::string& FarselDeviceId();

  // Switches the SDK log on with a minimum level.
  static void SetLogLevel(Farsel::LogLevel level);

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

  // The text itself when it is valid UTF-8 (by the SDK's rule); otherwise the
  // text read in the configured ANSI code page and converted to UTF-8; when
  // that gives nothing valid, "Invalid UTF-8 String".
  static std::string ToValidUtf8(const std::string& text);
  // into[key] = value for every pair of from, the value made valid UTF-8
  // when convert is true.
  static void MergeParams(Farsel::ParamMap& into, const Farsel::ParamMap& from, bool convert);
  // The event counter's file: "<app_data>/Corvane/FarselConfig/<app_key>.ini";
  // empty while no application key is known (the counter then counts in the
  // process only). Fixed the first time it is asked for with a key.
  static std::u16string GetConfigIniPath();
  // Advances the event counter ("A100") and returns its new value.
  static std::u16string NextLogId();

 protected:
  // The complete parameter map of one event: its own parameters, then the
  // common parameters, then the SDK's keys, then the getters, each layer
  // replacing the keys it shares with the earlier ones.
  static Farsel::ParamMap PrepareParams(const std::string& event_code, const Farsel::ParamMap& params, int64_t now_ms);
};
