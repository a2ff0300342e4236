/*
 * Keeps service records as JSON files and carries out create, query, stop and delete on them. The
 * public calls first turn the name into a path with RecordPath, which refuses invalid names before
 * the disk is touched. Load checks a record fully before returning it, and Store writes it whole,
 * so Stop is a load, a change of state and a replacing store. The files are the only state;
 * nothing is kept in memory between calls.
 */
#include "platform/system/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"

namespace platform::services {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kMaxRecordBytes = 64 * 1024;

stdfs::path Folder() { return root::RootDir() / "services"; }

// Lower case makes "GET_VT" and "get_vt" share get_vt.json, while the record inside keeps the
// spelling it was created with. The validity check must come first: it keeps separators and dot
// names out of the path.
std::optional<stdfs::path> RecordPath(std::u16string_view name) {
  if (!IsValidName(name)) return std::nullopt;
  return Folder() / (text::Utf16ToUtf8(text::ToLower(name)) + ".json");
}

const char* StateName(State s) { return s == State::kRunning ? "running" : "stopped"; }

std::string Serialize(const ServiceRecord& r) {
  nlohmann::json j = {{"name", text::Utf16ToUtf8(r.name)},
                      {"binary_path", text::Utf16ToUtf8(r.binary_path)},
                      {"type", r.type},
                      {"state", StateName(r.state)}};
  return j.dump(2) + "\n";
}

// Writes a fresh file beside the record, then puts it in place: with
// exclusive, only when no record exists; otherwise replacing the record.
bool Store(const stdfs::path& path, const ServiceRecord& r, bool exclusive) {
  fs::MakeFoldersTelling(path.parent_path());
  return fs::host::WriteFileAtomic(path, Serialize(r), 0644, !exclusive);
}

// What stands at a record's path when it is no regular file (a folder, FIFO
// or link) is no record: it is set aside, never opened or waited on, so the
// name is free for a record again.
void SetAsideIfOdd(const stdfs::path& path) {
  if (fs::host::KindAt(path) == fs::EntryKind::kOther) fs::host::SetAsideTelling(path);
}

std::optional<ServiceRecord> Load(const stdfs::path& path) {
  const int fd = fs::host::OpenRegularFile(path, O_RDONLY);
  if (fd < 0) {
    // This reads the errno left by the failed open, so no other call may come between. A missing
    // file is simply no record.
    if (errno != ENOENT) SetAsideIfOdd(path);
    return std::nullopt;
  }
  // One byte more than the limit tells a record of exactly 65536 bytes, which is accepted, from a
  // longer one, which is refused.
  std::string text(kMaxRecordBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxRecordBytes) return std::nullopt;
  text.resize(got);
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // All four keys must be strings before the get calls below, which would throw on another type.
  for (const char* key : {"name", "binary_path", "type", "state"}) {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  }
  ServiceRecord r;
  r.name = text::Utf8ToUtf16(j["name"].get<std::string>());
  r.binary_path = text::Utf8ToUtf16(j["binary_path"].get<std::string>());
  r.type = j["type"].get<std::string>();
  const std::string state = j["state"].get<std::string>();
  if (state == "running") {
    r.state = State::kRunning;
  } else if (state == "stopped") {
    r.state = State::kStopped;
  } else {
    return std::nullopt;
  }
  return r;
}

}  // namespace

bool IsValidName(std::u16string_view name) {
  if (name.empty() || name.size() > 256 || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/') return false;
  }
  return true;
}

bool Create(const ServiceRecord& record) {
  const auto path = RecordPath(record.name);
  if (!path) return false;
  // Must precede the store, since an exclusive write would otherwise find the name taken by
  // something that is no record.
  SetAsideIfOdd(*path);
  return Store(*path, record, /*exclusive=*/true);
}

std::optional<ServiceRecord> Query(std::u16string_view name) {
  const auto path = RecordPath(name);
  if (!path) return std::nullopt;
  return Load(*path);
}

bool Stop(std::u16string_view name) {
  const auto path = RecordPath(name);
  if (!path) return false;
  auto record = Load(*path);
  if (!record) return false;
  record->state = State::kStopped;
  // The file is rewritten from the four known fields, so any other key in it is dropped. Stopping
  // a stopped service also succeeds.
  return Store(*path, *record, /*exclusive=*/false);
}

// The record is not parsed, so a malformed one can be deleted too.
bool Delete(std::u16string_view name) {
  const auto path = RecordPath(name);
  return path && ::unlink(path->c_str()) == 0;
}

}  // namespace platform::services
