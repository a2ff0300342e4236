// The default sender: a request's own upload attempt and packing.
#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/request/uploader.h"
#include "farsel_sdk/src/report/transport/transport_mgr.h"

namespace {

class RequestSender : public TransportMgr::Sender {
 public:
  // The request posts its outcome to the process's manager, the only one
  // that uses this sender.
  void Run(TransportMgr&, const std::shared_ptr<FarselRequest>& request) override { request->Run(); }
  void Pack(FarselRequest& request) override { request.Pack(); }
  size_t CutUploads() override { return TcpConnection::CutAll(); }
  void ResumeUploads() override { TcpConnection::AllowNew(); }
};

}  // namespace

std::shared_ptr<TransportMgr::Sender> TransportMgr::DefaultSender() { return std::make_shared<RequestSender>(); }
