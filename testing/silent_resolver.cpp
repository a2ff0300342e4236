/*
 * Binds a UDP socket to port 53 of a loopback address, mounts a resolv.conf naming that address
 * over /etc/resolv.conf, and counts the datagrams that arrive without replying. Start launches the
 * thread running Read last, when the socket and the wake pipe exist. That thread and the waiting
 * methods share queries_ under mutex_, with arrived_ signalling a change. The destructor stops and
 * joins the thread before it closes the descriptors the thread polls.
 */
#include "testing/silent_resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "testing/private_mounts.h"

namespace testing_support {

namespace {

std::unique_ptr<SilentResolver> Fail(std::string* why, const std::string& reason) {
  // Reads errno, so call this straight after the call that failed.
  if (why) *why = reason + ": " + std::strerror(errno);
  return nullptr;
}

}  // namespace

std::unique_ptr<SilentResolver> SilentResolver::Start(const std::filesystem::path& folder, std::string* why) {
  std::unique_ptr<SilentResolver> resolver(new SilentResolver);
  if (!PrivateMounts()) return Fail(why, "no mount namespace of our own");
  resolver->socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (resolver->socket_ < 0) return Fail(why, "no UDP socket");
  // Port 53 of a loopback address of this process's own: the tests running
  // beside it (and the machine's own resolver) may hold others.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  const unsigned pid = static_cast<unsigned>(::getpid());
  bool bound = false;
  for (unsigned i = 0; i < 64 && !bound; ++i) {
    const unsigned host = ((pid + i * 7919u) % (250u * 250u));
    address.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | ((host / 250u + 1u) << 8) | (host % 250u + 1u));
    bound = ::bind(resolver->socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!bound && errno != EADDRINUSE) return Fail(why, "port 53 not bound");
  }
  if (!bound) return Fail(why, "no free loopback address for port 53");
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);

  const std::filesystem::path conf = folder / "resolv.conf";
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(conf);
    out << "nameserver " << text << "\noptions timeout:30 attempts:5\n";
    if (!out) return Fail(why, "resolv.conf not written");
  }
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return Fail(why, "resolv.conf not mounted");
  }
  // Set only once the mount exists: a failure before this leaves the destructor nothing to
  // unmount, a later one still has the mount undone.
  resolver->mounted_ = true;
  if (::pipe2(resolver->wake_, O_CLOEXEC) != 0) return Fail(why, "no pipe");
  resolver->reader_ = std::thread([r = resolver.get()] { r->Read(); });
  return resolver;
}

SilentResolver::~SilentResolver() {
  if (reader_.joinable()) {
    // Read polls without a timeout, so a byte in the pipe is what ends its wait; without it the
    // join would hang.
    const char stop = 0;
    (void)!::write(wake_[1], &stop, 1);
    reader_.join();
  }
  for (const int fd : {wake_[0], wake_[1], socket_}) {
    if (fd >= 0) ::close(fd);
  }
  if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
}

void SilentResolver::Read() {
  pollfd entries[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop wins over queries still queued.
    if (entries[1].revents != 0) return;
    char query[512];
    if (::recv(socket_, query, sizeof query, 0) < 0) continue;
    std::lock_guard lock(mutex_);
    ++queries_;
    arrived_.notify_all();
  }
}

bool SilentResolver::WaitForQuery(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [this] { return queries_ > 0; });
}

bool SilentResolver::WaitForQueriesAfter(int seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // With seen = 2 the third query ends the wait, at once if it has already arrived.
  return arrived_.wait_for(lock, timeout, [&] { return queries_ > seen; });
}

int SilentResolver::queries() {
  std::lock_guard lock(mutex_);
  return queries_;
}

}  // namespace testing_support
