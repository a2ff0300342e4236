// A local web-API server for tests, on 127.0.0.1 and a free port, over HTTP
// or HTTPS (with a TestCa's server certificate). Each path answers with a
// scripted reply: a status and body, a delay, a redirect or a connection
// dropped in the middle of the body. Every request is recorded with its
// headers, body and multipart parts, and its request signature is checked
// with the signing key the server is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class TestCa;

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (ended early when the server stops).
  std::chrono::milliseconds delay{0};
  // Answers with this status (302 unless set otherwise) and a Location header.
  std::string redirect_to;
  // Announces the whole body's length, sends half of it and closes the
  // connection.
  bool drop = false;

  static ScriptedReply Body(std::string body, int status = 200);
  static ScriptedReply Redirect(std::string location, std::string body, int status = 302);
  static ScriptedReply Delayed(std::string body, std::chrono::milliseconds delay);
  static ScriptedReply Dropped(std::string body);
};

struct FormPart {
  std::string name;
  std::string filename;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  // Header names as the client sent them; order is by name, ignoring case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<FormPart> parts;  // multipart/form-data parts, in order
  // Whether the request carried "Raz-Access-Signature" and whether it is
  // the MD5 of body, timestamp, signing key and nonce.
  bool signed_request = false;
  bool signature_valid = false;

  bool HasHeader(const std::string& name) const;
  // Value of the first header of that name (ignoring case); empty when none.
  std::string Header(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
};

class WebApiServer {
 public:
  // HTTPS with the CA's certificate of that name when ca is given.
  explicit WebApiServer(const TestCa* ca = nullptr, const std::string& certificate = "server");
  ~WebApiServer();
  WebApiServer(const WebApiServer&) = delete;
  WebApiServer& operator=(const WebApiServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving. False on failure.
  bool Start();
  void Stop();

  int port() const { return port_; }
  bool https() const { return https_; }
  // "127.0.0.1:<port>" and "<scheme>://127.0.0.1:<port><path>".
  std::string HostPort() const;
  std::string Url(const std::string& path) const;

  // The reply of a path (any method); unscripted paths answer 404 "no script".
  void Script(const std::string& path, ScriptedReply reply);
  // A reply for the next request of the path only; several queue up in
  // order, and the path's standing script follows once they are used.
  void ScriptOnce(const std::string& path, ScriptedReply reply);
  // The key signatures are checked with.
  void SetSigningKey(std::string key);

  std::vector<RecordedRequest> Requests() const;
  // Waits until count requests are recorded or the deadline passes.
  bool WaitForRequests(size_t count, std::chrono::milliseconds deadline) const;

  static std::string Md5LowerHex(const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool https_ = false;
  int port_ = 0;
};

}  // namespace testing_support
