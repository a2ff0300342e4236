/*
 * Maps registry paths onto rows of a SQLite hive and reads or changes keys and values through
 * them. An open key is a row id with a shared hive, its access rights and a ready-made path, not a
 * snapshot, so each operation takes the hive's mutex and answers for a key deleted meanwhile.
 * Paths from a root pass through SplitPath, Resolve and Descend, one look-up per part; opening
 * below a key starts Descend at that key's row. Changes run in a WriteTransaction and must reach
 * Commit. Enumeration remembers its position in the key's state and reuses it only while the
 * hive's change stamp is the same.
 */
#include "platform/store/registry.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/text.h"
#include "platform/store/hive_file.h"

namespace platform::registry {
namespace {

// Each walk from a root starts at this row, HKCR's too: its keys are reached through kClassesPath,
// not through a root row of their own.
constexpr int64_t kRootKeyId = 1;
constexpr std::u16string_view kClassesPath = u"SOFTWARE\\Classes";

// The mask drops SQLite's extended detail: SQLITE_IOERR_READ is 266 (0x10A), which becomes 10,
// SQLITE_IOERR, and ends in the default. ROW and DONE both become success, so a caller to whom a
// missing row matters must test for DONE first.
Status FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Inserts and look-ups must both use this form, or a stored name would not be found again:
// "Software" and "SOFTWARE" both become "software".
std::string Fold(std::u16string_view name) { return text::Utf16ToUtf8(text::ToLower(name)); }

// The sub-key split into parts, with the Classes prefix for a path from
// HKCR's root.
Status SplitPath(Root root, std::u16string_view sub_key, std::vector<std::u16string>* parts, bool from_root = true) {
  parts->clear();
  // Only one trailing separator is dropped. "A\" gives the part A, while "A\\" keeps one separator
  // and fails below on its empty last part.
  if (!sub_key.empty() && sub_key.back() == u'\\') sub_key.remove_suffix(1);
  std::u16string path;
  // HKCR's ".txt" becomes SOFTWARE\Classes\.txt, three parts. A walk from an open key passes
  // from_root false, as that key's row already lies at or below Classes and the prefix would be
  // applied twice.
  if (root == Root::kClassesRoot && from_root) {
    path = kClassesPath;
    if (!sub_key.empty()) path += u'\\';
  }
  path += sub_key;
  // No parts is a valid result: Descend then stays on the key it started from.
  if (path.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  for (;;) {
    // On the last part `end` is npos; the huge length this gives substr is cut to what remains.
    const size_t end = path.find(u'\\', start);
    const std::u16string_view part = std::u16string_view(path).substr(start, end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (part.find(u'\0') != std::u16string_view::npos) return ERROR_BAD_PATHNAME;
    parts->emplace_back(part);
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Looks up a child key; ERROR_FILE_NOT_FOUND when it does not exist.
Status FindChild(sqlite3* db, int64_t parent, std::u16string_view name, int64_t* id, std::string* stored_name) {
  Statement s(db, "SELECT id, name FROM keys WHERE parent = ? AND folded = ?");
  s.Bind(parent).Bind(Fold(name));
  const int rc = s.Step();
  // Tested ahead of FromSqlite, which would turn DONE into success and leave *id unset.
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *id = s.Int(0);
  if (stored_name) *stored_name = s.Text(1);
  return ERROR_SUCCESS;
}

bool KeyExists(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT 1 FROM keys WHERE id = ?");
  s.Bind(id);
  return s.Step() == SQLITE_ROW;
}

// What tells whether a hive changed between two calls: the data version
// (moves when another connection commits) and this connection's own changes.
std::pair<int64_t, int64_t> ChangeStamp(sqlite3* db) {
  Statement s(db, "PRAGMA data_version");
  const int64_t version = s.Step() == SQLITE_ROW ? s.Int(0) : -1;
  // The count covers the whole connection, so a change made through another Key on the same hive
  // moves the stamp too.
  return {version, sqlite3_total_changes64(db)};
}

// What a look-up under a key that found no row answers: absent, unless the
// key itself is gone.
Status NoRow(sqlite3* db, int64_t id, Status absent) { return KeyExists(db, id) ? absent : ERROR_KEY_DELETED; }

// KEY_READ (0x20019) has neither bit and KEY_WRITE (0x20006) has both. Only the specific rights
// count, not the standard rights in the upper bits.
bool WantsWrite(uint32_t access) { return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

}  // namespace

// The shared pointer keeps the Hive object alive for as long as a key refers to it, but its db can
// turn null when hives are closed, and the row can be deleted. Both must be checked under the
// hive's lock before the id is used.
struct Key::State {
  std::shared_ptr<Hive> hive;
  Root root = Root::kLocalMachine;
  int64_t id = 0;
  uint32_t access = 0;
  // Built during the walk and not read again, so Path() needs no lock and still answers after the
  // key was deleted.
  std::u16string path;
  // Counts the hidden parts too: HKCR\.txt has depth 3.
  size_t depth = 0;   // levels below the hive's root
  size_t hidden = 0;  // parts still hidden from the path (HKCR's own two)
  // Where the last enumeration call stopped, so that the next index goes on
  // from there instead of counting past every earlier sibling again. Valid
  // only while the hive is unchanged (the stamp).
  struct Position {
    bool set = false;
    uint32_t index = 0;
    int64_t stamp_version = 0;
    int64_t stamp_changes = 0;
    std::string folded;  // sub-keys: the folded name returned
    int64_t rowid = 0;   // values: the row returned
  };
  Position last_key;
  Position last_value;
};

Key::Key() = default;
Key::Key(std::unique_ptr<State> state) : state_(std::move(state)) {}
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

bool Key::IsOpen() const { return state_ != nullptr; }
void Key::Close() { state_.reset(); }
std::u16string Key::Path() const { return state_ ? state_->path : std::u16string(); }

namespace {

// Walks (and with create, makes) the parts down from the key `at` names,
// leaving `at` on the last one. One look-up per part, so a walk from a
// parent key costs the parts below it, not the depth above. The caller
// holds the hive's lock; for create, it runs this inside a write
// transaction.
Status Descend(Hive& hive, const std::vector<std::u16string>& parts, bool create, Key::State* at, bool* created) {
  // Windows' limit; a deeper key could not be deleted in one change either.
  if (at->depth + parts.size() > kMaxKeyDepth) return create ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
  // Set before the loop so that a path without parts, the root itself, reports false.
  if (created) *created = false;
  for (const auto& part : parts) {
    std::string stored;
    int64_t child = 0;
    Status st = FindChild(hive.db, at->id, part, &child, &stored);
    if (st == ERROR_FILE_NOT_FOUND && create) {
      Statement ins(hive.db, "INSERT INTO keys(parent, name, folded) VALUES(?, ?, ?)");
      // Two forms are stored: the caller's spelling for display and the folded one for look-ups.
      ins.Bind(at->id).Bind(text::Utf16ToUtf8(part)).Bind(Fold(part));
      const int rc = ins.Step();
      if (rc != SQLITE_DONE) return FromSqlite(rc);
      // The hive's lock keeps other threads from inserting on this connection in between, so this
      // is the id of the row just made. It becomes the parent of the next part.
      child = sqlite3_last_insert_rowid(hive.db);
      stored = text::Utf16ToUtf8(part);
      // The flag ends up describing the last part. With A present and B missing, A\B sets false,
      // then true. Once one part is new, those below it are new as well.
      if (created) *created = true;
      st = ERROR_SUCCESS;
    } else if (created) {
      *created = false;
    }
    if (st != ERROR_SUCCESS) return st;
    // `at` moves with each part, so a failure further down leaves it halfway. Callers therefore
    // pass a state of their own and drop it on error.
    at->id = child;
    ++at->depth;
    // For HKCR\.txt, `hidden` goes from 2 to 0 over SOFTWARE and Classes, and only ".txt" is
    // appended, giving HKEY_CLASSES_ROOT\.txt.
    if (at->hidden > 0) {
      --at->hidden;
      continue;
    }
    at->path += u'\\';
    // Uses the stored spelling, not the caller's, so Path() is the same however the key was asked
    // for.
    at->path += text::Utf8ToUtf16(stored);
  }
  return ERROR_SUCCESS;
}

// Resolves (and with create, makes) the path from the root.
Status Resolve(Hive& hive, Root root, std::u16string_view sub_key, bool create, Key::State* at, bool* created) {
  std::vector<std::u16string> parts;
  if (const Status st = SplitPath(root, sub_key, &parts); st != ERROR_SUCCESS) return st;
  at->root = root;
  at->id = kRootKeyId;
  at->depth = 0;
  at->path = RootName(root);
  // HKEY_CLASSES_ROOT's own path hides the two parts it stands for.
  at->hidden = root == Root::kClassesRoot ? 2 : 0;
  return Descend(hive, parts, create, at, created);
}

Status OpenOrCreate(Root root, std::u16string_view sub_key, uint32_t access, Key* key, bool create, bool* created) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  // Closed first, so the caller's key is not left on its former target when a later step fails.
  key->Close();
  auto hive = GetHive(root);
  if (!hive) return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  std::lock_guard lock(hive->mu);
  if (hive->db == nullptr) return ERROR_INVALID_HANDLE;  // closed at exit meanwhile
  auto state = std::make_unique<Key::State>();
  state->hive = hive;
  state->access = access;
  // On a read-only hive, creating becomes opening: a key that exists is opened with *created
  // false, and a missing one answers ERROR_ACCESS_DENIED instead of ERROR_FILE_NOT_FOUND.
  if (create && !hive->read_only) {
    WriteTransaction tx(*hive);
    if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
    // The whole walk is one transaction, so missing parents are made together with the key; a
    // failure midway returns before Commit.
    const Status st = Resolve(*hive, root, sub_key, true, state.get(), created);
    if (st != ERROR_SUCCESS) return st;
    if (const int rc = tx.Commit(); rc != SQLITE_OK) return FromSqlite(rc);
  } else {
    const Status st = Resolve(*hive, root, sub_key, false, state.get(), nullptr);
    if (st != ERROR_SUCCESS) return create && st == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : st;
    if (created) *created = false;
  }
  // Comes after the walk, so opening a missing key for writing still answers ERROR_FILE_NOT_FOUND.
  if (hive->read_only && WantsWrite(access)) return ERROR_ACCESS_DENIED;
  *key = Key(std::move(state));
  return ERROR_SUCCESS;
}

}  // namespace

// Every operation on an open key: the hive's lock, then the key must still
// exist (another handle or process may have deleted it).
#define NUVAREL_REGISTRY_KEY_PROLOGUE(needed)                       \
  if (!state_) return ERROR_INVALID_HANDLE;                         \
  if ((state_->access & (needed)) == 0) return ERROR_ACCESS_DENIED; \
  Hive& hive = *state_->hive;                                       \
  std::lock_guard lock(hive.mu);                                    \
  if (hive.db == nullptr) return ERROR_INVALID_HANDLE

Status Key::QueryValue(std::u16string_view name, uint32_t* type, void* data, uint32_t* size) const {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  std::string bytes;
  // The whole value is fetched in one locked read, so the size reported and the bytes copied
  // belong to the same value.
  if (const Status st = GetValue(name, type, &bytes); st != ERROR_SUCCESS) return st;
  const auto needed = static_cast<uint32_t>(bytes.size());
  if (data == nullptr) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  // A REG_SZ "ab" takes 6 bytes with its terminator. Given a 4-byte buffer, *size becomes 6, *type
  // is already filled and the buffer is untouched.
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed > 0) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

Status Key::GetValue(std::u16string_view name, uint32_t* type, std::string* data) const {
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_QUERY_VALUE);
  Statement s(hive.db, "SELECT type, data FROM vals WHERE key = ? AND folded = ?");
  s.Bind(state_->id).Bind(Fold(name));
  const int rc = s.Step();
  // Whether the key still exists is asked only on a miss, so a successful read costs one query.
  if (rc == SQLITE_DONE) return NoRow(hive.db, state_->id, ERROR_FILE_NOT_FOUND);
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  if (type) *type = static_cast<uint32_t>(s.Int(0));
  if (data) *data = s.Blob(1);
  return ERROR_SUCCESS;
}

Status Key::SetValue(std::u16string_view name, uint32_t type, std::string_view data) {
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_SET_VALUE);
  if (hive.read_only) return ERROR_ACCESS_DENIED;
  // Checked before the transaction starts, so an oversized value does not wait for the write lock.
  if (name.size() > kMaxValueNameLength || data.size() > kMaxValueSize) return ERROR_INVALID_PARAMETER;
  WriteTransaction tx(hive);
  if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
  // Done inside the transaction, so another process cannot delete the key between this check and
  // the insert.
  if (!KeyExists(hive.db, state_->id)) return ERROR_KEY_DELETED;
  // The name keeps the case it was first set with; the row keeps its place
  // in the enumeration order.
  Statement s(hive.db,
              "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
              "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
  // Widening the type keeps large numbers positive: 0xFFFFFFFF is stored as 4294967295 and casts
  // back unchanged when read.
  s.Bind(state_->id).Bind(text::Utf16ToUtf8(name)).Bind(Fold(name)).Bind(int64_t{type}).BindBlob(data);
  if (const int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  return FromSqlite(tx.Commit());
}

Status Key::DeleteValue(std::u16string_view name) {
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_SET_VALUE);
  if (hive.read_only) return ERROR_ACCESS_DENIED;
  WriteTransaction tx(hive);
  if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
  if (!KeyExists(hive.db, state_->id)) return ERROR_KEY_DELETED;
  Statement s(hive.db, "DELETE FROM vals WHERE key = ? AND folded = ?");
  s.Bind(state_->id).Bind(Fold(name));
  if (const int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  // The key was found above, so zero deleted rows means the value itself is missing. Nothing
  // changed, hence no Commit.
  if (sqlite3_changes(hive.db) == 0) return ERROR_FILE_NOT_FOUND;
  return FromSqlite(tx.Commit());
}

Status Key::EnumKey(uint32_t index, std::u16string* name) const {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_ENUMERATE_SUB_KEYS);
  // Written although the method is const: the position lives behind state_, and the hive's lock
  // guards it.
  auto& last = state_->last_key;
  // Taken before the query. If another process commits in between, the older stamp is saved and
  // the next call falls back to counting.
  const auto stamp = ChangeStamp(hive.db);
  // The next index of an unchanged hive is the first name after the last
  // one: one index seek, where an offset counts every earlier sibling.
  const bool next = last.set && index == last.index + 1 && stamp == std::pair(last.stamp_version, last.stamp_changes);
  // Cleared up front, so an error or the end of the list leaves no position behind.
  last.set = false;
  Statement s(hive.db, next ? "SELECT name, folded FROM keys WHERE parent = ? AND folded > ? ORDER BY folded LIMIT 1"
                            : "SELECT name, folded FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
  s.Bind(state_->id);
  if (next) {
    s.Bind(last.folded);
  } else {
    // Index 0 uses OFFSET 0 and may return "a"; index 1 then seeks the first name above "a". A
    // jump from 1 to 5 uses OFFSET 5.
    s.Bind(int64_t{index});
  }
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return NoRow(hive.db, state_->id, ERROR_NO_MORE_ITEMS);
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *name = text::Utf8ToUtf16(s.Text(0));
  last = {true, index, stamp.first, stamp.second, s.Text(1), 0};
  return ERROR_SUCCESS;
}

Status Key::EnumValue(uint32_t index, std::u16string* name, uint32_t* type, std::string* data) const {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_QUERY_VALUE);
  auto& last = state_->last_value;
  const auto stamp = ChangeStamp(hive.db);
  const bool next = last.set && index == last.index + 1 && stamp == std::pair(last.stamp_version, last.stamp_changes);
  last.set = false;
  // Ordering by rowid gives the order of first setting, because SetValue updates an existing row
  // in place.
  Statement s(hive.db,
              next ? "SELECT name, type, data, rowid FROM vals WHERE key = ? AND rowid > ? ORDER BY rowid LIMIT 1"
                   : "SELECT name, type, data, rowid FROM vals WHERE key = ? ORDER BY rowid LIMIT 1 OFFSET ?");
  s.Bind(state_->id).Bind(next ? last.rowid : int64_t{index});
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return NoRow(hive.db, state_->id, ERROR_NO_MORE_ITEMS);
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *name = text::Utf8ToUtf16(s.Text(0));
  if (type) *type = static_cast<uint32_t>(s.Int(1));
  if (data) *data = s.Blob(2);
  last = {true, index, stamp.first, stamp.second, {}, s.Int(3)};
  return ERROR_SUCCESS;
}

Status Key::QueryInfo(uint32_t* sub_keys, uint32_t* values) const {
  // One of the two rights is enough, since the prologue only refuses when none of the needed bits
  // is held.
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  // One statement reads both counts and the existence check from the same state of the hive; the
  // single Bind fills all three uses of ?1.
  Statement s(hive.db,
              "SELECT (SELECT count(*) FROM keys WHERE parent = ?1), (SELECT count(*) FROM vals WHERE key = ?1), "
              "EXISTS(SELECT 1 FROM keys WHERE id = ?1)");
  s.Bind(state_->id);
  const int rc = s.Step();
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  // A deleted key would count 0 and 0, just like an empty one; only this column tells them apart.
  if (s.Int(2) == 0) return ERROR_KEY_DELETED;
  if (sub_keys) *sub_keys = static_cast<uint32_t>(s.Int(0));
  if (values) *values = static_cast<uint32_t>(s.Int(1));
  return ERROR_SUCCESS;
}

#undef NUVAREL_REGISTRY_KEY_PROLOGUE

Status OpenKey(Root root, std::u16string_view sub_key, uint32_t access, Key* key) {
  return OpenOrCreate(root, sub_key, access, key, false, nullptr);
}

Status CreateKey(Root root, std::u16string_view sub_key, uint32_t access, Key* key, bool* created) {
  return OpenOrCreate(root, sub_key, access, key, true, created);
}

Status OpenKey(const Key& parent, std::u16string_view sub_key, uint32_t access, Key* key) {
  // Closing the output would destroy the parent's state before it is used, so the two must be
  // different objects.
  if (key == nullptr || key == &parent) return ERROR_INVALID_PARAMETER;
  key->Close();
  return parent.OpenChild(sub_key, access, key);
}

Status Key::OpenChild(std::u16string_view sub_key, uint32_t access, Key* key) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> parts;
  if (const Status st = SplitPath(state_->root, sub_key, &parts, false); st != ERROR_SUCCESS) return st;
  Hive& hive = *state_->hive;
  std::lock_guard lock(hive.mu);
  if (hive.db == nullptr) return ERROR_INVALID_HANDLE;
  // Descend does not check its starting row. Without this, an empty sub_key would open a deleted
  // key, and any other would answer ERROR_FILE_NOT_FOUND.
  if (!KeyExists(hive.db, state_->id)) return ERROR_KEY_DELETED;
  // The copy carries root, depth and path, so Descend goes on from them: below HKCR\.txt at depth
  // 3, "shell" lands at depth 4.
  auto state = std::make_unique<Key::State>(*state_);
  // The rights are those asked for now; the parent's own do not limit them.
  state->access = access;
  // The copied positions belong to the parent's children and would make the new key's enumeration
  // start from the wrong place.
  state->last_key = {};
  state->last_value = {};
  if (const Status st = Descend(hive, parts, false, state.get(), nullptr); st != ERROR_SUCCESS) return st;
  if (hive.read_only && WantsWrite(access)) return ERROR_ACCESS_DENIED;
  *key = Key(std::move(state));
  return ERROR_SUCCESS;
}

namespace {

Status DeleteKeyImpl(Root root, std::u16string_view sub_key, bool tree) {
  std::vector<std::u16string> parts;
  if (const Status st = SplitPath(root, sub_key, &parts); st != ERROR_SUCCESS) return st;
  // Judges what the caller wrote, less one trailing separator. For HKCR an empty path still yields
  // two parts, SOFTWARE and Classes, so parts.empty() alone would let HKCR's root be deleted.
  const std::u16string_view own =
      sub_key.empty() || sub_key.back() != u'\\' ? sub_key : sub_key.substr(0, sub_key.size() - 1);
  if (own.empty() || parts.empty()) return ERROR_ACCESS_DENIED;  // a root is never deleted
  auto hive = GetHive(root);
  if (!hive) return ERROR_FILE_NOT_FOUND;
  std::lock_guard lock(hive->mu);
  if (hive->db == nullptr) return ERROR_INVALID_HANDLE;  // closed at exit meanwhile
  Key::State at;
  // Nothing can be deleted here; the walk only decides between a missing key and a refused change.
  if (hive->read_only) {
    const Status st = Resolve(*hive, root, sub_key, false, &at, nullptr);
    return st == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : st;
  }
  WriteTransaction tx(*hive);
  if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
  // Resolved inside the transaction, so the id still names this path's key when the row is
  // deleted.
  if (const Status st = Resolve(*hive, root, sub_key, false, &at, nullptr); st != ERROR_SUCCESS) return st;
  const int64_t id = at.id;
  // One child row is enough to refuse, so the query stops at the first. DeleteTree skips this
  // check.
  if (!tree) {
    Statement children(hive->db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    children.Bind(id);
    const int rc = children.Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return FromSqlite(rc);
  }
  // Values and sub-keys go with the key (ON DELETE CASCADE).
  Statement del(hive->db, "DELETE FROM keys WHERE id = ?");
  del.Bind(id);
  if (const int rc = del.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  return FromSqlite(tx.Commit());
}

}  // namespace

Status DeleteKey(Root root, std::u16string_view sub_key) { return DeleteKeyImpl(root, sub_key, false); }

Status DeleteTree(Root root, std::u16string_view sub_key) { return DeleteKeyImpl(root, sub_key, true); }

// Gives the first component of each key's path; Descend appends the rest.
std::u16string_view RootName(Root root) {
  switch (root) {
    case Root::kLocalMachine:
      return u"HKEY_LOCAL_MACHINE";
    case Root::kCurrentUser:
      return u"HKEY_CURRENT_USER";
    case Root::kClassesRoot:
      return u"HKEY_CLASSES_ROOT";
  }
  return u"";
}

}  // namespace platform::registry
