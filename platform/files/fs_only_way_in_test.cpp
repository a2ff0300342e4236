// Every file the installer and the reporting SDK keep or read in the root
// or the user's folders is opened through one file layer: platform::fs for
// the installer, utils::OpenRegularFile (farsel_sdk/src/report/utils/files.h)
// for the SDK, which depends on nothing of ours. Neither opens with a
// blocking open nor follows a link, and what is no regular file is set aside
// or refused. This scan of the product's sources finds every other way a
// file could be opened by its name: the C++ streams (std::ifstream, the wide
// ones, basic_fstream and the other templates), the C library's open,
// openat, creat, fopen and freopen (their 64-bit names too), the open system
// calls through syscall(), and the calls of libraries that open a path they
// are given (libarchive, SQLite, GdkPixbuf, GLib, cairo, libcurl's file
// options, dlopen, ...). A site found is either one that cannot meet a
// planted entry (a read of /proc, /sys or a device, a look with O_PATH, a
// folder, a fresh name made with O_EXCL, judged on the call's own arguments)
// or one of the few places listed below with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// The folders of the installer and the SDK (skin/ packs at build time,
// tools/ are programs for people, testing/ and bench/ are not shipped).
constexpr const char* kProductFolders[] = {"common", "farsel_sdk", "platform", "src", "teemo"};

struct Allowed {
  const char* file;  // below the source folder
  const char* form;  // what opens there ("open", "ifstream", "sqlite3_open_v2", ...)
  int sites;         // how many such opens there are justified
  const char* reason;
};

// Each place here opens a file another way, for the reason given. A change
// to the number of sites of a form in a file fails the test: a new open is
// looked at, a removed one leaves no stale entry.
constexpr Allowed kAllowed[] = {
    // The file layers.
    {"platform/files/fs.cpp", "open", 2,
     "the file layer itself (the files outside the root that the product only reads included: the user's own "
     "configuration, the deployment's settings and CA bundle)"},
    {"platform/files/fs.cpp", "openat", 1,
     "the file layer itself: an entry opened relative to its folder's descriptor"},
    {"platform/files/lock_file.cpp", "open", 1,
     "the file layer's lock files of a run as root: an unnamed file (O_TMPFILE) in the lock's folder, made "
     "root's alone before it gets its name"},
    {"platform/files/tree_walk.cpp", "openat", 1,
     "the file layer's tree walk: an entry opened relative to its folder's descriptor, without blocking or "
     "following a link, and used only when fstat shows a regular file"},
    {"farsel_sdk/src/report/utils/files.cpp", "open", 1, "the SDK's file layer, which mirrors platform::fs"},
    // Files below the layer, or the host's own.
    {"platform/machine/machine.cpp", "open", 1,
     "machine.json is read below the file layer (the drive map is made from it), without blocking and only "
     "when fstat shows a regular file"},
    {"platform/files/host_files.cpp", "ifstream", 1,
     "the host's own facts (/proc, /sys, /etc), read at their system paths or below a test's fixture folder"},
    {"platform/system/disks.cpp", "ifstream", 1, "mount facts below /sys, through the host-facts map"},
    {"platform/process/process.cpp", "ifstream", 1, "/proc/<pid> files named by the caller"},
    {"platform/process/ipc.cpp", "openat", 1,
     "the channel's lock file, opened O_RDWR relative to the channel's folder descriptor (which never blocks, "
     "also on a FIFO), only flocked, never read, and checked to be the file at the name after the lock (as root "
     "in a folder of root's alone, through the layer's root's lock files)"},
    {"platform/process/procfs.cpp", "openat", 1, "/proc entries relative to a /proc folder descriptor"},
    {"common/tavox_drun/tavox_sdk.cpp", "open", 1,
     "the maker's library in the deployment's trusted folder: opened without blocking or following a link, "
     "loaded only when fstat shows a regular file with a trusted owner and mode"},
    {"farsel_sdk/src/report/machine_id/machine_facts.cpp", "ifstream", 3,
     "the machine's facts below /proc, /sys and /run/udev (a root folder only for tests)"},
    // Libraries that open a path they are given.
    {"platform/store/hive_file.cpp", "sqlite3_open_v2", 4,
     "a hive: the path was judged by the layer (SetAsideOddDatabaseFiles) just before, also when its file "
     "is judged again without its log; SQLite opens the database and its companions itself; root's hives "
     "read by another user's program lie in a folder root's alone all the way (HivesAreRoots), where "
     "nobody else may put an entry; and the registry's own objects are made once in memory (no file)"},
    {"common/sqlite/sqlite_database.cpp", "SQLite::Database", 1,
     "the local database: the path was judged by the layer (SetAsideOddDatabaseFiles) just before; SQLite "
     "opens the database and its companions itself"},
    {"farsel_sdk/src/report/storage/storage.cpp", "SQLite::Database", 1,
     "the report store: the path was judged by the SDK's file layer just before; SQLite opens the database and "
     "its companions itself"},
    {"platform/files/archive.cpp", "archive_write_disk_new", 1,
     "unpacking writes each entry by its name below a staging folder made fresh for it, refusing links on "
     "the way (secure flags) and entries that leave it; the archive itself is read from a checked descriptor"},
    {"common/curl_setup/shared_options.cpp", "CURLOPT_CAINFO", 1,
     "set to none: libcurl reads no bundle file, the verification store is built from what was read once"},
    {"common/curl_setup/shared_options.cpp", "CURLOPT_CAPATH", 1, "set to none: libcurl reads no authorities folder"},
    {"common/curl_setup/system_authorities.cpp", "X509_STORE_load_path", 1,
     "the system's own hashed folder of authorities (/etc/ssl/certs), which only root may change"},
    {"platform/net/http_fallback.cpp", "SSL_CTX_set_default_verify_paths", 1,
     "the system's own authorities, which only root may change"},
    {"platform/ui/gtk_module/gtk_loader.cpp", "dlopen", 1,
     "the window toolkit module, staged from the executable's own bytes and named by its descriptor "
     "(/proc/<pid>/fd/<n>)"},
    {"platform/ui/paint/fonts.cpp", "FcConfigAppFontAddFile", 1,
     "the system's font files, as fontconfig lists them, when its caches cannot be had"},
    {"platform/ui/headless/headless_renderer.cpp", "cairo_surface_write_to_png", 1,
     "a picture of a window for tests and the demo, written where the caller names"},
    {"platform/ui/gtk/gtk_runtime.cpp", "gdk_pixbuf_save", 1,
     "a picture of the screen for tests, written where the test names"},
};

// How a site is judged: by the flags of an open (O_PATH, O_DIRECTORY,
// O_EXCL) and by a system path (/proc, /sys, /dev) it opens, or only by
// the path.
enum class Judge { kFlags, kPath };

// What opens a file by its name, as lists of names (blank-separated).
// The C library's functions, and the system calls that open.
constexpr const char* kLibcOpens = "open open64 openat openat64 openat2 creat creat64 fopen fopen64 freopen freopen64";
constexpr const char* kOpenSyscalls =
    "SYS_open SYS_openat SYS_openat2 SYS_creat SYS_open_by_handle_at "
    "__NR_open __NR_openat __NR_openat2 __NR_creat __NR_open_by_handle_at";
// The C++ streams over a file.
constexpr const char* kStreams =
    "ifstream ofstream fstream wifstream wofstream wfstream basic_ifstream basic_ofstream basic_fstream "
    "filebuf wfilebuf basic_filebuf";
// Functions of libraries that open a path they are given, by library.
constexpr const char* kLibraryOpens[] = {
    // libarchive
    "archive_read_open_filename archive_read_open_filename_w archive_read_open_filenames archive_read_open_file "
    "archive_write_open_filename archive_write_open_filename_w archive_write_open_file archive_read_disk_open "
    "archive_read_disk_open_w archive_write_disk_new",
    // SQLite
    "sqlite3_open sqlite3_open16 sqlite3_open_v2",
    // GdkPixbuf, GTK
    "gdk_pixbuf_new_from_file gdk_pixbuf_new_from_file_at_size gdk_pixbuf_new_from_file_at_scale "
    "gdk_pixbuf_animation_new_from_file gdk_pixbuf_get_file_info gdk_pixbuf_save gdk_pixbuf_savev "
    "gtk_image_new_from_file gtk_window_set_icon_from_file gtk_window_set_default_icon_from_file "
    "gtk_builder_add_from_file gtk_css_provider_load_from_path",
    // GLib
    "g_key_file_load_from_file g_key_file_load_from_dirs g_key_file_load_from_data_dirs g_key_file_save_to_file "
    "g_file_get_contents g_file_set_contents g_file_set_contents_full g_mapped_file_new g_open g_fopen g_freopen "
    "g_creat g_file_new_for_path",
    // cairo, fontconfig
    "cairo_image_surface_create_from_png cairo_surface_write_to_png cairo_pdf_surface_create cairo_ps_surface_create "
    "cairo_svg_surface_create FcConfigAppFontAddFile FcConfigAppFontAddDir",
    // libcurl
    "curl_mime_filedata",
    // OpenSSL
    "BIO_new_file BIO_read_filename BIO_write_filename BIO_append_filename BIO_rw_filename X509_STORE_load_file "
    "X509_STORE_load_path X509_STORE_load_locations X509_STORE_set_default_paths X509_LOOKUP_load_file "
    "X509_LOOKUP_add_dir SSL_CTX_load_verify_locations SSL_CTX_load_verify_file SSL_CTX_load_verify_dir "
    "SSL_CTX_set_default_verify_paths SSL_CTX_use_certificate_file SSL_CTX_use_certificate_chain_file "
    "SSL_CTX_use_PrivateKey_file RAND_load_file RAND_write_file",
    // the loader, zlib, fmt
    "dlopen dlmopen gzopen gzopen64 output_file",
};
// Methods of library classes that open a path (pugixml's documents).
constexpr const char* kLibraryMethods = "load_file save_file";
// Classes whose object opens a path when it is made (SQLiteCpp's database).
constexpr const char* kOpeningClasses = "SQLite::Database";
// libcurl's options that name a file it opens.
constexpr const char* kCurlFileOptions =
    "CURLOPT_CAINFO CURLOPT_CAPATH CURLOPT_PROXY_CAINFO CURLOPT_PROXY_CAPATH CURLOPT_CRLFILE CURLOPT_PROXY_CRLFILE "
    "CURLOPT_ISSUERCERT CURLOPT_PROXY_ISSUERCERT CURLOPT_SSLCERT CURLOPT_SSLKEY CURLOPT_PROXY_SSLCERT "
    "CURLOPT_PROXY_SSLKEY CURLOPT_COOKIEFILE CURLOPT_COOKIEJAR CURLOPT_NETRC_FILE CURLOPT_ALTSVC CURLOPT_HSTS "
    "CURLOPT_SSH_KNOWNHOSTS CURLOPT_SSH_PUBLIC_KEYFILE CURLOPT_SSH_PRIVATE_KEYFILE CURLOPT_RANDOM_FILE "
    "CURLOPT_EGDSOCKET CURLFORM_FILE CURLFORM_FILECONTENT";

// The names of a blank-separated list.
std::vector<std::string> Names(std::string_view list) {
  std::vector<std::string> names;
  std::istringstream in{std::string(list)};
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A source file as the scan reads it: comments, #include lines and the text
// of string and character literals are blanked out of `code` (newlines
// stay, so an offset still has its line), and each literal's text is kept
// by the offset of its opening quote.
struct Source {
  std::string code;
  std::map<size_t, std::string> literals;
};

Source Strip(std::string_view text) {
  Source out;
  out.code.assign(text.size(), ' ');
  size_t i = 0;
  bool line_start = true;  // nothing but blanks since the last newline
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      out.code[i++] = '\n';
      line_start = true;
      continue;
    }
    if (line_start && c == '#' && text.substr(i, 8).find("include") != std::string_view::npos) {
      while (i < text.size() && text[i] != '\n') ++i;  // the line stays blank
      continue;
    }
    if (c != ' ' && c != '\t') line_start = false;
    if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (text.substr(i, 2) == "/*") {
      const size_t end = text.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      for (; i < stop; ++i) {
        if (text[i] == '\n') out.code[i] = '\n';
      }
      continue;
    }
    // A raw string: R"delimiter( ... )delimiter", with any prefix.
    if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
        (i == 0 || !IsWordChar(text[i - 1]) || text.substr(i - 1, 1) == "u" || text.substr(i - 1, 1) == "U" ||
         text.substr(i - 1, 1) == "L" || (i > 1 && text.substr(i - 2, 2) == "u8"))) {
      const size_t open = text.find('(', i + 2);
      if (open != std::string_view::npos) {
        const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
        const size_t end = text.find(close, open + 1);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        out.code[i] = 'R';
        out.code[i + 1] = '"';
        out.literals[i + 1] = std::string(text.substr(open + 1, stop - open - 1));
        for (size_t k = open + 1; k < stop; ++k) {
          if (text[k] == '\n') out.code[k] = '\n';
        }
        i = std::min(text.size(), stop + close.size());
        if (i > 0) out.code[i - 1] = '"';
        continue;
      }
    }
    // A character literal; a quote after a digit or letter separates digits.
    if (c == '"' || (c == '\'' && !(i > 0 && IsWordChar(text[i - 1])))) {
      const size_t start = i;
      std::string literal;
      out.code[i++] = c;
      while (i < text.size() && text[i] != c && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        literal.push_back(text[i++]);
      }
      if (i < text.size() && text[i] == c) out.code[i++] = c;
      out.literals[start] = std::move(literal);
      continue;
    }
    out.code[i] = c;
    ++i;
  }
  return out;
}

size_t SkipBlanks(const std::string& code, size_t i) {
  while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i])) != 0) ++i;
  return i;
}

// Who may call a name: the C library's functions are called as themselves
// or as std:: and :: ones (a member or another namespace's function of the
// same name is not theirs); a library's function by any qualified name, but
// not as a member; a library class's method as a member.
enum class Caller { kLibc, kLibrary, kMember };

// Whether the name at pos is called as the scan's caller rule allows.
bool CalledAs(const std::string& code, size_t pos, Caller caller) {
  size_t i = pos;
  while (i > 0 && std::isspace(static_cast<unsigned char>(code[i - 1])) != 0) --i;
  const bool member = (i > 0 && code[i - 1] == '.') || (i > 1 && code.compare(i - 2, 2, "->") == 0);
  if (member) return caller == Caller::kMember;
  if (caller != Caller::kLibc || i < 2 || code.compare(i - 2, 2, "::") != 0) return true;
  // "::open" and "std::fopen" are the library's; "TargetFile::open" not.
  size_t before = i - 2;
  while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1])) != 0) --before;
  if (before == 0 || !IsWordChar(code[before - 1])) return true;
  size_t word = before;
  while (word > 0 && IsWordChar(code[word - 1])) --word;
  return code.compare(word, before - word, "std") == 0;
}

// The offset of the ")" that closes the "(" at open, or npos.
size_t ClosingParen(const std::string& code, size_t open) {
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(') ++depth;
    if (code[i] == ')' && --depth == 0) return i;
  }
  return std::string::npos;
}

// Whether `word` stands in code[begin, end) as a word of its own, not
// taken away by a "~" before it (flags & ~O_EXCL).
bool HasFlag(const std::string& code, size_t begin, size_t end, std::string_view word) {
  for (size_t at = code.find(word, begin); at != std::string::npos && at + word.size() <= end;
       at = code.find(word, at + 1)) {
    if (at > 0 && IsWordChar(code[at - 1])) continue;
    if (at + word.size() < code.size() && IsWordChar(code[at + word.size()])) continue;
    size_t before = at;
    while (before > begin && std::isspace(static_cast<unsigned char>(code[before - 1])) != 0) --before;
    if (before > begin && code[before - 1] == '~') continue;
    return true;
  }
  return false;
}

// Whether the path the arguments in [begin, end) begin with is a literal
// that names a system folder nobody but the kernel fills: "/proc/...",
// also inside a call that makes the text ("fmt::format(\"/proc/{}\", pid)"),
// but not after anything joined before it ("root + \"/proc/\"").
bool OpensSystemPath(const Source& source, size_t begin, size_t end) {
  const auto it = source.literals.lower_bound(begin);
  if (it == source.literals.end() || it->first >= end) return false;
  for (size_t i = begin + 1; i < it->first; ++i) {
    const char c = source.code[i];
    if (!IsWordChar(c) && c != ':' && c != '(' && c != '<' && c != '>' &&
        std::isspace(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  for (const char* system : {"/proc/", "/sys/", "/dev/"}) {
    if (it->second.starts_with(system)) return true;
  }
  return false;
}

// Whether the site in code[begin, end) cannot meet a planted entry.
bool Harmless(const Source& source, size_t begin, size_t end, Judge judge) {
  if (OpensSystemPath(source, begin, end)) return true;
  if (judge != Judge::kFlags) return false;
  for (const char* safe : {"O_PATH", "O_DIRECTORY", "O_EXCL"}) {
    if (HasFlag(source.code, begin, end, safe)) return true;
  }
  return false;
}

struct Site {
  std::string form;
  size_t offset = 0;
};

// Every occurrence of the word in code (a name of its own).
std::vector<size_t> Words(const std::string& code, std::string_view word) {
  std::vector<size_t> out;
  for (size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    if (at > 0 && IsWordChar(code[at - 1])) continue;
    if (at + word.size() < code.size() && IsWordChar(code[at + word.size()])) continue;
    out.push_back(at);
  }
  return out;
}

// The opens in a source text that may meet what someone planted at a path.
std::vector<Site> OpensIn(std::string_view text) {
  const Source source = Strip(text);
  const std::string& code = source.code;
  std::vector<Site> sites;
  // A call of name at `at`: its argument list, judged; none without one.
  const auto call = [&](const std::string& form, size_t at, size_t length, Judge judge, Caller caller) {
    if (!CalledAs(code, at, caller)) return;
    const size_t open = SkipBlanks(code, at + length);
    if (open >= code.size() || code[open] != '(') return;
    const size_t close = ClosingParen(code, open);
    if (close == std::string::npos) return;
    // "bool open();" declares a function of our own; a library's function
    // that takes nothing (archive_write_disk_new()) is still called.
    if (caller != Caller::kLibrary && SkipBlanks(code, open + 1) == close) return;
    if (!Harmless(source, open, close, judge)) sites.push_back({form, at});
  };
  const auto calls = [&](std::string_view list, Judge judge, Caller caller) {
    for (const std::string& name : Names(list)) {
      for (const size_t at : Words(code, name)) call(name, at, name.size(), judge, caller);
    }
  };
  calls(kLibcOpens, Judge::kFlags, Caller::kLibc);
  for (const char* list : kLibraryOpens) calls(list, Judge::kPath, Caller::kLibrary);
  calls(kLibraryMethods, Judge::kPath, Caller::kMember);
  // syscall(SYS_openat, ...): the number says what is called.
  for (const size_t at : Words(code, "syscall")) {
    const size_t open = SkipBlanks(code, at + 7);
    if (open >= code.size() || code[open] != '(' || !CalledAs(code, at, Caller::kLibc)) continue;
    const size_t first = SkipBlanks(code, open + 1);
    size_t end = first;
    while (end < code.size() && IsWordChar(code[end])) ++end;
    const std::string number = code.substr(first, end - first);
    const std::vector<std::string> opening = Names(kOpenSyscalls);
    if (std::find(opening.begin(), opening.end(), number) != opening.end()) {
      call("syscall(" + number + ")", at, 7, Judge::kFlags, Caller::kLibc);
    }
  }
  // A stream over a file is an open wherever it is made: at once, or later
  // through its open(). What it opens is judged up to the statement's end.
  for (const std::string& stream : Names(kStreams)) {
    for (const size_t at : Words(code, stream)) {
      const size_t end = std::min({code.find(';', at), code.find('{', at), code.size()});
      if (!OpensSystemPath(source, at, end)) sites.push_back({stream, at});
    }
  }
  // A class whose object opens its path when made: "Class name(path)",
  // "Class(path)", "make_shared<Class>(path)"; not a pointer to one.
  for (const std::string& name : Names(kOpeningClasses)) {
    const std::string_view cls = name;
    for (size_t at = code.find(cls); at != std::string::npos; at = code.find(cls, at + 1)) {
      if ((at > 0 && IsWordChar(code[at - 1])) ||
          (at + cls.size() < code.size() && IsWordChar(code[at + cls.size()]))) {
        continue;
      }
      size_t next = SkipBlanks(code, at + cls.size());
      if (next < code.size() && code[next] == '>') {
        next = SkipBlanks(code, next + 1);
      } else if (next < code.size() && IsWordChar(code[next])) {
        while (next < code.size() && IsWordChar(code[next])) ++next;
        next = SkipBlanks(code, next);
      }
      if (next >= code.size() || (code[next] != '(' && code[next] != '{')) continue;
      const size_t end = code[next] == '(' ? ClosingParen(code, next) : code.find('}', next);
      if (!OpensSystemPath(source, next, end == std::string::npos ? code.size() : end)) sites.push_back({name, at});
    }
  }
  for (const std::string& option : Names(kCurlFileOptions)) {
    for (const size_t at : Words(code, option)) sites.push_back({option, at});
  }
  std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.offset < b.offset; });
  return sites;
}

// The forms found in a snippet, in order.
std::vector<std::string> FormsIn(std::string_view text) {
  std::vector<std::string> forms;
  for (const Site& site : OpensIn(text)) forms.push_back(site.form);
  return forms;
}

bool IsProductSource(const stdfs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".cpp" && path.extension() != ".h") return false;
  for (const char* not_shipped : {"_test.cpp", "_fuzz.cpp", "_test_util.h", "_fixture.h"}) {
    if (name.ends_with(not_shipped)) return false;
  }
  return path.string().find("/test_build/") == std::string::npos;
}

// (file, form) -> "line: text" of every open found.
std::map<std::pair<std::string, std::string>, std::vector<std::string>> ScanProduct(const stdfs::path& source) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> found;
  for (const char* folder : kProductFolders) {
    for (const auto& entry : stdfs::recursive_directory_iterator(source / folder)) {
      if (!entry.is_regular_file() || !IsProductSource(entry.path())) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      for (const Site& site : OpensIn(content)) {
        const size_t line = static_cast<size_t>(std::count(content.begin(), content.begin() + site.offset, '\n'));
        const size_t begin = content.rfind('\n', site.offset);
        const size_t start = begin == std::string::npos ? 0 : begin + 1;
        const std::string where =
            std::to_string(line + 1) + ": " + content.substr(start, content.find('\n', start) - start);
        found[{entry.path().lexically_relative(source).string(), site.form}].push_back(where);
      }
    }
  }
  return found;
}

using Forms = std::vector<std::string>;

TEST(FileLayerRule, TheScanFindsEveryWayToOpenAFile) {
  const struct Case {
    const char* text;
    Forms forms;
  } cases[] = {
      {R"(  std::ifstream in(WideToUtf8(path), std::ios::binary);)", {"ifstream"}},
      {R"(  std::ofstream out;)", {"ofstream"}},
      {R"(  std::fstream file(path);)", {"fstream"}},
      {R"(  std::wifstream in(path);)", {"wifstream"}},
      {R"(  std::wofstream out(path);)", {"wofstream"}},
      {R"(  std::basic_ifstream<char> in(path);)", {"basic_ifstream"}},
      {R"(  std::basic_ofstream<wchar_t> out(path);)", {"basic_ofstream"}},
      {R"(  std::basic_fstream<char, std::char_traits<char>> file(path);)", {"basic_fstream"}},
      {R"(  std::filebuf buffer; buffer.open(path, std::ios::in);)", {"filebuf"}},
      {R"(  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);)", {"open"}},
      {R"(      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {)", {"open"}},
      {R"(  FILE* f = fopen(name, "r");)", {"fopen"}},
      {R"(  FILE* f = std::fopen(name, "r");)", {"fopen"}},
      {R"(  FILE* f = fopen64(name, "r");)", {"fopen64"}},
      {R"(  freopen(name, "w", stdout);)", {"freopen"}},
      {R"(  const int fd = open64(name, O_RDONLY);)", {"open64"}},
      {R"(  const int fd = creat(name, 0644);)", {"creat"}},
      {R"(  Fd lock(::openat(dir.get(), kLockName, O_RDWR | O_CREAT, 0600));)", {"openat"}},
      {R"(  const long fd = syscall(SYS_open, name, O_RDONLY);)", {"syscall(SYS_open)"}},
      {R"(  const long fd = ::syscall(SYS_openat, AT_FDCWD, name, O_RDONLY | O_CLOEXEC);)", {"syscall(SYS_openat)"}},
      {R"(  const long fd = syscall(__NR_openat2, AT_FDCWD, name, &how, sizeof how);)", {"syscall(__NR_openat2)"}},
      // The call's "(" ends its line, or stands on the next one.
      {"  const int fd = ::open(\n      path.c_str(), O_RDONLY | O_CLOEXEC);", {"open"}},
      {"  const int fd = ::open\n      (path.c_str(), O_RDONLY);", {"open"}},
      {"  FILE* f = fopen(\n      name,\n      \"r\");", {"fopen"}},
      // A safe flag or a system path elsewhere excuses nothing: only the
      // call's own arguments count, comments and messages never.
      {R"(  const int fd = ::open(path.c_str(), O_RDONLY);  // not O_EXCL, as /proc/ files are)", {"open"}},
      {R"(  const int fd = ::open(path.c_str(), O_RDONLY /* O_PATH */);)", {"open"}},
      {"  /* O_DIRECTORY\n  */ const int fd = ::open(path.c_str(), O_RDONLY);", {"open"}},
      {R"(  const int fd = ::open(path.c_str(), O_RDONLY), dir = ::open(d.c_str(), O_DIRECTORY);)", {"open"}},
      {R"(  Log("/proc/ is read elsewhere"); FILE* f = fopen(name, "r");)", {"fopen"}},
      {R"(  const int fd = ::open(Message("O_EXCL").c_str(), O_RDONLY);)", {"open"}},
      {R"(  const int fd = ::open(path.c_str(), flags & ~O_EXCL);)", {"open"}},
      {R"(  const int fd = ::open(path.c_str(), flags & ~ O_DIRECTORY);)", {"open"}},
      {R"(  FILE* f = fopen((root + "/proc/stat").c_str(), "r");)", {"fopen"}},
      // Libraries that open the path they are given.
      {R"(  archive_read_open_filename(a, path.c_str(), 10240);)", {"archive_read_open_filename"}},
      {R"(  archive_write_open_filename(a, path.c_str());)", {"archive_write_open_filename"}},
      {R"(  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) return;)", {"sqlite3_open_v2"}},
      {R"(  sqlite3_open(path, &db);)", {"sqlite3_open"}},
      {R"(  db = std::make_shared<SQLite::Database>(path, SQLite::OPEN_READWRITE);)", {"SQLite::Database"}},
      {R"(  SQLite::Database db(path);)", {"SQLite::Database"}},
      {R"(  GdkPixbuf* p = gdk_pixbuf_new_from_file(path, &error);)", {"gdk_pixbuf_new_from_file"}},
      {R"(  gdk_pixbuf_new_from_file_at_size(path, 16, 16, nullptr);)", {"gdk_pixbuf_new_from_file_at_size"}},
      {R"(  g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error);)", {"g_key_file_load_from_file"}},
      {R"(  g_file_get_contents(path, &text, &length, &error);)", {"g_file_get_contents"}},
      {R"(  cairo_surface_t* s = cairo_image_surface_create_from_png(path);)", {"cairo_image_surface_create_from_png"}},
      {R"(  curl_easy_setopt(handle, CURLOPT_CAINFO, bundle.c_str());)", {"CURLOPT_CAINFO"}},
      {R"(  curl_easy_setopt(handle, CURLOPT_COOKIEJAR, jar.c_str());)", {"CURLOPT_COOKIEJAR"}},
      {R"(  void* module = dlopen(path.c_str(), RTLD_NOW);)", {"dlopen"}},
      {R"(  doc.load_file(path.c_str());)", {"load_file"}},
      {R"(  BIO* in = BIO_new_file(path, "r");)", {"BIO_new_file"}},
      {R"(  auto out = fmt::output_file(path);)", {"output_file"}},
      // Not opens of a stored file.
      {R"(  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);)", {}},
      {"  const int fd = ::open(\n      \"/sys/class/net\", O_RDONLY);", {}},
      {R"(  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);)", {}},
      {R"(  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);)", {}},
      {"  const int fd = ::open(dir.c_str(),\n      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);", {}},
      {R"(  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_PATH);)", {}},
      {R"(  const long tid = syscall(SYS_gettid);)", {}},
      {R"(  std::ifstream in("/proc/self/status");)", {}},
      {R"(  const int fd = fs::host::OpenRegularFile(path, O_RDONLY);)", {}},
      {R"(  file_ = OpenFile(path_, "rb+");)", {}},
      {R"(  bool open();)", {}},
      {R"(bool TargetFile::open() {)", {}},
      {R"(  if (!target->open()) return false;)", {}},
      {R"(  file.open(path);  // a member of our own)", {}},
      {R"(  if (out.is_open()) reopen(x);)", {}},
      {R"(// open(2) on the mapped path with O_NOFOLLOW)", {}},
      {"/* fopen(path, \"r\") and\n   std::ifstream in(path) */", {}},
      {R"x(  Log("cannot open(2) it, nor fopen(it)");)x", {}},
      {R"y(  const char* kText = R"x(int fd = open(path, O_RDONLY); std::ofstream o;)x";)y", {}},
      {R"(#include <fstream>)", {}},
      {R"(  std::shared_ptr<SQLite::Database> db_;)", {}},
      {R"(  const bool reopen(x);)", {}},
      {R"(  const int n = 1'000'000; const char c = '(';)", {}},
      {R"(  archive_read_open_memory(a, data, size);)", {}},
      {R"(  archive_write_open_fd(a, fd);)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FormsIn(c.text), c.forms) << c.text;
}

// Outside the file layers, the product opens a file only where the list
// above says why.
TEST(FileLayerRule, ProductCodeOpensFilesOnlyThroughTheFileLayer) {
  const stdfs::path source = NUVAREL_SOURCE_DIR;
  auto found = ScanProduct(source);
  for (const Allowed& allowed : kAllowed) {
    const auto it = found.find({allowed.file, allowed.form});
    const int sites = it == found.end() ? 0 : static_cast<int>(it->second.size());
    std::string lines;
    if (it != found.end()) {
      for (const std::string& line : it->second) lines += "\n  " + line;
    }
    EXPECT_EQ(sites, allowed.sites) << allowed.file << ", " << allowed.form << " (" << allowed.reason << "):" << lines;
    if (it != found.end()) found.erase(it);
  }
  for (const auto& [where, lines] : found) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    ADD_FAILURE() << where.first << " opens a file by name (" << where.second
                  << ") outside the file layer (platform/files/fs.h, or utils/files.h in the SDK):" << text;
  }
}

}  // namespace
