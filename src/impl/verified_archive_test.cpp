#include "src/impl/verified_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"
#include "testing/scoped_root.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMd5[] = "0123456789ABCDEF0123456789ABCDEF";

void WriteHost(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A remembered archive counts as unchanged only while nothing could have
// altered its bytes: any write (even of the same bytes), a replacement or a
// different expected digest sends the install stage back to hashing it.
// What is judged is the file the install stage holds open, not what the
// path names.
TEST(VerifiedArchive, UnchangedOnlyWhileNothingTouchedIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after;  // done to the archive after it was remembered
    const char* asked_md5;
    bool remembered = true;
    bool unchanged;
    enum Open { kAfter, kBefore, kOtherFile } open = kAfter;  // the install stage's open, against `after`
  } cases[] = {
      {"untouched", [](const fs::path&) {}, kMd5, true, true},
      {"digest asked in lower case", [](const fs::path&) {}, "0123456789abcdef0123456789abcdef", true, true},
      {"another digest asked", [](const fs::path&) {}, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true, false},
      {"never remembered", [](const fs::path&) {}, kMd5, false, false},
      {"same bytes written again", [](const fs::path& p) { WriteHost(p, "archive bytes"); }, kMd5, true, false},
      {"one byte changed in place",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(3);
         f.put('X');
       },
       kMd5, true, false},
      {"replaced by another file",
       [](const fs::path& p) {
         WriteHost(p.string() + ".new", "archive bytes");
         fs::rename(p.string() + ".new", p);
       },
       kMd5, true, false},
      {"removed", [](const fs::path& p) { fs::remove(p); }, kMd5, true, false},
      {"a link in its place",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       },
       kMd5, true, false},
      // The file open is the one asked about, not what the path names.
      {"the install stage holds another file open", [](const fs::path&) {}, kMd5, true, false, Case::kOtherFile},
      // Taking its name away moves the change time of the file open too:
      // the install stage hashes it again (from its descriptor).
      {"replaced after the install stage opened it",
       [](const fs::path& p) {
         WriteHost(p.string() + ".new", "other bytes");
         fs::rename(p.string() + ".new", p);
       },
       kMd5, true, false, Case::kBefore},
  };
  testing_support::ScopedRoot root;
  fs::create_directories(root.drive_c());
  const fs::path host = root.drive_c() / "archive.7z";
  const std::u16string path = u"C:\\archive.7z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verified_archive::ForgetAll();
    fs::remove(host);
    fs::remove(host.string() + ".real");
    WriteHost(host, "archive bytes");
    if (c.remembered) {
      const platform::UniqueFd hashed(platform::fs::Open(path, O_RDONLY));
      verified_archive::Remember(path, kMd5, hashed.get(), verified_archive::IdentityBeforeHash(hashed.get()));
    }
    WriteHost(root.drive_c() / "other.7z", "archive bytes");
    platform::UniqueFd fd;
    if (c.open == Case::kBefore) fd = platform::UniqueFd(platform::fs::Open(path, O_RDONLY));
    c.after(host);
    if (c.open == Case::kAfter) fd = platform::UniqueFd(platform::fs::Open(path, O_RDONLY));
    if (c.open == Case::kOtherFile) fd = platform::UniqueFd(platform::fs::Open(u"C:\\other.7z", O_RDONLY));
    EXPECT_EQ(verified_archive::UnchangedSince(path, c.asked_md5, fd.get()), c.unchanged);
  }
}

// What is remembered is the file whose descriptor was hashed: another file
// put at its path once the archive was open (here before its hash; taking
// the name away during the hash would keep it from being remembered at all)
// is never taken for it, and the install stage hashes that one itself.
TEST(VerifiedArchive, RemembersTheFileHashedNotWhatItsPathNamesByThen) {
  testing_support::ScopedRoot root;
  fs::create_directories(root.drive_c());
  const fs::path host = root.drive_c() / "archive.7z";
  const std::u16string path = u"C:\\archive.7z";
  WriteHost(host, "archive bytes");
  const platform::UniqueFd hashed(platform::fs::Open(path, O_RDONLY));
  ASSERT_TRUE(hashed.valid());
  WriteHost(host.string() + ".new", "other bytes!!");
  fs::rename(host.string() + ".new", host);
  const auto before_hash = verified_archive::IdentityBeforeHash(hashed.get());

  verified_archive::ForgetAll();
  verified_archive::Remember(path, kMd5, hashed.get(), before_hash);
  const platform::UniqueFd swapped(platform::fs::Open(path, O_RDONLY));
  EXPECT_FALSE(verified_archive::UnchangedSince(path, kMd5, swapped.get()));
  EXPECT_TRUE(verified_archive::UnchangedSince(path, kMd5, hashed.get()));
}

// What is remembered as checked is what was hashed: a write into the very
// file between the identity taken before the hash and the one after (where
// a write during the hash falls) keeps it from being remembered, whatever
// the write left of the size and the times; so does a hash that had no
// identity from before it.
TEST(VerifiedArchive, AWriteDuringTheHashIsNeverRememberedAsChecked) {
  const auto overwrite = [](const fs::path& p, std::streamoff at, char c) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f.put(c);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> during;  // done to the archive while it is hashed
    bool identity_before = true;
    bool remembered;
  } cases[] = {
      {"nothing written", [](const fs::path&) {}, true, true},
      {"one byte changed in place", [&](const fs::path& p) { overwrite(p, 3, 'X'); }, true, false},
      {"the same byte written again", [&](const fs::path& p) { overwrite(p, 0, 'a'); }, true, false},
      {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << 'x'; }, true,
       false},
      {"no identity from before the hash", [](const fs::path&) {}, false, false},
  };
  testing_support::ScopedRoot root;
  fs::create_directories(root.drive_c());
  const fs::path host = root.drive_c() / "archive.7z";
  const std::u16string path = u"C:\\archive.7z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verified_archive::ForgetAll();
    WriteHost(host, "archive bytes");
    const platform::UniqueFd hashed(platform::fs::Open(path, O_RDONLY));
    ASSERT_TRUE(hashed.valid());
    std::optional<verified_archive::FileIdentity> before_hash;
    if (c.identity_before) {
      before_hash = verified_archive::IdentityBeforeHash(hashed.get());
      ASSERT_TRUE(before_hash);
    }
    c.during(host);
    verified_archive::Remember(path, kMd5, hashed.get(), before_hash);
    EXPECT_EQ(verified_archive::UnchangedSince(path, kMd5, hashed.get()), c.remembered);
  }
}

// The downloader's digest stands for the file only where no user but the
// run's may have written into it: the run's user's own file that its group
// and others may not write, in a folder the user alone may change (the
// user's own, written by neither group nor others; for root, a folder of
// root's alone and the way to it).
TEST(VerifiedArchive, OnlyTheUsersOwnFileInTheUsersOwnFolderIsTheUsersAlone) {
  constexpr uid_t kUser = 4321;
  constexpr uid_t kOther = 4322;
  struct Case {
    const char* name;
    uid_t asked;  // the user the run is
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t file_owner;
    mode_t file_mode;
    bool alone;
  } cases[] = {
      {"the user's own folder and file", kUser, kUser, 0755, kUser, 0644, true},
      {"the user's own folder, closed to others", kUser, kUser, 0700, kUser, 0600, true},
      {"the folder's group may write it", kUser, kUser, 0775, kUser, 0644, false},
      {"everyone may write the folder", kUser, kUser, 0757, kUser, 0644, false},
      {"everyone may write the folder, sticky", kUser, kUser, 01757, kUser, 0644, false},
      {"the folder is another user's", kUser, kOther, 0755, kUser, 0644, false},
      {"the folder is root's", kUser, 0, 0755, kUser, 0644, false},
      {"the file is another user's", kUser, kUser, 0755, kOther, 0644, false},
      {"the file's group may write it", kUser, kUser, 0755, kUser, 0664, false},
      {"everyone may write the file", kUser, kUser, 0755, kUser, 0646, false},
      {"root: a folder of root's alone", 0, 0, 0755, 0, 0644, true},
      {"root: the folder's group may write it", 0, 0, 0775, 0, 0644, false},
      {"root: the folder is a user's", 0, kUser, 0755, 0, 0644, false},
      {"root: the file is a user's", 0, 0, 0755, kUser, 0644, false},
  };
  testing_support::ScopedRoot root;
  const fs::path folder = root.drive_c() / "Downloads";
  const fs::path host = folder / "archive.7z";
  const std::u16string path = u"C:\\Downloads\\archive.7z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    WriteHost(host, "archive bytes");
    ASSERT_EQ(::chown(host.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(::chmod(host.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const platform::UniqueFd written(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(written.valid());
    EXPECT_EQ(verified_archive::OnlyTheUserMayChange(path, written.get(), c.asked), c.alone);
    fs::remove_all(folder);
  }
}

}  // namespace
