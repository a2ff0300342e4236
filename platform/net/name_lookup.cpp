/*
 * Turns a host name into addresses on a detached thread, while callers wait on a shared condition
 * variable in short slices. Resolve answers numeric hosts at once; otherwise it joins or starts
 * the entry for the lower-cased name in the shared map. The thread calls getaddrinfo without the
 * lock, then takes the mutex to store the result, remove the entry and wake the waiters. A caller
 * that leaves early gives up only its own reference to the Lookup.
 */
#include "platform/net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process/process_stop.h"

namespace platform::name_lookup {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTick{50};

// One lookup; the fields are guarded by the state's mutex.
struct Lookup {
  bool done = false;
  std::vector<std::string> addresses;
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  // The lookups under way, by host name in lower case.
  std::map<std::string, std::shared_ptr<Lookup>> running;
};

State& GetState() {
  // Never destroyed: a lookup left behind may end while the process exits.
  static State* const state = new State;
  return *state;
}

// The numeric text of an address as getaddrinfo gave it.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  // Stays empty for any other address family; LookUp skips such entries.
  return text;
}

std::vector<std::string> LookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    std::string text = AddressText(entry->ai_addr);
    if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The host itself when it is written as an address.
bool Numeric(std::string host, std::vector<std::string>* addresses) {
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buffer[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), buffer) != 1 && ::inet_pton(AF_INET6, host.c_str(), buffer) != 1) {
    return false;
  }
  addresses->assign(1, host);
  return true;
}

bool Stopped(const std::function<bool()>& stopped) { return ProcessStopRequested() || (stopped && stopped()); }

}  // namespace

Result Resolve(const std::string& host, Clock::time_point deadline, const std::function<bool()>& stopped,
               std::vector<std::string>* addresses) {
  addresses->clear();
  if (host.empty()) return Result::kNoAddress;
  if (Numeric(host, addresses)) return Result::kFound;
  if (Stopped(stopped)) return Result::kStopped;
  std::string key = host;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });

  State& state = GetState();
  std::unique_lock lock(state.mutex);
  std::shared_ptr<Lookup>& slot = state.running[key];
  if (!slot) {
    slot = std::make_shared<Lookup>();
    try {
      // Captures by value: Resolve may have returned, and its locals be gone, before the thread
      // finishes.
      std::thread([lookup = slot, key] {
        std::vector<std::string> found = LookUp(key);
        State& s = GetState();
        std::lock_guard done(s.mutex);
        lookup->done = true;
        lookup->addresses = std::move(found);
        const auto it = s.running.find(key);
        if (it != s.running.end() && it->second == lookup) s.running.erase(it);
        s.changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // Without this, later callers for the host would wait on an entry that no thread completes.
      state.running.erase(key);
      return Result::kNoAddress;
    }
  }
  // A reference of its own is needed: the thread erases the map entry when it ends, which leaves
  // slot dangling.
  const std::shared_ptr<Lookup> lookup = slot;
  while (!lookup->done) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Result::kTimedOut;
    // The stop is the caller's code: asked without the lock.
    lock.unlock();
    const bool stop = Stopped(stopped);
    lock.lock();
    if (stop) return Result::kStopped;
    // The predicate is checked before sleeping, so a lookup that ended while the lock was released
    // is not missed. With a deadline 10 ms away the wait lasts at most about 10 ms, not the full
    // 50 ms tick.
    state.changed.wait_until(lock, std::min(now + kTick, deadline), [&] { return lookup->done; });
  }
  *addresses = lookup->addresses;
  // A failed lookup and an empty answer look alike here, because LookUp returns an empty list for
  // both.
  return addresses->empty() ? Result::kNoAddress : Result::kFound;
}

size_t LookupsUnderWay() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.running.size();
}

}  // namespace platform::name_lookup
