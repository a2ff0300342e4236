/*
 * Carries one "ready" notice from a child process to its parent over a channel named after the
 * parent's id. The parent side runs a Listener, whose thread receives until a message passes
 * Accepts, calls the callback once and ends. SendReady is the child's side and must carry the same
 * token the Listener was given. Refused messages are logged and counted, and the wait goes on.
 */
#include "src/wrapper/child_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/log/logger.h"

namespace child_handover {
namespace {

constexpr char kReadyMessage[] = "child_installer_ready";

// Compares without stopping at the first difference.
bool SameSecret(std::string_view a, std::string_view b) {
  // An empty token matches nothing, not even another empty one.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string ChannelName(uint64_t parent_id) { return "nuvarel_installer_handover_" + std::to_string(parent_id); }

std::string NewToken() {
  unsigned char bytes[16];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  // A short read also gives the empty token, which Start turns down.
  if (got != static_cast<ssize_t>(sizeof bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: 0xa7 becomes "a7", so 16 bytes make 32 characters.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool SendReady(uint64_t parent_id, std::string_view token) {
  platform::ipc::Channel channel(ChannelName(parent_id), false);
  if (!channel.Connect(platform::ipc::Channel::Mode::kSender)) return false;
  const nlohmann::json message{{"message", kReadyMessage}, {"token", std::string(token)}};
  return channel.Send(message.dump());
}

Listener::Listener(uint64_t parent_id, std::string token, std::function<void()> on_ready)
    : token_(std::move(token)), on_ready_(std::move(on_ready)), channel_(ChannelName(parent_id), false) {}

Listener::~Listener() {
  // Run uses the channel until the join returns, so Disconnect comes last.
  stop_.store(true);
  channel_.Interrupt();
  if (thread_.joinable()) thread_.join();
  channel_.Disconnect();
}

bool Listener::Start() {
  if (token_.empty() || !channel_.Connect(platform::ipc::Channel::Mode::kReceiver)) return false;
  thread_ = std::thread(&Listener::Run, this);
  return true;
}

bool Listener::Accepts(const platform::ipc::Message& message) const {
  const pid_t expected = child_pid_.load();
  // Until child_pid_ is positive, even a genuine notice is refused, and it is not kept for later.
  if (expected <= 0 || message.sender_pid != expected) return false;
  // With exceptions off, malformed text parses to a discarded value, which is no object.
  const auto json = nlohmann::json::parse(message.data, nullptr, false);
  if (!json.is_object()) return false;
  const auto kind = json.find("message");
  const auto token = json.find("token");
  if (kind == json.end() || !kind->is_string() || *kind != kReadyMessage) return false;
  if (token == json.end() || !token->is_string()) return false;
  return SameSecret(token->get_ref<const std::string&>(), token_);
}

void Listener::Run() {
  bool done = false;
  while (!stop_.load() && !done) {
    const auto message = channel_.Receive(std::chrono::milliseconds(500));
    if (!message) continue;
    if (!Accepts(*message)) {
      LogCallSite("child installer msg refused from process {}")(message->sender_pid);
      ++refused_;
      continue;
    }
    done = true;
    // Runs on the listener's own thread, so the callback must not destroy the Listener: its
    // destructor would join the thread from itself.
    on_ready_();
  }
}

}  // namespace child_handover
