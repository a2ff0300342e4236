// The registry of the emulated machine: one SQLite file per hive under
// <root>/registry ("HKLM.db" for HKEY_LOCAL_MACHINE, "HKCU-<uid>.db" for the
// login user's HKEY_CURRENT_USER; HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes). Keys hold sub-keys and typed values;
// key and value names are compared without case and keep the case they were
// created with. Data is stored as Windows stores it (REG_SZ is UTF-16LE with
// its terminating zero), and any bytes can be stored under any type.
//
// Calls return Win32 status codes. Hives are shared by every process of the
// machine: WAL journal, a wait of up to 10 s for another process's change
// (given up once the process stop is requested: the change then fails with
// ERROR_REGISTRY_IO_FAILED and leaves nothing), one transaction per change,
// each change folded into the hive file as it commits (and the rest when
// the process exits), so the .db file alone holds every finished change. A hive
// file without write permission bits (or that the process cannot write) is
// read-only: opening a key for writing, and every change, answer
// ERROR_ACCESS_DENIED. A Key must not be used across fork(); open it again in
// the child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::registry {

enum class Root { kLocalMachine, kCurrentUser, kClassesRoot };

using Status = int32_t;
inline constexpr Status ERROR_SUCCESS = 0;
inline constexpr Status ERROR_FILE_NOT_FOUND = 2;
inline constexpr Status ERROR_ACCESS_DENIED = 5;
inline constexpr Status ERROR_INVALID_HANDLE = 6;
inline constexpr Status ERROR_INVALID_PARAMETER = 87;
inline constexpr Status ERROR_BAD_PATHNAME = 161;
inline constexpr Status ERROR_MORE_DATA = 234;
inline constexpr Status ERROR_NO_MORE_ITEMS = 259;
// A hive whose content SQLite finds damaged (one that is read-only and so
// never set aside, see SetSetAsideHandler).
inline constexpr Status ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr Status ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr Status ERROR_KEY_DELETED = 1018;

// Value types (any other number can be stored too).
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights asked for when opening a key (Win32 bit values). Reading
// values needs KEY_QUERY_VALUE, enumerating sub-keys KEY_ENUMERATE_SUB_KEYS,
// changing values KEY_SET_VALUE. Bits without meaning here are accepted.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Limits: a key name part at most 255 units, a value name at most 16383,
// value data at most 16 MiB (ERROR_INVALID_PARAMETER beyond them).
inline constexpr size_t kMaxKeyNameLength = 255;
// Keys lie at most this many levels below their hive's root (Windows' limit;
// HKCR's keys count from HKLM's root). Creating a deeper one answers
// ERROR_INVALID_PARAMETER.
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr uint32_t kMaxValueSize = 16u << 20;

// An open key. Movable; closed when destroyed.
class Key {
 public:
  Key();
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool IsOpen() const;
  void Close();
  // Full path of the key with its hive's long name, e.g.
  // "HKEY_LOCAL_MACHINE\SOFTWARE\Corvane", in the case stored.
  std::u16string Path() const;

  // As RegQueryValueExW: with data null only *type and *size are filled;
  // with a buffer of *size bytes that is too small, ERROR_MORE_DATA and
  // *size the size needed; otherwise the data, *size the bytes written.
  // type and size may be null (size only when data is null too).
  Status QueryValue(std::u16string_view name, uint32_t* type, void* data, uint32_t* size) const;
  // The whole value.
  Status GetValue(std::u16string_view name, uint32_t* type, std::string* data) const;
  // Creates or replaces the value; an empty name is the key's default value.
  Status SetValue(std::u16string_view name, uint32_t type, std::string_view data);
  Status DeleteValue(std::u16string_view name);
  // Sub-keys in name order (without case), values in the order they were
  // first set; ERROR_NO_MORE_ITEMS past the last one.
  Status EnumKey(uint32_t index, std::u16string* name) const;
  Status EnumValue(uint32_t index, std::u16string* name, uint32_t* type = nullptr, std::string* data = nullptr) const;
  Status QueryInfo(uint32_t* sub_keys, uint32_t* values) const;

  // Made by OpenKey and CreateKey only.
  struct State;
  explicit Key(std::unique_ptr<State> state);

 private:
  friend Status OpenKey(const Key& parent, std::u16string_view sub_key, uint32_t access, Key* key);
  Status OpenChild(std::u16string_view sub_key, uint32_t access, Key* key) const;

  std::unique_ptr<State> state_;
};

// sub_key is relative to the root, parts joined by "\"; a trailing "\" is
// ignored, an empty part (a leading "\" or "\\") is ERROR_BAD_PATHNAME. An
// empty sub_key opens the root itself.
Status OpenKey(Root root, std::u16string_view sub_key, uint32_t access, Key* key);
// Opens sub_key below an open key (RegOpenKeyEx with a key handle); an empty
// sub_key opens the key itself again. A walk from the parent: listing a tree
// this way costs one look-up per key, however deep. ERROR_KEY_DELETED when
// the parent was deleted meanwhile.
Status OpenKey(const Key& parent, std::u16string_view sub_key, uint32_t access, Key* key);
// Opens the key, creating it and every missing key above it. *created (if
// given) tells whether the key itself was new.
Status CreateKey(Root root, std::u16string_view sub_key, uint32_t access, Key* key, bool* created = nullptr);
// Deletes a key with its values. A key that still has sub-keys, and the root
// itself, are ERROR_ACCESS_DENIED (as Windows answers).
Status DeleteKey(Root root, std::u16string_view sub_key);
// Deletes a key with everything beneath it in one change.
Status DeleteTree(Root root, std::u16string_view sub_key);

// Closes every hive connection this process opened, folding each hive's
// write-ahead log into its file (the last connection to a hive removes the
// log). Runs at exit; keys still open answer ERROR_INVALID_HANDLE after it,
// and a later OpenKey or CreateKey opens the hive again.
void CloseHives();

// A hive file that SQLite finds damaged when it is first opened for writing
// in a process (not a database, or corrupt, or a page that does not hold
// together when every page is read, or a schema, read through the hive's
// write-ahead log, that holds anything but the registry's tables and
// indexes: another database's log left beside the hive, a view, a trigger;
// any failure to read the hive but one that says nothing of what it holds,
// such as busy or an I/O error), and anything at a hive's path that is
// not a regular file (a folder, a FIFO, a device, a link that does not lead
// to a regular file), is renamed to "<file>.corrupt-<unix seconds>" (its
// -journal, -wal and -shm likewise; ".1", ".2", ... after it when a kept
// copy has the name) and a fresh, empty hive is started in its place. The
// file is kept as it was found: nothing is written to it, nor its log folded
// into it, before it is judged. A link
// to a regular file is followed: that file is the hive. A journal that is
// not a regular file is set aside alone (a -wal with its -shm) and the hive
// goes on with what was folded into its file; so does a rollback journal
// beside a hive that keeps a write-ahead log (the registry writes through
// the log only), which cannot be the hive's and is never played into it
// (but the hive's own journal of its switch into the log, left by a kill, is
// rolled back: its first page and page count are the hive's), and one of
// another page size beside a hive in rollback mode. A hive in rollback mode
// (put back by hand) with any other journal SQLite would play may hold half
// of a change of its own: it is set aside with that journal, never served.
// A write-ahead log with which the hive is damaged while the hive's file
// alone is not (another database's log) is set aside alone, with its
// index, and the hive goes on with what its file holds.
// Every process opening a hive holds "<file>.lock" beside the hive's name
// shared (flock) while it opens and judges the hive, and one that sets
// something aside holds it alone and judges the hive again first: several
// processes that find one hive damaged set it aside once, and each then
// uses the one fresh hive, whose values no other process moves away. Only
// the file found damaged (device and inode) is moved. A process that cannot
// have the lock (none can be made, or another holds it past 10 s, or the
// process stop) sets nothing aside: the hive is then not opened (only read,
// when it is damaged), and OpenHives names the reason.
// The handler hears of it: the path set aside (the hive's, or a journal's,
// see IsHiveJournal), the name it was kept under, whether the rename worked
// and why it was set aside. The default writes SetAsideLine on standard
// error; a program with a log of its own sets a handler that logs it.
// Setting null restores the default; the previous handler is returned.
enum class SetAsideCause {
  kDamaged,                   // the hive's content
  kNoRegularFile,             // what stood at the hive's path, or at a journal's
  kForeignJournal,            // a rollback journal beside a hive that keeps a log
  kJournalOfAnotherPageSize,  // a rollback journal of another page size beside a hive in rollback mode
  kUnfinishedChange,          // a hive in rollback mode with a journal that may be its own, cut short
  kForeignLog,                // a write-ahead log the hive passes without, and fails with
};
using SetAsideHandler = void (*)(const std::filesystem::path& damaged, const std::filesystem::path& kept, bool moved,
                                 SetAsideCause cause);
SetAsideHandler SetSetAsideHandler(SetAsideHandler handler);
// The one line that says what was set aside, why and what follows, e.g.
// "the hive <path> is damaged; kept as <kept>, a new hive is started".
std::string SetAsideLine(const std::filesystem::path& damaged, const std::filesystem::path& kept, bool moved,
                         SetAsideCause cause);
// A hive that could not be looked at (no descriptor left, a folder on the
// way that may not be searched, an I/O error) is no damaged one: it stays as
// it is and the call fails. The handler hears of the hive's path and the
// errno value; the default writes one line on standard error, a program with
// a log of its own sets one that logs it. Setting null restores the
// default; the previous handler is returned.
using UnreachableHandler = void (*)(const std::filesystem::path& hive, int error);
UnreachableHandler SetUnreachableHandler(UnreachableHandler handler);
// Whether a path the handler hears of is a hive's journal (-journal, -wal
// or -shm) rather than the hive itself.
bool IsHiveJournal(const std::filesystem::path& path);

// Empty when the folder of the hives (<root>/registry) is a folder this
// process may create files in, made when missing, and each hive there can be
// used: a regular file this process may read (and write, unless no write bit
// is set), or nothing yet, or something odd (which is set aside when opened),
// at a path SQLite can open; and so each of its journals (-journal, -wal,
// -shm, beside the file the hive is kept in), read and written as the hive
// is. Otherwise one line naming the folder, hive or journal and saying why
// it cannot be used. Without it every registry call fails, and an
// unreadable hive would read as one without keys.
// A program that only reads (reg) passes kReadRootsHives: where the hives
// are root's and it is not root (the login user's program after a run as
// root in a root only root may change), they are then only read (see
// HiveIsReadOnly, WhyHiveIsReadOnly), and only searching the folder and
// reading the hives and their journals is asked. An installer run, which
// must change them, passes kChange and is told that it cannot.
enum class StoreUse { kChange, kReadRootsHives };
std::string StoreProblem(StoreUse use = StoreUse::kChange);

// Why a hive cannot be used as it should be.
struct HiveProblem {
  std::filesystem::path hive;  // the hive's file (what a link at its name leads to)
  std::string why;             // the system's or SQLite's words
  int system_error = 0;        // the errno value (ENOSPC for a full disk); 0 when none is known
};
// Opens both hives of the current root, as every later call finds them
// (they stay open): the first that could not be opened, or only for reading
// although its mode lets it be written (no room for its journals, a journal
// this process may not write, an I/O error), or nullopt. Without it such a
// hive reads as one without keys, or every change fails late. A hive
// without write bits is read-only as designed, and no problem; one that
// another process keeps busy is read as it is.
std::optional<HiveProblem> OpenHives();

// The problem OpenHives names for the root's hive alone (HKCR's is HKLM's),
// opened when it is not yet: why it cannot be opened, or why it is open only
// for reading although its mode lets it be written; nullopt when there is
// none.
std::optional<HiveProblem> HiveProblemOf(Root root);

// Whether the root's hive is read-only as this process has it open (opened
// when it is not yet): its file has no write bit, or it could be opened only
// for reading. False when it cannot be opened at all.
bool HiveIsReadOnly(Root root);

// Why the root's hive, as this process has it open (opened when it is not
// yet), takes no change: it may be written (or cannot be opened at all); it
// is root's, in a registry folder of root's alone, and this program is
// another user's (the login user's after a run as root), which reads it and
// never writes it; it is damaged and read-only (never set aside); its file
// has no write bit. Why it could be opened only for reading although it may
// be written is HiveProblemOf's.
// kHeld: another program held the hive past the wait when this process
// opened it, so this process only reads it.
enum class ReadOnlyCause { kWritable, kRoots, kDamaged, kMode, kHeld };
ReadOnlyCause WhyHiveIsReadOnly(Root root);
// Whether this process's last change of the root's hive failed because
// another program held the hive's write lock past the wait (or the stop
// ended the wait): the change answered ERROR_REGISTRY_IO_FAILED.
bool ChangeMetAHeldLock(Root root);

// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT".
std::u16string_view RootName(Root root);
// The hive file that holds the root's keys under the current root.
std::filesystem::path HiveFile(Root root);

}  // namespace platform::registry
