// The signal a self-updated child installer sends to the installer that
// started it once its own window is up, so that the parent can end.
//
// It travels on the per-user IPC channel of the parent ("nuvarel_installer_
// handover_<parent id>", the id the parent put on the child's command line
// as its window handle). The parent accepts it only from the process it
// spawned (the sender's pid from the connection's peer credentials; the
// channel already refuses other users) carrying the one-time token that the
// parent put on that child's command line; anything else is logged and
// ignored.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process/ipc.h"

namespace child_handover {

std::string ChannelName(uint64_t parent_id);
// 32 lower-case hexadecimal digits from the system's random source; empty
// when it cannot be read.
std::string NewToken();

// The child's side: true when the parent's listener got the message.
bool SendReady(uint64_t parent_id, std::string_view token);

// The parent's side: listens on its own thread from Start until destroyed;
// on_ready runs on that thread, once, for the first genuine message.
class Listener {
 public:
  Listener(uint64_t parent_id, std::string token, std::function<void()> on_ready);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Start();
  // The pid of the child once spawned; before it, every message is refused.
  void ExpectChild(pid_t pid) { child_pid_.store(pid); }
  const std::string& token() const { return token_; }
  // How many messages were refused so far.
  int refused() const { return refused_.load(); }

  // Whether a message from that sender is the genuine signal.
  bool Accepts(const platform::ipc::Message& message) const;

 private:
  void Run();

  std::string token_;
  std::function<void()> on_ready_;
  std::atomic<pid_t> child_pid_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  platform::ipc::Channel channel_;
  std::thread thread_;
};

}  // namespace child_handover
