// The event request record that every unit of the SDK shares: one event on its
// way to the report server, with its stored row id, its times, attempts,
// priority, parameters and packed frame. Always owned through a shared
// pointer (it can hand out shared pointers to itself); its fields are changed
// only by the thread that holds it at the time.
//
// A request is made with FarselRequest::Build, which chooses its uploader and
// packs its frame. Run makes one upload attempt and posts its outcome to the
// transport manager; the server's answer counts as delivered when it is a
// verdict with a result code other than -1, when the server closed without
// a byte (it may do so when it has taken the event), and when the answer
// yields no verdict; only a verdict -1 (or no answer at all: an upload that
// failed) is a failed attempt.
//
// Also here: the parameters' JSON text as the store keeps it, and the trace
// line the SDK writes for a request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "farsel_sdk/src/report/codec/records.h"
#include "farsel_sdk/src/report/farsel_client.h"

class FarselUploader;

class FarselRequest : public std::enable_shared_from_this<FarselRequest> {
 public:
  // A fresh record: numbers 0, no frame, no uploader. Build makes a whole
  // request.
  FarselRequest(std::string event_code, Farsel::ParamMap params)
      : event_code(std::move(event_code)), params(std::move(params)) {}

  // A request for the event: the TCP uploader when the configuration's
  // transport type is 1 (else one that always fails), and the frame packed.
  static std::shared_ptr<FarselRequest> Build(std::string event_code, Farsel::ParamMap params);

  // Packs event_code and params into frame, trying up to three times; frame
  // is empty when every try failed (such a request is never delivered).
  void Pack();

  // One upload attempt to the configured report server: report_count + 1,
  // then exactly one of TransportMgr::PostSucceed or PostFailed. The request
  // must be owned by a shared pointer.
  void Run();

  // Whether an answer counts as delivered: anything but a verdict whose
  // result code is -1. An empty answer and one that yields no verdict are
  // traced in the SDK log.
  bool CheckResponse(std::string_view response);

  // Marks a request rebuilt from the store: "load_from_db_uploader" (this
  // executable's name), "load_from_db_session_id" and "load_from_db_time"
  // (load_time in decimal). They reach the wire with the next Pack.
  void AddReloadParams();

  int64_t id = 0;             // row id in the store; 0 while not stored
  int64_t event_time = 0;     // ms since 1970 (UTC) at which the event was accepted
  uint32_t report_count = 0;  // upload attempts made so far
  int64_t load_time = 0;      // ms since 1970 of the last rebuild from the store; 0 for a fresh event
  int32_t priority = Farsel::kNormalPriority;
  std::string event_code;
  std::string frame;  // the packed upload frame; empty when packing failed
  Farsel::ParamMap params;
  std::shared_ptr<FarselUploader> uploader;
};

// The envelope of an answer, read from the bytes received without their
// first two (the length) and last two (CR LF), neither of which is checked.
// Fields that do not read keep their defaults; none only when the bytes
// cannot be held.
std::optional<codec::SocketResponsePackage> ParseSocketResponse(std::string_view received);

namespace Farsel {

// The parameters as one compact JSON object (keys sorted, every value a
// string), as the store keeps them. Keys and values that are not valid UTF-8
// have each malformed sequence replaced by U+FFFD; this never throws.
std::string ParamsToJson(const ParamMap& params);

// The parameters back from stored JSON text; nullopt unless the text is one
// JSON object whose values are all strings.
std::optional<ParamMap> ParamsFromJson(std::string_view text);

}  // namespace Farsel

namespace utils {

// One Info line of the SDK log: "<tag>, event_code=<code>, log_id=<log_id>,
// event_time=<event_time>, report_count=<count>", the two middle values from
// the request's parameters (empty when missing).
void LogRequest(std::string_view tag, const FarselRequest& request);

}  // namespace utils
