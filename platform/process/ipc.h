// Named broadcast channels between the processes of the engine family, in a
// Global and a Local namespace.
//
// A channel is a folder <root>/ipc/Global/<name> or <root>/ipc/Local-<uid>/<name>
// (uid: the login user). Each receiver binds a Unix SOCK_SEQPACKET socket
// "slot-00" .. "slot-31" there, so a channel has room for 32 receivers; senders
// take no room. A send connects to every bound slot and writes the whole message
// on its own connection, so every receiver gets every message, of any length up
// to kMaxMessageSize. The receiver learns the sender's pid and uid from the
// connection (SO_PEERCRED) and accepts only senders of its own user or root.
// Folders and sockets are owner-only; an elevated process hands what it creates
// to the login user, so both sides of an elevation boundary share the channels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ipc {

inline constexpr int kMaxReceivers = 32;
// Larger messages are refused by the sender and dropped by the receiver.
inline constexpr std::size_t kMaxMessageSize = 64u << 20;

// One message as the receiver got it, with the sender's credentials.
struct Message {
  std::string data;
  pid_t sender_pid = 0;
  uid_t sender_uid = 0;
};

// A channel name becomes a folder name: non-empty, at most 200 bytes, no '/'
// or NUL, not "." or "..".
bool IsValidChannelName(std::string_view name);

// The folder of a namespace under the current root (it may not exist yet).
std::filesystem::path NamespaceDir(bool global);

class Channel {
 public:
  enum class Mode { kNone, kSender, kReceiver };

  Channel(std::string name, bool global);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& name() const { return name_; }
  bool global() const { return global_; }
  bool connected() const;

  // A sender needs nothing but a valid name. A receiver claims a free slot:
  // false when the name is invalid, the folder cannot be made or all 32 slots
  // are taken by live receivers (slots of dead processes are reclaimed).
  bool Connect(Mode mode);

  // Sends to every receiver bound at this moment; true when at least one got
  // the whole message. False for empty data, for a channel not connected as
  // sender, and when no receiver is there (then the line
  // "fail: send, there is no receiver on this connection." goes to stderr).
  bool Send(std::string_view data);

  // The next message, or nothing when none arrived within the time-out (or the
  // channel is not a connected receiver, or Interrupt was called).
  std::optional<Message> Receive(std::chrono::milliseconds timeout);

  // Makes a Receive in progress on another thread return at once (and the
  // next ones too, until Disconnect).
  void Interrupt();

  // Leaves the channel: a receiver frees its slot; the folder goes away with
  // its last receiver. Safe while another thread is in Receive.
  void Disconnect();

 private:
  struct Impl;
  std::string name_;
  bool global_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ipc
