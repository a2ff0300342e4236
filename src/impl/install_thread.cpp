#include "src/impl/install_thread.h"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log/logger.h"

namespace install_thread {
namespace {

struct Entry {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

std::mutex g_mutex;
std::map<Id, Entry>& Threads() {
  static auto* threads = new std::map<Id, Entry>();  // outlives static destruction
  return *threads;
}
Id g_next_id = 1;  // guarded by g_mutex

// Takes the entry out of the table, so that only one caller joins it.
std::optional<Entry> Take(Id id) {
  std::lock_guard lock(g_mutex);
  auto it = Threads().find(id);
  if (it == Threads().end()) return std::nullopt;
  if (it->second.thread.get_id() == std::this_thread::get_id()) return std::nullopt;
  Entry entry = std::move(it->second);
  Threads().erase(it);
  return entry;
}

}  // namespace

std::optional<Id> Start(std::shared_ptr<void> keep_alive, std::function<void()> fn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(g_mutex);
  const Id id = g_next_id++;
  try {
    std::thread thread([keep_alive = std::move(keep_alive), fn = std::move(fn), ended]() mutable {
      fn();
      fn = nullptr;
      // The last reference may be this one: the job is destroyed here, on
      // its own thread, after its work.
      keep_alive.reset();
      ended->store(true);
    });
    Threads().emplace(id, Entry{std::move(thread), ended});
  } catch (const std::system_error& e) {
    LogCallSite("install thread could not be started: {}")(e.what());
    return std::nullopt;
  }
  return id;
}

bool HasEnded(Id id) {
  std::lock_guard lock(g_mutex);
  const auto it = Threads().find(id);
  return it == Threads().end() || it->second.ended->load();
}

bool IsCurrent(Id id) {
  std::lock_guard lock(g_mutex);
  const auto it = Threads().find(id);
  return it != Threads().end() && it->second.thread.get_id() == std::this_thread::get_id();
}

void Join(Id id) {
  if (std::optional<Entry> entry = Take(id)) entry->thread.join();
}

bool JoinAll(std::optional<std::chrono::milliseconds> limit) {
  const auto deadline =
      limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  for (;;) {
    std::optional<Id> next;
    std::shared_ptr<std::atomic<bool>> ended;
    {
      std::lock_guard lock(g_mutex);
      for (const auto& [id, entry] : Threads()) {
        if (entry.thread.get_id() == std::this_thread::get_id()) continue;  // never itself
        next = id;
        ended = entry.ended;
        break;
      }
    }
    if (!next) return true;
    if (!ended->load()) {
      LogCallSite("waiting for install thread {} to end")(*next);
      // Only a bounded wait looks at the clock; the thread's end is seen
      // within a tick.
      while (limit && !ended->load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
          LogCallSite("install thread {} still running after {} ms; not waited for")(*next, limit->count());
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    Join(*next);
  }
}

}  // namespace install_thread
