/*
 * Keeps one table for the process, from archive path to the MD5 and fstat identity it was checked
 * with. A caller takes IdentityBeforeHash, hashes the descriptor, then calls Remember, which
 * stores an entry only if a second fstat agrees with the first. UnchangedSince later holds another
 * descriptor against that entry. One mutex guards the table, and fstat runs outside it.
 * OnlyTheUserMayChange uses none of this state: it judges the ownership and permissions of the
 * file and its folder.
 */
#include "src/impl/verified_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/access/who_may_change.h"
#include "platform/files/fs.h"

namespace verified_archive {
namespace {

using Identity = FileIdentity;

struct Entry {
  Identity identity;
  std::string md5;
};

struct Store {
  std::mutex mutex;
  // Keyed by the path exactly as passed, so two spellings of one path are two entries.
  std::map<std::u16string, Entry> entries;
};

Store& GetStore() {
  static Store store;
  return store;
}

// For example, 2 s and 5 ns give 2,000,000,005.
int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::optional<Identity> IdentityOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

std::optional<Identity> Stat(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

std::function<void(std::u16string_view)>& BeforeRemember() {
  static std::function<void(std::u16string_view)> hook;
  return hook;
}

// The clock file times are taken from.
int64_t CoarseNowNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return Ns(t);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<FileIdentity> IdentityBeforeHash(int fd) {
  const std::optional<Identity> first = Stat(fd);
  if (!first) return std::nullopt;
  // A write within the tick of the last change would leave the change time
  // as it is: wait until the clock has passed it, then look again.
  for (int i = 0; i < 50 && CoarseNowNs() <= first->ctime_ns; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A change time well ahead of the clock is not reached in 50 sleeps of 1 ms; with no identity,
  // Remember stores nothing.
  if (CoarseNowNs() <= first->ctime_ns) return std::nullopt;
  const std::optional<Identity> again = Stat(fd);
  // A change during the wait brings a new change time that the clock may not have passed, so the
  // wait proved nothing for it.
  if (!again || !(*again == *first)) return std::nullopt;
  return again;
}

void Remember(std::u16string_view path, std::string_view md5, int fd, const std::optional<FileIdentity>& before_hash) {
  if (BeforeRemember()) BeforeRemember()(path);
  // Any write since the identity before the hash was taken, during the
  // hash included, moved the change time past it.
  const std::optional<Identity> after_hash = Stat(fd);
  if (!before_hash || !after_hash || !(*after_hash == *before_hash) || md5.empty()) return;
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  // Replaces any earlier entry for the path, so only the latest check counts.
  store.entries[std::u16string(path)] = Entry{*after_hash, Lower(md5)};
}

bool UnchangedSince(std::u16string_view path, std::string_view md5, int fd) {
  const std::optional<Identity> now = Stat(fd);
  if (md5.empty() || !now) return false;
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  const auto it = store.entries.find(std::u16string(path));
  // Digest and all five identity fields must agree; a false answer only costs the caller another
  // hash.
  return it != store.entries.end() && it->second.md5 == Lower(md5) && it->second.identity == *now;
}

bool OnlyTheUserMayChange(std::u16string_view path, int fd, uid_t user) {
  using platform::access::Kind;
  if (fd < 0) return false;
  const platform::access::Answer file = platform::access::JudgeOpen(fd, user, Kind::kFile);
  if (!file || file.owner != user) return false;
  const std::optional<std::filesystem::path> host = platform::fs::ToHostPath(path);
  if (!host || !host->has_parent_path()) return false;
  const std::string folder = host->parent_path().string();
  // Root's case judges the way to the folder too, while the other branch judges the folder alone.
  if (user == 0) return static_cast<bool>(platform::access::JudgePath(folder.c_str(), 0, Kind::kFolder));
  const platform::access::Answer own = platform::access::JudgeAt(AT_FDCWD, folder.c_str(), user, Kind::kFolder);
  // The owner is compared as well: for user 4321, a folder owned by 0 gives false.
  return own && own.owner == user;
}

void ForgetAll() {
  Store& store = GetStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.entries.clear();
}

void SetBeforeRememberForTesting(std::function<void(std::u16string_view path)> hook) {
  BeforeRemember() = std::move(hook);
}

}  // namespace verified_archive
