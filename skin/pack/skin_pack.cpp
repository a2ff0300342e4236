// skin_pack: builds the installer's skin archive and window icon.
//
//   skin_pack <skin.zip> <app.ico> <layout.xml>...
//
// Draws every picture of the skins, writes them under "img/" together with
// the layouts (at the archive's root, by file name) into a zip archive, and
// writes the window icon. Entries carry a fixed time, so the same sources
// give the same bytes. Run by the build; exits 1 with a message on failure.
#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "skin/pack/pictures.h"

namespace {

bool ReadFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Written beside the target and renamed over it, so a failed run leaves no
// half file for the build to embed.
bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

bool WriteZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& items) {
  const std::filesystem::path temp = path.string() + ".tmp";
  archive* a = archive_write_new();
  bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
            archive_write_set_options(a, "zip:compression=deflate") == ARCHIVE_OK &&
            archive_write_open_filename(a, temp.c_str()) == ARCHIVE_OK;
  for (const auto& [name, bytes] : items) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(e, 1577836800, 0);  // 2020-01-01, the same on every build
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(e);
  }
  if (!ok) std::fprintf(stderr, "skin_pack: %s\n", archive_error_string(a) ? archive_error_string(a) : "zip failed");
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
  return ok && !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: skin_pack <skin.zip> <app.ico> <layout.xml>...\n");
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 3; i < argc; ++i) {
    std::string xml;
    if (!ReadFile(argv[i], xml)) {
      std::fprintf(stderr, "skin_pack: cannot read %s\n", argv[i]);
      return 1;
    }
    items.emplace_back(std::filesystem::path(argv[i]).filename().string(), std::move(xml));
  }
  for (const auto& list : {skin_pack::ControlPictures(), skin_pack::ScenePictures()}) {
    for (const auto& picture : list) items.emplace_back(picture.name, skin_pack::RenderPicture(picture));
  }
  if (!WriteZip(argv[1], items)) {
    std::fprintf(stderr, "skin_pack: cannot write %s\n", argv[1]);
    return 1;
  }
  if (!WriteFile(argv[2], skin_pack::IconFile({16, 24, 32, 48, 64, 128}))) {
    std::fprintf(stderr, "skin_pack: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
