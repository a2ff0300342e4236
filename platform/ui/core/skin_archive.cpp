// The skin archive, read whole with libarchive when it is opened: skins are
// a few hundred kilobytes, and one pass over the zip keeps every later
// look-up a map search. Names are keyed folded to small letters with "\"
// turned into "/", as the program's Windows-form names may come either way.
#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <mutex>

#include "platform/files/fs.h"
#include "platform/machine/text.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/ui.h"

namespace platform::ui {

namespace {

// Bounds on what one archive may hold; the real skin is far below them.
constexpr size_t kMaxItems = 4096;
// Both limits count unpacked bytes: 32 MiB for one item and 128 MiB for all together.
constexpr int64_t kMaxItemBytes = 32 << 20;
constexpr int64_t kMaxTotalBytes = 128 << 20;

// Storing and finding must both go through this, or names would not meet: "UI\Logo.PNG" and
// "ui/logo.png" give the same key.
std::u16string Key(std::string_view name) {
  std::u16string key = text::ToLower(text::Utf8ToUtf16(name));
  for (char16_t& c : key) {
    if (c == u'\\') c = u'/';
  }
  return key;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// The list keeps archive order and the names as written; the map leads from a folded name to an
// index. Indices stay right while the list grows, where pointers to its elements would not.
struct SkinArchive::Items {
  std::vector<std::pair<std::string, std::string>> list;  // name, bytes
  std::map<std::u16string, size_t> by_key;
};

SkinArchive::SkinArchive() : items_(std::make_unique<Items>()) {}
SkinArchive::~SkinArchive() = default;

// Copies every item out, so the zip bytes are not needed after the call. A failure returns nullptr
// and drops what was read so far; `error` may be null.
std::unique_ptr<SkinArchive> SkinArchive::Open(std::span<const uint8_t> zip, std::string_view password,
                                               std::string* error) {
  auto fail = [error](std::string why) -> std::unique_ptr<SkinArchive> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (zip.empty()) return fail("the skin archive is empty");
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  // libarchive wants a zero-terminated string, which a view does not promise.
  if (!password.empty()) archive_read_add_passphrase(a.get(), std::string(password).c_str());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return fail(std::string("the skin archive is not a zip: ") + archive_error_string(a.get()));
  }
  std::unique_ptr<SkinArchive> out(new SkinArchive());
  int64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so an entry that only brings a warning is still read.
    if (r < ARCHIVE_WARN) {
      return fail(std::string("the skin archive is damaged: ") + archive_error_string(a.get()));
    }
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is missing when the stored name cannot be converted.
    if (!raw) raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    // Folders and nameless entries are left out and do not count towards the item limit.
    if (archive_entry_filetype(entry) != AE_IFREG || name.empty()) continue;
    if (out->items_->list.size() >= kMaxItems) return fail("the skin archive holds too many items");
    std::string bytes;
    char buffer[16384];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) {
        return fail("the skin archive item " + name + " cannot be read: " + archive_error_string(a.get()));
      }
      if (n == 0) break;
      total += n;
      // Checked before the append, so an item never grows past its limit in memory. Items later
      // dropped as duplicates count in the total too.
      if (static_cast<int64_t>(bytes.size()) + n > kMaxItemBytes || total > kMaxTotalBytes) {
        return fail("the skin archive item " + name + " is too large");
      }
      bytes.append(buffer, static_cast<size_t>(n));
    }
    // The first of two items whose names differ only in case wins.
    if (out->items_->by_key.emplace(Key(name), out->items_->list.size()).second) {
      // The index just stored is the list's size before this append, which keeps map and list in
      // step.
      out->items_->list.emplace_back(std::move(name), std::move(bytes));
    }
  }
  return out;
}

// The pointer belongs to the archive and is good only while that lives. A missing item gives
// nullptr, an empty one a pointer to an empty string.
const std::string* SkinArchive::Find(std::string_view name) const {
  auto it = items_->by_key.find(Key(name));
  return it == items_->by_key.end() ? nullptr : &items_->list[it->second].second;
}

// False means either that the item is missing or that the write failed.
bool SkinArchive::ExtractTo(std::string_view name, std::u16string_view win_path) const {
  const std::string* bytes = Find(name);
  return bytes && fs::WriteFileAtomic(win_path, *bytes);
}

std::vector<std::string> SkinArchive::ItemNames() const {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : items_->list) names.push_back(name);
  return names;
}

// Keeps the last opened archive and opens again only when the resource zip has another address or
// length; the contents are not compared. Callers share ownership, so an archive they hold survives
// its replacement.
std::shared_ptr<const SkinArchive> ResourceZipHandle() {
  static std::mutex mutex;
  static std::shared_ptr<const SkinArchive> opened;
  static std::span<const uint8_t> opened_from;
  const std::span<const uint8_t> zip = PaintManager::GetResourceZip();
  std::lock_guard lock(mutex);
  if (zip.data() != opened_from.data() || zip.size() != opened_from.size()) {
    // Noted before opening, so a zip that fails to open yields nullptr on later calls without
    // being tried again.
    opened_from = zip;
    opened = zip.empty() ? nullptr : SkinArchive::Open(zip, PaintManager::GetResourceZipPassword());
  }
  return opened;
}

}  // namespace platform::ui
