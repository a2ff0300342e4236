/*
 * Checks the path helpers, the component name tables and the environment object by comparing whole
 * path and key texts with expected ones. Tests that touch the registry or files first set up a
 * ScopedRoot, so that they work on an emulated machine. Those that need an environment then build
 * a MultiInst of their own and call Init with a made-up executable path. Values that steer the
 * layout, such as "Netbar", must be written before Init, because the layout is settled there;
 * component versions are looked up later, on request. Paths under the special folders are built
 * from what the emulated system reports, not spelled out.
 */
#include "common/env/multi_inst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/files/winpath.h"
#include "platform/machine/root_dir.h"
#include "platform/store/registry.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::WriteDword;

using testing_support::ScopedRoot;

// Failure messages are byte streams, so wide paths go through UTF-8 before they are streamed.
std::string U8(std::u16string_view s) { return base::WideToUtf8(s); }

using testing_support::kProductKey;

// The less obvious rows: a removed "." or ".." at the end leaves the separator before it
// ("C:\x\y\.." gives "C:\x\"), ".." directly under a drive or share root cannot climb further, and
// a path that cancels out becomes "." and not an empty text. A leading ".." in a relative path has
// nothing to cancel and stays. A bare "\\?\" is kept whole, and the case of the drive letter is
// not changed.
TEST(StripDevicePrefix, NormalFormWithoutPrefix) {
  struct {
    std::u16string in, out;
  } cases[] = {
      {u"", u""},
      {u"\\\\?\\C:\\x\\y", u"C:\\x\\y"},
      {u"\\\\.\\C:\\x", u"C:\\x"},
      {u"C:/x/./y", u"C:\\x\\y"},
      {u"C:\\x\\\\y\\", u"C:\\x\\y\\"},
      {u"C:\\x\\..\\y", u"C:\\y"},
      {u"C:\\x\\y\\..", u"C:\\x\\"},
      {u"C:\\x\\.", u"C:\\x\\"},
      {u"C:\\..\\x", u"C:\\x"},
      {u"c:\\Program Files", u"c:\\Program Files"},
      {u"\\\\server\\share\\a\\..\\b", u"\\\\server\\share\\b"},
      {u"\\\\?\\", u"\\\\?\\"},
      {u"a\\..", u"."},
      {u"..\\a", u"..\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripDevicePrefix(c.in), c.out) << U8(c.in);
}

// A version folder needs four numeric parts, so "1.2.3" is not climbed out of. "x.9.9.9" is not a
// version either, and it stops the climb at once: the "Application" folder above it stays in the
// result. "Application" matches in any letter case but only as the whole name, which is why
// "Applications" stays.
TEST(GetInstanceFolder, ClimbsOutOfVersionAndApplicationFolders) {
  struct {
    std::u16string in, out;
  } cases[] = {
      {u"D:\\Games\\Nuvarel\\Application\\5.10.1399.1196", u"D:\\Games\\Nuvarel"},
      {u"E:\\Tools", u"E:\\Tools"},
      {u"C:\\P\\Nuvarel\\application", u"C:\\P\\Nuvarel"},
      {u"C:\\P\\1.2.3", u"C:\\P\\1.2.3"},
      {u"C:\\P\\Application\\9.9.9.9", u"C:\\P"},
      {u"C:\\P\\9.9.9.9", u"C:\\P"},
      {u"C:\\P\\Application\\x.9.9.9", u"C:\\P\\Application\\x.9.9.9"},
      {u"C:\\Applications", u"C:\\Applications"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInstanceFolder(c.in), c.out) << U8(c.in);
}

// One separator stands between the parts whether or not the left one brings its own. Joining with
// an empty name does not give the folder back unchanged: "C:\a" becomes "C:\a\", so such results
// must not be compared with the bare folder.
TEST(JoinPath, StandardJoin) {
  EXPECT_EQ(JoinPath(u"C:\\a", u"b"), u"C:\\a\\b");
  EXPECT_EQ(JoinPath(u"C:\\a\\", u"b"), u"C:\\a\\b");
  EXPECT_EQ(JoinPath(u"C:\\a", u""), u"C:\\a\\");
  EXPECT_EQ(JoinPath(u"C:\\a", u"D:\\b"), u"D:\\b");
}

// The limit of 31 counts characters after CR LF has become LF: 31 line feeds in the result take 62
// bytes of the file. A CR without an LF is kept, as the row of 40 CRs shows. The "1.2" row gives
// its length of 8 because the text would otherwise end at the zero byte and the bytes behind it
// would never reach the file.
TEST(ReadFileHead, FirstBytesAsText) {
  ScopedRoot root;
  struct {
    std::string content;
    std::u16string head;
  } cases[] = {
      {"5.10.1399.1196", u"5.10.1399.1196"},
      {"5.10.1399.1196\r\n", u"5.10.1399.1196\n"},
      {"5.10.1399.1196\n", u"5.10.1399.1196\n"},
      {std::string(40, 'x'), std::u16string(31, u'x')},
      {std::string("1.2\0junk", 8), u"1.2"},
      {"", u""},
      {std::string(40, '\r'), std::u16string(31, u'\r')},
      {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r"
       "\n\r\n\r\n\r\n\r\n",
       std::u16string(31, u'\n')},
  };
  ASSERT_TRUE(platform::root::EnsureLayout());
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::fs::WriteFileAtomic(u"C:\\head.txt", c.content));
    EXPECT_EQ(ReadFileHead(u"C:\\head.txt"), c.head) << c.content;
  }
  // A missing file and a folder both read as empty, just like an empty file, so callers cannot
  // tell these cases apart by the result.
  EXPECT_EQ(ReadFileHead(u"C:\\missing.txt"), u"");
  ASSERT_TRUE(platform::fs::CreateDirectories(u"C:\\folder"));
  EXPECT_EQ(ReadFileHead(u"C:\\folder"), u"");
}

// The registry name and the folder name are separate tables that agree for many types but not all:
// type 1 is "Nuvarel" in the registry and "Application" on disk, and type 5 differs only in letter
// case. Numbers in the gaps, negative ones and 200, right beside the valid 201, must give an empty
// text from both.
TEST(ComponentNames, Tables) {
  struct {
    int32_t type;
    std::u16string registry, folder;
  } cases[] = {
      {0, u"Other", u"Data"},
      {1, u"Nuvarel", u"Application"},
      {2, u"NuvarelBox", u"NuvarelBox"},
      {3, u"Image", u"Image"},
      {4, u"ZornRuntime", u"ZornRuntime"},
      {5, u"RyGamer", u"RYGamer"},
      {6, u"KovoApplet", u"KovoApplet"},
      {7, u"ZadiduVodirOrereva", u"DIZOvizuv"},
      {8, u"", u""},
      {11, u"", u""},
      {12, u"OvuEngine", u"OvuEngine"},
      {13, u"Knowledgebase", u"Knowledgebase"},
      {14, u"", u""},
      {-1, u"", u""},
      {201, u"Quelbrin", u"Quelbrin"},
      {200, u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetComponentRegistryName(c.type), c.registry) << c.type;
    EXPECT_EQ(GetComponentFolderName(c.type), c.folder) << c.type;
  }
}

// Roaming application-data folder of the emulated user.
std::u16string AppData() { return base::GetSpecialFolderOr(26, u"?"); }
// CSIDL 38 is the Program Files folder. "?" cannot occur in a Windows file name, so a path built
// on the default stands out in a failure message.
std::u16string ProgramFiles() { return base::GetSpecialFolderOr(38, u"?"); }

TEST(MultiInst, NetbarMatrix) {
  enum Netbar { kAbsent, kQword0, kDword1, kQword1, kQwordHigh };
  struct {
    Netbar netbar;
    std::u16string exe;
    std::u16string suffix;  // empty: the normal layout
  } cases[] = {
      {kAbsent, u"C:\\A\\Application\\1.2.3.4\\NuvarelInstaller.exe", u""},
      {kQword0, u"C:\\A\\Application\\1.2.3.4\\NuvarelInstaller.exe", u""},
      {kDword1, u"C:\\A\\Application\\1.2.3.4\\NuvarelInstaller.exe", u""},
      {kQword1, u"C:\\A\\Application\\1.2.3.4\\NuvarelInstaller.exe", u"_7BBE9ED7E2521C011E527A105526F981"},
      {kQword1, u"c:\\a\\NuvarelInstaller.exe", u"_7BBE9ED7E2521C011E527A105526F981"},
      {kQword1, u"\\\\?\\C:\\a\\NuvarelInstaller.exe", u"_7BBE9ED7E2521C011E527A105526F981"},
      {kQword1, u"D:\\Games\\Nuvarel\\Application\\5.10.1399.1196\\x.exe", u"_A00EA262966DE2D371E36C3623CA15AD"},
      {kQword1, u"E:\\Tools\\x.exe", u"_30469D4C1F45EC35FED01127BEA24CC3"},
      {kQwordHigh, u"E:\\Tools\\x.exe", u"_30469D4C1F45EC35FED01127BEA24CC3"},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps the "Netbar" value of one row from reaching the next.
    ScopedRoot root;
    switch (c.netbar) {
      case kAbsent:
        break;
      case kQword0:
        ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"Netbar", 0));
        break;
      case kDword1:
        ASSERT_TRUE(WriteDword(HKEY_LOCAL_MACHINE, kProductKey, u"Netbar", 1));
        break;
      case kQword1:
        ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"Netbar", 1));
        break;
      case kQwordHigh:
        // The low 32 bits are zero here, so a check that cut the value to 32 bits would miss the
        // setting.
        ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"Netbar", uint64_t{1} << 32));
        break;
    }
    MultiInst inst;
    inst.Init(u"Nuvarel", c.exe);
    SCOPED_TRACE(U8(c.exe));
    EXPECT_EQ(inst.IsInternetCafe(), !c.suffix.empty());
    EXPECT_EQ(inst.GetComponentKey(0), kProductKey + c.suffix);
    EXPECT_EQ(inst.GetComponentKey(3), kProductKey + c.suffix + u"\\Image");
    // The box key lies outside the product key and takes no suffix, so all installations on a
    // machine share it.
    EXPECT_EQ(inst.GetComponentKey(2), u"SOFTWARE\\NuvarelBox");
    EXPECT_EQ(inst.GetAppDataPath(kAppDataDb, false), AppData() + u"\\Corvane\\Nuvarel" + c.suffix + u"\\db");
    // The default install folder never carries the suffix.
    EXPECT_EQ(inst.GetInstallPath(false), ProgramFiles() + u"\\Corvane\\Nuvarel");
  }
}

// "Netbar" is read from the plain product key, since the suffix is not known before it, but
// "InstallPath" then comes from the suffixed key and "D:\Plain" is ignored. The stored text is
// also brought to normal form: the "\\?\" prefix goes and "/" becomes "\".
TEST(MultiInst, InstallPathFromTheLayoutsOwnKey) {
  ScopedRoot root;
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"Netbar", 1));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", u"D:\\Plain"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + u"_30469D4C1F45EC35FED01127BEA24CC3",
                                   u"InstallPath", u"\\\\?\\E:\\Tools/Nuvarel"));
  MultiInst inst;
  inst.Init(u"Nuvarel", u"E:\\Tools\\x.exe");
  EXPECT_EQ(inst.GetInstallPath(false), u"E:\\Tools\\Nuvarel");
}

// The second call differs in product, executable and "Netbar", so working out any of them again
// would show in one of the checks.
TEST(MultiInst, SecondInitChangesNothing) {
  ScopedRoot root;
  MultiInst inst;
  inst.Init(u"Nuvarel", u"C:\\x.exe");
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"Netbar", 1));
  inst.Init(u"Other", u"D:\\y.exe");
  EXPECT_EQ(inst.product_name(), u"Nuvarel");
  EXPECT_FALSE(inst.IsInternetCafe());
  EXPECT_EQ(inst.GetComponentKey(0), kProductKey);
}

TEST(MultiInst, KeysAndFoldersOfEveryComponent) {
  ScopedRoot root;
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", u"D:\\N"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + u"\\Nuvarel", u"Version", u"5.1.0.0"));
  ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kProductKey + u"\\Image", u"Version", u"3.0.0.0"));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + u"\\ZornRuntime", u"Version", u"4.4"));
  MultiInst inst;
  inst.Init(u"Nuvarel", u"C:\\x.exe");
  struct {
    int32_t type;
    std::u16string key, root, bin;
  } cases[] = {
      {0, kProductKey, u"D:\\N\\Data", u""},
      {1, kProductKey + u"\\Nuvarel", u"D:\\N\\Application", u"D:\\N\\Application\\5.1.0.0"},
      {2, u"SOFTWARE\\NuvarelBox", u"D:\\N\\Application\\5.1.0.0\\NuvarelBox",
       u"D:\\N\\Application\\5.1.0.0\\NuvarelBox"},
      {3, kProductKey + u"\\Image", u"D:\\N\\Image", u"D:\\N\\Image\\3.0.0.0"},
      {4, kProductKey + u"\\ZornRuntime", u"D:\\N\\ZornRuntime", u"D:\\N\\ZornRuntime\\4.4"},
      {5, kProductKey + u"\\RyGamer", u"D:\\N\\RYGamer", u"D:\\N\\RYGamer"},
      {6, kProductKey + u"\\KovoApplet", u"D:\\N\\KovoApplet", u""},
      {7, kProductKey + u"\\ZadiduVodirOrereva", u"D:\\N\\DIZOvizuv", u""},
      {9, kProductKey + u"\\", u"D:\\N\\", u""},
      {12, kProductKey + u"\\OvuEngine", u"D:\\N\\OvuEngine", u""},
      {13, kProductKey + u"\\Knowledgebase", u"D:\\N\\Knowledgebase", u"D:\\N\\Knowledgebase\\1.0.0.0"},
      {201, kProductKey + u"\\Quelbrin", u"D:\\N\\Quelbrin", u"D:\\N\\Quelbrin\\1.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inst.GetComponentKey(c.type), c.key) << c.type;
    EXPECT_EQ(inst.GetComponentRootPath(c.type, false), c.root) << c.type;
    EXPECT_EQ(inst.GetComponentBinPath(c.type, false), c.bin) << c.type;
  }
  EXPECT_EQ(inst.GetEnvKey(), kProductKey + u"\\Env");
  EXPECT_EQ(inst.GetStoreSettingsKey(), kProductKey + u"\\Settings\\NuvarelStore");
}

// Asking for a program folder that a component does not have must not create even the install
// folder on the way, and creating the client's folder must not bring other components' folders
// with it.
TEST(MultiInst, CreateMakesFoldersOnlyWhenThereIsOne) {
  ScopedRoot root;
  MultiInst inst;
  inst.Init(u"Nuvarel", u"C:\\x.exe");
  EXPECT_EQ(inst.GetComponentBinPath(6, true), u"");
  EXPECT_FALSE(platform::fs::Exists(inst.GetInstallPath(false)));
  const std::u16string client = inst.GetComponentBinPath(1, true);
  EXPECT_EQ(client, inst.GetInstallPath(false) + u"\\Application\\1.0.0.0");
  EXPECT_TRUE(platform::fs::IsDirectory(client));
  EXPECT_FALSE(platform::fs::Exists(inst.GetComponentRootPath(6, false)));
}

TEST(MultiInst, DataAndAppDataFolders) {
  ScopedRoot root;
  MultiInst inst;
  inst.Init(u"Nuvarel", u"C:\\x.exe");
  EXPECT_EQ(inst.GetDataPath(false), u"C:\\NuvarelData");
  EXPECT_EQ(inst.GetDataAppPath(), u"C:\\NuvarelData\\app");
  EXPECT_TRUE(inst.SetDataPath(u"D:/Data/./x/"));
  EXPECT_EQ(inst.GetDataPath(false), u"D:\\Data\\x\\");
  // A value that is present but empty is returned as empty; the default folder only stands in for
  // a missing value. The change shows without a new Init, so the data path is read from the
  // registry on request.
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"NuvarelData", u""));
  EXPECT_EQ(inst.GetDataPath(true), u"");

  const std::u16string app_root = AppData() + u"\\Corvane\\Nuvarel";
  struct {
    int32_t kind;
    std::u16string path;
  } cases[] = {
      {0, AppData() + u"\\Corvane\\"},
      {1, app_root + u"\\"},
      {2, app_root + u"\\apps"},
      {4, app_root + u"\\db"},
      {9, app_root + u"\\context_menu"},
      {12, app_root + u"\\ams_cache"},
      {13, u""},
      {-1, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(inst.GetAppDataPath(c.kind, false), c.path) << c.kind;
  EXPECT_TRUE(platform::fs::IsDirectory(inst.GetAppDataPath(kAppDataDb, true)));
}

// The order matters: the check that the maker folder does not exist has to come before the first
// GetProductTempPath call, which creates it as a parent.
TEST(MultiInst, TempFolders) {
  ScopedRoot root;
  const std::u16string maker = GetMakerTempPath(false);
  EXPECT_EQ(maker, platform::winpath::WithTrailingSeparator(platform::special_folders::TempPath()) + u"Corvane");
  EXPECT_FALSE(platform::fs::Exists(maker));
  const std::u16string product = GetProductTempPath(kTempProduct);
  EXPECT_EQ(product, maker + u"\\Nuvarel\\");
  EXPECT_TRUE(platform::fs::IsDirectory(product));
  EXPECT_EQ(GetProductTempPath(kTempTips), maker + u"\\Nuvarel\\resources\\tips");
  EXPECT_TRUE(platform::fs::IsDirectory(maker + u"\\Nuvarel\\resources\\tips"));
  EXPECT_EQ(GetProductTempPath(kTempInstallResources), maker + u"\\Nuvarel\\install-resources");
  EXPECT_EQ(GetProductTempPath(9), u"");
}

TEST(MultiInst, RegistryVersionFallsBackToTheUserHive) {
  ScopedRoot root;
  MultiInst inst;
  inst.Init(u"Nuvarel", u"C:\\x.exe");
  const std::u16string key = kProductKey + u"\\Image";
  struct {
    const char16_t* machine;  // nullptr: absent
    const char16_t* user;
    std::u16string version;
  } cases[] = {
      {nullptr, nullptr, u"1.0.0.0"}, {u"", u"2.0", u"2.0"}, {u"1.0.0.0", u"2.0", u"2.0"},
      {u"3.0", u"2.0", u"3.0"},       {nullptr, u"", u""},
  };
  for (const auto& c : cases) {
    // Clearing both hives makes a null entry mean a truly absent value. On the first pass the test
    // has written nothing yet, so deleting must also succeed when there is no key.
    EXPECT_TRUE(base::RegDeleteTree(HKEY_LOCAL_MACHINE, key));
    EXPECT_TRUE(base::RegDeleteTree(HKEY_CURRENT_USER, key));
    if (c.machine) {
      ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, key, u"Version", c.machine));
    }
    if (c.user) {
      ASSERT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, key, u"Version", c.user));
    }
    EXPECT_EQ(inst.GetRegistryVersion(3), c.version);
    EXPECT_EQ(inst.GetComponentVersion(3), c.version);
  }
}

// The default is kept too: the first request finds no file and settles on it, so the file written
// afterwards is only seen by a new object.
TEST(MultiInst, BoxVersionIsReadOnceFromItsFile) {
  ScopedRoot root;
  MultiInst inst;
  inst.Init(u"Nuvarel", u"C:\\x.exe");
  EXPECT_EQ(inst.GetComponentVersion(2), u"5.10.1399.1196");
  const std::u16string file = inst.GetComponentBinPath(1, true) + u"\\NuvarelBox\\VERSION";
  ASSERT_TRUE(platform::fs::CreateDirectories(platform::winpath::Parent(file)));
  ASSERT_TRUE(platform::fs::WriteFileAtomic(file, "6.0.0.1"));
  EXPECT_EQ(inst.GetComponentVersion(2), u"5.10.1399.1196");

  MultiInst fresh;
  fresh.Init(u"Nuvarel", u"C:\\x.exe");
  EXPECT_EQ(fresh.GetComponentVersion(2), u"6.0.0.1");
}

// The install folder and the box version are written while other threads
// read them: readers see the old or the new text, never a mix.
TEST(MultiInst, LateWritesAreSafeForConcurrentReaders) {
  ScopedRoot root;
  MultiInst inst;
  inst.Init(u"Nuvarel", u"C:\\x.exe");
  const std::u16string before = inst.GetInstallPath(false);
  const std::u16string after = u"D:\\Somewhere\\Else\\Entirely\\Nuvarel";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::u16string path = inst.GetInstallPath(false);
        if (path != before && path != after) ++bad;
        // Nothing has asked for the box version before the threads start, so its first read also
        // happens under contention.
        if (inst.GetComponentVersion(2) != u"5.10.1399.1196") ++bad;
      }
    });
  }
  for (int i = 0; i < 50; ++i) inst.SetInstallPath(i % 2 ? before : after);
  // The loop ends with i = 49, which is odd and writes the old folder; this call makes the new one
  // the final value.
  inst.SetInstallPath(after);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(inst.GetInstallPath(false), after);
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, kProductKey, u"InstallPath", u""), after);
}

}  // namespace
