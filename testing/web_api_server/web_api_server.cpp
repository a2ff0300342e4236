/*
 * Runs an HTTP library server on a thread of its own and answers from replies the test has
 * scripted. For each request a library worker records it, checks its signature, picks a reply and
 * writes it out, while the test's thread changes the scripts or reads the records. One mutex
 * guards what the two sides share, and one condition variable announces new records, the worker
 * pool and the stop. Start has to succeed before HostPort or Url give a usable address, since the
 * port is 0 until then.
 */
#include "testing/web_api_server/web_api_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <deque>

#include "testing/web_api_server/test_ca.h"

namespace testing_support {

namespace {

// Header names compare without regard to case, as HTTP has it.
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

ScriptedReply ScriptedReply::Body(std::string body, int status) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A non-empty location is what makes the handler treat the reply as a redirect; an empty one gives
// an ordinary body with this status.
ScriptedReply ScriptedReply::Redirect(std::string location, std::string body, int status) {
  ScriptedReply r = Body(std::move(body), status);
  r.redirect_to = std::move(location);
  return r;
}

ScriptedReply ScriptedReply::Delayed(std::string body, std::chrono::milliseconds delay) {
  ScriptedReply r = Body(std::move(body));
  r.delay = delay;
  return r;
}

ScriptedReply ScriptedReply::Dropped(std::string body) {
  ScriptedReply r = Body(std::move(body));
  r.drop = true;
  return r;
}

bool RecordedRequest::HasHeader(const std::string& name) const { return HeaderCount(name) > 0; }

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

size_t RecordedRequest::HeaderCount(const std::string& name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); }));
}

// The handlers reach this through a raw pointer, so it must outlive the server's threads; Stop
// joins the serving thread before the destructor lets it go.
struct WebApiServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  // Three waits share this: a delayed reply, Start and WaitForRequests. Each checks its own
  // condition, so notifications go to all waiters.
  mutable std::condition_variable changed;
  bool stopping = false;
  bool workers_made = false;  // the server's pool of worker threads exists
  std::map<std::string, ScriptedReply> script;
  std::map<std::string, std::deque<ScriptedReply>> once;  // used up before script
  std::string signing_key;
  std::vector<RecordedRequest> requests;

  void Handle(const httplib::Request& req, httplib::Response& res);
};

// Each byte gives two digits, high half first: 0xa3 becomes "a3" and 0x0f becomes "0f", so the 16
// bytes of an MD5 make 32 characters.
std::string WebApiServer::Md5LowerHex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

void WebApiServer::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  // For the target "/a?x=1&y=2" this keeps "x=1&y=2", undecoded and without the question mark.
  if (auto q = req.target.find('?'); q != std::string::npos) record.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The server adds these for itself; they are not what the client sent.
    if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
    record.headers.emplace_back(k, v);
  }
  record.body = req.body;
  for (const auto& [name, part] : req.files) record.parts.push_back({part.name, part.filename, part.content});

  ScriptedReply reply;
  {
    std::unique_lock lock(mutex);
    const std::string signature = record.Header("Raz-Access-Signature");
    record.signed_request = record.HasHeader("Raz-Access-Signature");
    if (record.signed_request) {
      // The order is part of the signature: body, timestamp, key, nonce. A missing timestamp or
      // nonce header counts as empty text.
      const std::string text =
          record.body + record.Header("Raz-Access-Timestamp") + signing_key + record.Header("Raz-Access-Nonce");
      // Until a key is set no signature is valid. The comparison is exact, so upper-case hex
      // digits do not match.
      record.signature_valid = !signing_key.empty() && signature == Md5LowerHex(text);
    }
    // The record is moved away here and must not be used below. It is published before the delay,
    // so a test can wait for a request whose reply is still held back.
    requests.push_back(std::move(record));
    changed.notify_all();
    auto it = script.find(req.path);
    // With two queued replies and a standing script, the first two requests get the queued ones in
    // order and the third gets the script. A queue works without any standing script; once used
    // up, the path answers 404.
    if (auto first = once.find(req.path); first != once.end() && !first->second.empty()) {
      reply = std::move(first->second.front());
      first->second.pop_front();
    } else if (it == script.end()) {
      reply.status = 404;
      reply.body = "no script";
    } else {
      // Copied, not moved, because the standing reply serves later requests too.
      reply = it->second;
    }
    if (reply.delay.count() > 0) {
      // The wait gives up the mutex, so other requests and the test's calls go on meanwhile. Stop
      // sets the flag and ends it early.
      changed.wait_for(lock, reply.delay, [this] { return stopping; });
    }
  }

  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // A redirect is complete here, so drop has no effect on a reply that also has a location.
  if (!reply.redirect_to.empty()) {
    res.status = reply.status;
    res.set_header("Location", reply.redirect_to);
    res.set_content(reply.body, "text/plain");
    return;
  }
  res.status = reply.status;
  if (reply.drop) {
    // The library calls the provider after this handler has returned, so the body is kept alive by
    // the lambda's shared pointer.
    auto body = std::make_shared<std::string>(reply.body);
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               // Of a 10-byte body the length announced is 10 and 5 bytes are
                               // sent.
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;  // closes the connection mid-body
                             });
    return;
  }
  res.set_content(reply.body, "application/json");
}

WebApiServer::WebApiServer(const TestCa* ca, const std::string& certificate) : impl_(std::make_unique<Impl>()) {
  if (ca) {
    https_ = true;
    impl_->server =
        std::make_unique<httplib::SSLServer>(ca->cert_path(certificate).c_str(), ca->key_path(certificate).c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  // The library makes its worker threads once its accept loop runs: Start
  // waits for them too, so that a test counting the process's threads counts
  // them all from the start.
  impl_->server->new_task_queue = [impl = impl_.get(), make = impl_->server->new_task_queue] {
    // The library's own factory was copied into the capture before being replaced, so this call
    // makes the usual pool and does not call itself.
    httplib::TaskQueue* pool = make();
    std::lock_guard lock(impl->mutex);
    impl->workers_made = true;
    impl->changed.notify_all();
    return pool;
  };
  // One request per connection: no idle kept-alive connection holds a worker, and each request of
  // a client connects anew.
  impl_->server->set_keep_alive_max_count(1);
  // A busy test machine may take seconds between the client's reads and
  // writes; the library's 5 s would end the exchange under the test.
  impl_->server->set_read_timeout(120, 0);
  impl_->server->set_write_timeout(120, 0);
}

WebApiServer::~WebApiServer() { Stop(); }

bool WebApiServer::Start() {
  // For HTTPS this is false when the certificate or key could not be loaded.
  if (!impl_->server->is_valid()) return false;
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  // Stop only takes effect once the accept loop runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The accept loop and the worker pool share one deadline of 10 seconds. On a timeout the thread
  // is left to Stop, which the destructor calls.
  while (!impl_->server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  // The flag is set under the same mutex, so a pool made before this point is seen at once and no
  // wake-up is lost.
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_until(lock, deadline, [this] { return impl_->workers_made; });
}

// The flag goes first: a handler in a long delay would otherwise hold up the join until its delay
// ran out. A second call is harmless, as the thread is then no longer joinable.
void WebApiServer::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string WebApiServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string WebApiServer::Url(const std::string& path) const {
  return std::string(https_ ? "https://" : "http://") + HostPort() + path;
}

void WebApiServer::Script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script[path] = std::move(reply);
}

void WebApiServer::ScriptOnce(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->once[path].push_back(std::move(reply));
}

void WebApiServer::SetSigningKey(std::string key) {
  std::lock_guard lock(impl_->mutex);
  impl_->signing_key = std::move(key);
}

std::vector<RecordedRequest> WebApiServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool WebApiServer::WaitForRequests(size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  // The count covers all requests since the server was made, not those since this call, so a test
  // waiting for one more passes the earlier number plus one.
  return impl_->changed.wait_for(lock, deadline, [&] { return impl_->requests.size() >= count; });
}

}  // namespace testing_support
