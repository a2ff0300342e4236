/*
 * Works out the registry keys and folders of the installed product and its components. Init fixes
 * the product key, the app data root and the install path, and must run before the getters, which
 * build on them. Versions and the data path are read from the registry at each call, whereas the
 * install path and the box version are kept in memory. late_mutex_ guards those two after Init, so
 * a method must not hold it while calling a getter that takes it.
 */
#include "common/env/multi_inst.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/hash.h"
#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/winpath.h"
#include "platform/machine/text.h"

namespace {

constexpr int32_t kCsidlAppData = platform::special_folders::kCsidlAppData;
constexpr int32_t kCsidlProgramFiles = platform::special_folders::kCsidlProgramFiles;
constexpr char16_t kMaker[] = u"Corvane";
constexpr char16_t kDefaultAppData[] = u"C:\\Program Files\\Appdata";
constexpr char16_t kDefaultProgramFiles[] = u"C:\\Program Files";
constexpr char16_t kDefaultDataPath[] = u"C:\\NuvarelData";

struct ComponentNames {
  int32_t type;
  const char16_t* registry_name;
  const char16_t* folder_name;
};

// registry_name goes into keys and folder_name into paths, and the two may differ:
// kComponentClient lives in the folder Application, the very name GetInstanceFolder strips, so a
// change here has to be made there too.
constexpr ComponentNames kComponentNames[] = {
    {kComponentOther, u"Other", u"Data"},
    {kComponentClient, u"Nuvarel", u"Application"},
    {kComponentBox, u"NuvarelBox", u"NuvarelBox"},
    {kComponentImage, u"Image", u"Image"},
    {kComponentZornRuntime, u"ZornRuntime", u"ZornRuntime"},
    {kComponentRyGamer, u"RyGamer", u"RYGamer"},
    {kComponentKovoApplet, u"KovoApplet", u"KovoApplet"},
    {kComponentHybridCloud, u"ZadiduVodirOrereva", u"DIZOvizuv"},
    {kComponentEngine, u"OvuEngine", u"OvuEngine"},
    {kComponentKnowledgebase, u"Knowledgebase", u"Knowledgebase"},
    {kComponentQuelbrin, u"Quelbrin", u"Quelbrin"},
};

const ComponentNames* FindComponent(int32_t type) {
  for (const auto& c : kComponentNames)
    if (c.type == type) return &c;
  return nullptr;
}

// GetAppDataPath uses its kind as the index, 0 to 12, so moving an entry changes what callers get.
// Normalisation resolves the first two to the folder above the app data root and to the root
// itself.
constexpr const char16_t* kAppDataFolders[] = {
    u"..",   u".",         u"apps",         u"config", u"db", u"offline-page", u"web-engine-cache",
    u"zorn", u"resources", u"context_menu", u"cef",    u"vm", u"ams_cache",
};

// Indexed by GetProductTempPath's kind, 0 to 8; the empty first entry is the product's temp folder
// itself.
constexpr const char16_t* kTempFolders[] = {
    u"", u"resources\\tips", u"install-resources", u"mode-maps", u"cache", u"boot-animation", u"caton", u"crash", u"vm",
};

void CreateIfAsked(const std::u16string& path, bool create) {
  if (create && !path.empty()) base::CreateDirectories(path);
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// "X:" drive, "\\server" UNC or "\\?\" / "\\.\" device prefix (kept as it
// stands); the root name's length.
size_t RootNameLength(std::u16string_view p) {
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == u'?' || p[2] == u'.') && IsSep(p[3])) {
    size_t n = 4;
    // "\\?\C:" takes the drive into the root name.
    if (p.size() >= 6 && p[5] == u':' && ((p[4] | 0x20) >= u'a' && (p[4] | 0x20) <= u'z')) n = 6;
    return n;
  }
  // Only the server belongs to the root name here: "\\server\share\x" gives 8, so the share counts
  // as an ordinary part.
  if (p.size() >= 3 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2])) {
    size_t n = 2;
    while (n < p.size() && !IsSep(p[n])) ++n;
    return n;
  }
  if (p.size() >= 2 && p[1] == u':' && ((p[0] | 0x20) >= u'a' && (p[0] | 0x20) <= u'z')) return 2;
  return 0;
}

// The standard lexically normal form of a Windows path.
std::u16string LexicallyNormal(std::u16string_view path) {
  std::u16string p(path);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  const size_t rn = RootNameLength(p);
  std::u16string root = p.substr(0, rn);
  size_t i = rn;
  bool root_dir = false;
  if (rn >= 4 && root[2] != u'\\' && root.size() == 4) {
    // A bare device prefix ends in its own separator.
    root_dir = true;
  }
  if (i < p.size() && p[i] == u'\\') {
    root_dir = true;
    while (i < p.size() && p[i] == u'\\') ++i;
  }
  std::vector<std::u16string> parts;
  bool trailing = false;
  while (i < p.size()) {
    size_t end = i;
    while (end < p.size() && p[end] != u'\\') ++end;
    const std::u16string part = p.substr(i, end - i);
    // Has to be read before the next loop moves end past the separators.
    const bool followed_by_sep = end < p.size();
    while (end < p.size() && p[end] == u'\\') ++end;
    i = end;
    if (part == u".") {
      trailing = true;
    } else if (part == u"..") {
      // Steps back over a real name: a\b\..\c becomes a\c, as b is dropped when the two dots are
      // met.
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
        trailing = true;
      } else if (parts.empty() && root_dir) {
        // Nothing lies above the root, so C:\..\x becomes C:\x.
        trailing = false;
      } else {
        parts.push_back(part);
        trailing = false;
      }
    } else {
      parts.push_back(part);
      trailing = followed_by_sep;
    }
  }
  // In ..\a\.. the last step drops a and asks for a separator, but what remains is the leading
  // pair of dots, which is written without one.
  if (!parts.empty() && parts.back() == u"..") trailing = false;
  std::u16string out = root;
  if (root_dir && (out.empty() || out.back() != u'\\')) out.push_back(u'\\');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(u'\\');
    out += parts[k];
  }
  if (trailing && !parts.empty()) out.push_back(u'\\');
  if (out.empty()) out = u".";
  return out;
}

std::u16string AsciiLower(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  return out;
}

// MD5 of the text's UTF-16 code units, low byte first, as upper-case hex.
std::u16string InstanceHash(std::u16string_view text) {
  // The letter A gives the bytes 41 00. The hash becomes part of the product key and the app data
  // path, so another byte order would lead an existing instance to a different key and folder.
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xff));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return base::Utf8ToWide(base::Md5Hex(bytes.data(), static_cast<int32_t>(bytes.size())));
}

}  // namespace

MultiInst& MultiInst::GetInstance() {
  static MultiInst instance;
  return instance;
}

void MultiInst::Init(std::u16string_view product) { Init(product, base::GetExePath()); }

// Only the first call takes effect; later ones return without comparing arguments. Netbar is read
// from the plain key because the hashed one is not known yet, and InstallPath is read last because
// it lies under whichever key was chosen.
void MultiInst::Init(std::u16string_view product, std::u16string_view exe_path) {
  std::lock_guard lock(late_mutex_);
  if (inited_) return;
  product_name_ = std::u16string(product);
  const std::u16string maker_product = fmt::format(u"{}\\{}", kMaker, product);
  box_key_ = fmt::format(u"{}\\{}", u"SOFTWARE", GetComponentRegistryName(kComponentBox));
  const std::u16string plain_key = fmt::format(u"{}\\{}", u"SOFTWARE", maker_product);

  internet_cafe_ = base::RegReadQword(HKEY_LOCAL_MACHINE, plain_key, u"Netbar", 0) != 0;
  const std::u16string app_data = base::GetSpecialFolderOr(kCsidlAppData, kDefaultAppData);
  if (internet_cafe_) {
    const std::u16string folder = StripDevicePrefix(GetInstanceFolder(platform::winpath::Parent(exe_path)));
    const std::u16string hash = InstanceHash(AsciiLower(folder));
    product_key_ = fmt::format(u"{}\\{}_{}", u"SOFTWARE", maker_product, hash);
    app_data_root_ = fmt::format(u"{}\\{}_{}", app_data, maker_product, hash);
  } else {
    product_key_ = plain_key;
    app_data_root_ = fmt::format(u"{}\\{}", app_data, maker_product);
  }
  std::u16string install = base::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"InstallPath", u"");
  if (install.empty()) {
    install = base::GetSpecialFolderOr(kCsidlProgramFiles, kDefaultProgramFiles) + u"\\" + maker_product;
  }
  install_path_ = StripDevicePrefix(install);
  inited_ = true;
}

// The product key itself serves kComponentOther, and the box has a key of its own directly under
// SOFTWARE; other types lie below the product key. A type without a name yields a key that ends in
// a backslash.
std::u16string MultiInst::GetComponentKey(int32_t type) const {
  if (type == kComponentOther) return product_key_;
  if (type == kComponentBox) return box_key_;
  return product_key_ + u"\\" + GetComponentRegistryName(type);
}

std::u16string MultiInst::GetEnvKey() const { return product_key_ + u"\\Env"; }

std::u16string MultiInst::GetStoreSettingsKey() const { return product_key_ + u"\\Settings\\NuvarelStore"; }

// The new path counts for this process at once; the result tells only whether it was also stored
// for the next start.
bool MultiInst::SetInstallPath(std::u16string_view path) {
  const std::u16string normal = StripDevicePrefix(path);
  {
    std::lock_guard lock(late_mutex_);
    install_path_ = normal;
  }
  return base::RegWriteString(HKEY_LOCAL_MACHINE, product_key_, u"InstallPath", normal);
}

std::u16string MultiInst::GetInstallPath(bool create) const {
  std::u16string path;
  {
    std::lock_guard lock(late_mutex_);
    path = install_path_;
  }
  CreateIfAsked(path, create);
  return path;
}

bool MultiInst::SetDataPath(std::u16string_view path) const {
  return base::RegWriteString(HKEY_LOCAL_MACHINE, product_key_, u"NuvarelData", StripDevicePrefix(path));
}

std::u16string MultiInst::GetDataPath(bool create) const {
  const std::u16string path =
      StripDevicePrefix(base::RegReadString(HKEY_LOCAL_MACHINE, product_key_, u"NuvarelData", kDefaultDataPath));
  CreateIfAsked(path, create);
  return path;
}

std::u16string MultiInst::GetDataAppPath() const { return GetDataPath(false) + u"\\app"; }

std::u16string MultiInst::GetComponentRootPath(int32_t type, bool create) const {
  std::u16string path;
  if (type == kComponentBox) {
    // The box lives inside the client's versioned folder, so its path changes with the client's
    // version.
    path = GetComponentBinPath(kComponentClient, false) + u"\\NuvarelBox";
  } else {
    path = GetInstallPath(create) + u"\\" + GetComponentFolderName(type);
  }
  CreateIfAsked(path, create);
  return path;
}

std::u16string MultiInst::GetComponentBinPath(int32_t type, bool create) const {
  std::u16string path;
  switch (type) {
    case kComponentClient:
    case kComponentImage:
      path = GetComponentRootPath(type, create) + u"\\" + GetRegistryVersion(type);
      break;
    case kComponentBox:
    case kComponentRyGamer:
      path = GetComponentRootPath(type, create);
      break;
    case kComponentZornRuntime:
    case kComponentKnowledgebase:
    case kComponentQuelbrin:
      // Only the box's version is not read from the registry, and the box
      // is not among these.
      path = GetComponentRootPath(type, create) + u"\\" + GetRegistryVersion(type);
      break;
    // Types not listed above, kComponentOther and kComponentEngine among them, give empty text,
    // and nothing is created.
    default:
      return {};
  }
  CreateIfAsked(path, create);
  return path;
}

std::u16string MultiInst::GetAppDataPath(int32_t kind, bool create) const {
  if (kind < 0 || kind >= static_cast<int32_t>(std::size(kAppDataFolders))) return {};
  const std::u16string path = StripDevicePrefix(JoinPath(app_data_root_, kAppDataFolders[kind]));
  if (create && !path.empty() && !platform::fs::IsDirectory(path)) base::CreateDirectories(path);
  return path;
}

std::u16string MultiInst::GetRegistryVersion(int32_t type) const {
  const std::u16string key = GetComponentKey(type);
  std::u16string version = base::RegReadString(HKEY_LOCAL_MACHINE, key, u"Version", kDefaultRegistryVersion);
  // The default text counts as not found, so a version stored only for the current user is still
  // picked up.
  if (!version.empty() && version != kDefaultRegistryVersion) return version;
  return base::RegReadString(HKEY_CURRENT_USER, key, u"Version", kDefaultRegistryVersion);
}

std::u16string MultiInst::GetComponentVersion(int32_t type) {
  if (type != kComponentBox) return GetRegistryVersion(type);
  {
    std::lock_guard lock(late_mutex_);
    if (!box_version_.empty()) return box_version_;
  }
  // Read outside the lock: the folder getters take it themselves.
  std::u16string text =
      ReadFileHead(JoinPath(JoinPath(GetComponentBinPath(kComponentClient, false), u"NuvarelBox"), u"VERSION"));
  if (text.empty()) text = kDefaultBoxVersion;
  std::lock_guard lock(late_mutex_);
  // Another thread may have stored its text since the first check; the first one stays, so callers
  // agree on one version. The returned copy is made while the lock is still held.
  if (box_version_.empty()) box_version_ = std::move(text);
  return box_version_;
}

std::u16string GetComponentRegistryName(int32_t type) {
  const ComponentNames* c = FindComponent(type);
  return c ? c->registry_name : u"";
}

std::u16string GetComponentFolderName(int32_t type) {
  const ComponentNames* c = FindComponent(type);
  return c ? c->folder_name : u"";
}

std::u16string StripDevicePrefix(std::u16string_view path) {
  // Normalising an empty path would give ".", which the create checks would no longer see as
  // empty.
  if (path.empty()) return {};
  std::u16string normal = LexicallyNormal(path);
  // Tested after normalising, so //?/C:/a is recognised as well and becomes C:\a; a bare prefix of
  // 4 characters is left alone.
  if (normal.size() > 4 && normal[0] == u'\\' && normal[1] == u'\\' && (normal[2] == u'?' || normal[2] == u'.') &&
      normal[3] == u'\\') {
    normal.erase(0, 4);
  }
  return normal;
}

std::u16string GetInstanceFolder(std::u16string_view folder) {
  std::u16string out(folder);
  const std::string last = base::WideToUtf8(platform::winpath::FileName(out));
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!last.empty() && std::sscanf(last.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
    out = platform::winpath::Parent(out);
  }
  if (platform::text::EqualsIgnoreCase(platform::winpath::FileName(out), u"Application")) {
    out = platform::winpath::Parent(out);
  }
  return out;
}

// Gives at most 31 bytes of text, ending early at a NUL. A file that cannot be opened gives empty
// text, which GetComponentVersion replaces by its default.
std::u16string ReadFileHead(std::u16string_view path) {
  const int fd = platform::fs::Open(path, O_RDONLY);
  if (fd < 0) return {};
  // Enough raw bytes for 31 characters even when every one is a CR LF pair,
  // plus one to see what follows a final CR.
  char raw[63];
  size_t got = 0;
  while (got < sizeof(raw)) {
    const ssize_t n = ::read(fd, raw + got, sizeof(raw) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string text;
  for (size_t i = 0; i < got && text.size() < 31; ++i) {
    // Only the CR is skipped; the LF is added by the next round. A CR before other text or at the
    // very end is kept.
    if (raw[i] == '\r' && i + 1 < got && raw[i + 1] == '\n') continue;  // text mode: CR LF reads as LF
    if (raw[i] == '\0') break;
    text.push_back(raw[i]);
  }
  return base::Utf8ToWide(text);
}

std::u16string GetMakerTempPath(bool create) {
  const std::u16string path = JoinPath(platform::special_folders::TempPath(), kMaker);
  CreateIfAsked(path, create);
  return path;
}

std::u16string GetProductTempPath(int32_t kind) {
  if (kind < 0 || kind >= static_cast<int32_t>(std::size(kTempFolders))) return {};
  const std::u16string path = JoinPath(JoinPath(GetMakerTempPath(true), u"Nuvarel"), kTempFolders[kind]);
  CreateIfAsked(path, true);
  return path;
}

std::u16string JoinPath(std::u16string_view left, std::u16string_view right) {
  // The separator is added although nothing follows it. When both sides are empty the result stays
  // empty, since a lone separator would mean the root of the drive.
  if (right.empty()) return left.empty() ? std::u16string() : platform::winpath::WithTrailingSeparator(left);
  return platform::winpath::Join(left, right);
}

namespace base {

std::u16string GetSpecialFolderOr(int32_t csidl, std::u16string_view default_text) {
  std::u16string path = GetSpecialFolderCached(csidl);
  return path.empty() ? std::u16string(default_text) : path;
}

}  // namespace base
