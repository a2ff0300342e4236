// FarselRequest's building, packing and upload attempt, and the reading of
// the server's answer.
#include <string>

#include "farsel_sdk/src/report/pack/pack_request.h"
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/request/uploader.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"

namespace {

constexpr int kPackTries = 3;

uint16_t BigEndian16(std::string_view bytes) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]));
}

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
  // Bytes that are not a whole verdict (cut short, a stray byte, another
  // protocol) say nothing about the event: the attempt failed and is made
  // again. Only a server that closes without a byte counts as delivered.
  utils::LogRequest("Reponse_Parse_Failed", *this);
  return false;
}

void FarselRequest::AddReloadParams() {
  params["load_from_db_uploader"] = FarselClient::GetProcessName();
  params["load_from_db_session_id"] = FarselClient::FarselSessionId();
  params["load_from_db_time"] = std::to_string(load_time);
}

std::optional<codec::SocketResponsePackage> ParseSocketResponse(std::string_view received) {
  if (received.size() < 4 || BigEndian16(received) != received.size() || !received.ends_with("\r\n")) {
    return std::nullopt;
  }
  codec::InputStream in;
  codec::SocketResponsePackage envelope;
  if (in.SetBuffer(received.substr(2, received.size() - 4)) != codec::kOk || envelope.Read(in) != codec::kOk) {
    return std::nullopt;
  }
  return envelope;
}
