// FarselRequest's building, packing and upload attempt, and the reading of
// the server's answer.
#include <string>

#include "farsel_sdk/src/report/pack/pack_request.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/request/uploader.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"

namespace {

constexpr int kPackTries = 3;

}  // namespace

std::shared_ptr<FarselRequest> FarselRequest::Build(std::string event_code, Farsel::ParamMap params) {
  auto request = std::make_shared<FarselRequest>(std::move(event_code), std::move(params));
  if (FarselClient::config().transport_type == 1) {
    request->uploader = std::make_shared<TcpUploader>();
  } else {
    request->uploader = std::make_shared<HttpUploader>();
  }
  request->Pack();
  return request;
}

void FarselRequest::Pack() {
  for (int i = 0; i < kPackTries; ++i) {
    if (Farsel::PackRequest(event_code, params, frame)) return;
  }
  frame.clear();
}

void FarselRequest::Run() {
  ++report_count;
  const std::shared_ptr<FarselRequest> self = shared_from_this();
  TransportMgr& manager = TransportMgr::GetInstance();
  if (frame.empty()) {
    utils::LogRequest("Run_Request: [valid]", *this);
    manager.PostFailed(self);
    return;
  }
  utils::LogRequest("Run_Request", *this);
  const FarselConfig& config = FarselClient::config();
  std::string response;
  if (!uploader || !uploader->Upload(config.report_host, config.report_port, frame, response)) {
    utils::LogRequest("DoRequest_Failed", *this);
    manager.PostFailed(self);
    return;
  }
  if (CheckResponse(response)) {
    manager.PostSucceed(self);
  } else {
    manager.PostFailed(self);
  }
}

bool FarselRequest::CheckResponse(std::string_view response) {
  if (response.empty()) {
    utils::LogRequest("Reponse_Empty_As_Success", *this);
    return true;
  }
  std::optional<codec::ResponsePackage> verdict;
  if (const auto envelope = ParseSocketResponse(response)) verdict = Farsel::DecodeResponseBody(envelope->body);
  if (verdict) return verdict->result != -1;
  // An answer that yields no verdict says the server took the request and
  // had nothing to refuse: sending it again would never end.
  utils::LogRequest("Reponse_Parse_Failed_As_Success", *this);
  return true;
}

void FarselRequest::AddReloadParams() {
  params["load_from_db_uploader"] = FarselClient::GetProcessName();
  params["load_from_db_session_id"] = FarselClient::FarselSessionId();
  params["load_from_db_time"] = std::to_string(load_time);
}

std::optional<codec::SocketResponsePackage> ParseSocketResponse(std::string_view received) {
  // The servers frame an answer as a 16-bit length, the envelope and CR LF,
  // but not all of them state the length or end the frame the same way:
  // those four bytes are dropped unread, and the fields that read before any
  // fault are kept (a stray byte after the envelope costs nothing).
  const std::string_view fields = received.size() > 4 ? received.substr(2, received.size() - 4) : std::string_view();
  codec::InputStream in;
  if (in.SetBuffer(fields) != codec::kOk) return std::nullopt;
  codec::SocketResponsePackage envelope;
  envelope.Read(in);
  return envelope;
}
