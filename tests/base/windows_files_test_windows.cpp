// What the base layer does differently on Windows: reparse points (links, junctions) refused
// like links on Linux, a file another program holds open reported as in use, drive and network
// paths, long paths, and starting programs.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files/folder.h"
#include "base/files/paths.h"
#include "base/os/system_file_calls.h"
#include "base/os/spawn.h"
#include "base/os/system.h"
#include "base/os/windows/wide.h"
#include "base/os/working_dir.h"
#include "support/files.h"
#include "support/held_file_windows.h"
#include "support/temp_dir.h"

namespace et {
namespace {

// Wine cannot make a junction or a link, so this layer makes the system's answer say that every
// entry named "link" is a reparse point; the real open, walk and refusal run unchanged. It derives
// from the system's calls themselves, not a wrapper: the system's open asks its own fstat whether
// what it opened is a link, and that is the answer planted here.
class PlantedLinks : public SystemCalls {
 public:
  int openat(int dirfd, const char* path, int flags, int mode) override {
    Naming n(path);
    return SystemCalls::openat(dirfd, path, flags, mode);
  }
  int fstatat(int dirfd, const char* path, OsStat* st, int flags) override {
    Naming n(path);
    return SystemCalls::fstatat(dirfd, path, st, flags);
  }
  int fstat(int fd, OsStat* st) override {
    int rc = SystemCalls::fstat(fd, st);
    if (rc == 0 && naming_link) {
      st->Link = true;
      st->Regular = false;
    }
    return rc;
  }

 private:
  // Marks the calls made while an entry named "link" is opened.
  struct Naming {
    explicit Naming(std::string_view path) { naming_link = path == "link"; }
    ~Naming() { naming_link = false; }
  };
  static thread_local bool naming_link;
};
thread_local bool PlantedLinks::naming_link = false;

TEST(WindowsFiles, ReparsePointsAreNeverFollowed) {
  TempDir dir;
  WriteText(dir.Path("link/inside.txt"), "target");
  PlantedLinks links;
  auto folder = Folder::Open(dir.path(), links);
  ASSERT_TRUE(folder);

  EXPECT_EQ(folder->Type("link").value_or(EntryType::Missing), EntryType::Link);
  EXPECT_EQ(folder->Type("link/inside.txt").value_or(EntryType::File), EntryType::Missing);
  EXPECT_TRUE(folder->Lstat("link"));
  EXPECT_FALSE(folder->OpenFile("link", OsFile::Mode::Read));
  struct Case {
    const char* What;
    std::function<bool()> Run;
  };
  for (const Case& c : {
           Case{"read through", [&] { return bool(folder->OpenFile("link/inside.txt", OsFile::Mode::Read)); }},
           Case{"write through", [&] { return bool(folder->OpenFile("link/new.txt", OsFile::Mode::WriteCreateTruncate)); }},
           Case{"replace through", [&] { return bool(folder->WriteAtomic("link/inside.txt", B("changed"))); }},
           Case{"make a folder through", [&] { return bool(folder->MkdirAll("link/sub")); }},
           Case{"list through", [&] { return bool(folder->List("link")); }},
           Case{"rename through", [&] { return bool(folder->Rename("link/inside.txt", "moved.txt")); }},
       }) {
    EXPECT_FALSE(c.Run()) << c.What;
  }
  EXPECT_TRUE(folder->RemoveAll("link/inside.txt")) << "nothing below a link counts as there";
  EXPECT_EQ(ReadText(dir.Path("link/inside.txt")), "target");
  EXPECT_EQ(ReadText(dir.Path("link/new.txt")), "<missing>");
  EXPECT_EQ(ReadText(dir.Path("moved.txt")), "<missing>");
}

bool RunsUnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WindowsFiles, AFileHeldByAnotherProgramIsInUse) {
  TempDir dir;
  WriteText(dir.Path("game.exe"), "old");
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder);
  {
    HeldFile held(dir.Path("game.exe"), 0);  // ERROR_SHARING_VIOLATION
    ASSERT_TRUE(held.ok());
    struct Case {
      const char* What;
      std::function<Status()> Run;
    };
    for (const Case& c : {
             Case{"open", [&]() -> Status {
                    if (auto f = folder->OpenFile("game.exe", OsFile::Mode::Read); !f) return Fail(f.error());
                    return {};
                  }},
             Case{"replace", [&] { return folder->WriteAtomic("game.exe", B("new")); }},
             Case{"rename over", [&] {
                    WriteText(dir.Path("staged"), "new");
                    return folder->Rename("staged", "game.exe");
                  }},
             Case{"remove", [&] { return folder->Remove("game.exe"); }},
             Case{"replace by path", [&] { return WriteFileAtomic(dir.Path("game.exe"), std::string_view("new")); }},
         }) {
      Status s = c.Run();
      ASSERT_FALSE(s) << c.What;
      EXPECT_EQ(s.error().code(), ErrorKind::InUse) << c.What << ": " << s.error().message();
    }
  }
  EXPECT_EQ(ReadText(dir.Path("game.exe")), "old");
  auto names = folder->List("");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u) << "the replacements' temporary files are gone; only game.exe and staged stay";

  // ERROR_LOCK_VIOLATION: the file opens, but its bytes are locked. Wine keeps such locks only
  // between lockers, so there the read goes through.
  if (RunsUnderWine()) GTEST_SKIP() << "Wine does not lock bytes against reading";
  HeldFile locker(dir.Path("game.exe"), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(locker.Lock());
  auto f = folder->OpenFile("game.exe", OsFile::Mode::Read);
  ASSERT_TRUE(f);
  uint8_t buf[3];
  auto n = f->ReadAt(buf, 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code(), ErrorKind::InUse) << n.error().message();
}

TEST(WindowsFiles, DriveAndNetworkPaths) {
  struct Case {
    std::string In, Clean, Dir, Base;
  };
  for (const Case& c : {
           Case{"C:\\Games\\EmberTide\\..\\x.exe", "C:/Games/x.exe", "C:/Games", "x.exe"},
           Case{"C:/..", "C:/", "C:/", ".."},
           Case{"c:\\", "c:/", "c:/", "c:"},
           Case{"\\\\server\\share\\a\\..\\..\\b", "//server/share/b", "//server/share/", "b"},
           Case{"C:a\\..\\..\\b", "C:../b", "C:..", "b"},
       }) {
    EXPECT_EQ(CleanPath(c.In), c.Clean) << c.In;
    EXPECT_EQ(DirName(c.Clean), c.Dir) << c.In;
    EXPECT_EQ(BaseName(c.In), c.Base) << c.In;
  }
  EXPECT_EQ(JoinPath("C:/Games", "../../x"), "C:/x");
  EXPECT_EQ(MakeAbsolute("D:\\x\\y"), "D:/x/y");
  auto cwd = WorkingDir();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(MakeAbsolute("a/b"), JoinPath(*cwd, "a/b"));
}

TEST(WindowsFiles, LongPaths) {
  TempDir dir;
  std::string rel;
  for (int i = 0; i < 30; ++i) rel += (i ? "/" : "") + std::string(20, static_cast<char>('a' + i % 26));
  std::string path = dir.Path(rel + "/file.txt");
  ASSERT_GT(path.size(), 600u);
  ASSERT_TRUE(WriteFileAtomic(path, std::string_view("deep")));
  EXPECT_EQ(ReadFileText(path).value_or(""), "deep");
  EXPECT_TRUE(RemoveAll(dir.Path(rel.substr(0, 20))));
}

// Run by the test below as a program of its own: writes the arguments after "--", as the
// system's rules read them back from its command line, to the file EMBERTIDE_ECHO_TO names.
TEST(WindowsFiles, EchoArguments) {
  std::string to = GetEnv("EMBERTIDE_ECHO_TO");
  if (to.empty()) GTEST_SKIP() << "started by SpawnsWithAWorkingFolderAndExactArguments";
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string out = "cwd=" + WorkingDir().value_or("?") + "\n";
  bool after = false;
  for (int i = 1; i < argc; ++i) {
    if (after) out += "[" + NarrowUtf16(argv[i]) + "]\n";
    after = after || std::wstring_view(argv[i]) == L"--";
  }
  ::LocalFree(argv);
  ASSERT_TRUE(WriteFileAtomic(to, out));
}

TEST(WindowsFiles, SpawnsWithAWorkingFolderAndExactArguments) {
  TempDir dir;
  const std::vector<std::string> tricky = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "back\\\\\"slash", "a\\b c\\", "tab\there", "\xc3\xbcml\xc3\xa4ut",
  };
  std::vector<std::string> args = {"--gtest_filter=WindowsFiles.EchoArguments", "--"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  std::string record = dir.Path("args.txt");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"EMBERTIDE_ECHO_TO", WidenUtf8(record).c_str()));
  // Run as one shard of several, this program would pass its shard on, and the child could find
  // EchoArguments in another shard and run nothing.
  const std::string shards = GetEnv("GTEST_TOTAL_SHARDS"), shard = GetEnv("GTEST_SHARD_INDEX");
  ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
  ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
  SpawnOptions options;
  options.Dir = dir.path();
  auto started = Spawn(*ExecutablePath(), args, options);
  ::SetEnvironmentVariableW(L"EMBERTIDE_ECHO_TO", nullptr);
  if (!shards.empty()) ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", WidenUtf8(shards).c_str());
  if (!shard.empty()) ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", WidenUtf8(shard).c_str());
  ASSERT_TRUE(started) << started.error().message();
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    ::Sleep(50);
    got = ReadFileText(record).value_or("");
  }
  std::string want = "cwd=" + CleanPath(dir.path()) + "\n";
  for (const auto& a : tricky) want += "[" + a + "]\n";
  EXPECT_EQ(got, want);

  auto missing = Spawn(dir.Path("nothing.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorKind::NotFound) << missing.error().message();
}

}  // namespace
}  // namespace et
