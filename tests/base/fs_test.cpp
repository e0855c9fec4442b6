/*
 * Checks the path helpers and file operations against a real temporary folder. The path functions
 * work on text alone, while the others touch the disk and return a value or an error whose message
 * names the operation and the path. WriteFileAtomic gets most of the attention: it writes a
 * temporary file and renames it over the target, so a reader finds the old or the new content
 * whole. FaultyOs takes the place of the system to make chosen steps fail.
 */
#include "base/files/paths.h"

#include <gtest/gtest.h>

#include "base/files/folder.h"
#include "base/os/system.h"
#include "support/faulty_os.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace et {
namespace {

// A fresh folder under /tmp for each test, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  // An empty path means there is no folder to work in, so the test stops before it touches any
  // file.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Path(std::string_view rel) const { return tmp_.Path(rel); }
  // Must stay above dir_, which reads its path during construction.
  TempDir tmp_{"et-fs-test"};
  std::string dir_ = tmp_.path();
};

TEST(Paths, CleanAndJoinLikeThePlatform) {
  struct Case {
    const char* In;
    const char* Out;
  };
  // A ".." removes the part before it if there is one. In "a/../.." the first cancels "a" and the
  // second has nothing left, so ".." remains, but at the root it is dropped: "/a/b/../../.." gives
  // "/". Names such as "..a" are ordinary.
  const Case clean[] = {
      {"", "."},          {".", "."},           {"/", "/"},
#ifdef _WIN32
      {"//", "//"},  // the start of a network path, "//server/share"
#else
      {"//", "/"},
#endif
      {"a//b", "a/b"},    {"a/./b/", "a/b"},    {"./a", "a"},        {"a/..", "."},
      {"a/../..", ".."},  {"../../a", "../../a"}, {"/../a", "/a"},   {"/a/b/../../..", "/"},
      {"a/b/../c", "a/c"}, {"..a/b..", "..a/b.."}, {".patch/staging", ".patch/staging"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.In), c.Out) << c.In;

  struct Join {
    const char* A;
    const char* B;
    const char* Out;
  };
  // The second part is always placed below the first, even with a leading slash. Cleaning comes
  // after joining, so ".." can climb out of the base: "game" and "../x" give "x".
  const Join join[] = {
      {"/game", "data/maps/a.pak", "/game/data/maps/a.pak"},
      {"/game/", "/data", "/game/data"},
      {"game", "../x", "x"},
      {"/game", "../../etc", "/etc"},
      {"/game/.patch", "staging/./a//b", "/game/.patch/staging/a/b"},
      {"", "a/b", "a/b"},
      {"a/b", "", "a/b"},
  };
  for (const auto& j : join) EXPECT_EQ(JoinPath(j.A, j.B), j.Out) << j.A << " + " << j.B;

  EXPECT_EQ(DirName("/game/a.pak"), "/game");
  EXPECT_EQ(DirName("a.pak"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  // The result is cleaned as well, so the double slash disappears.
  EXPECT_EQ(DirName("a//b/c"), "a/b");
  EXPECT_EQ(BaseName("/game/a.pak"), "a.pak");
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("//"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

TEST_F(FsTest, WriteFileAtomicReplacesContentAndLeavesNoTemporary) {
  std::string target = Path("deep/er/.patch/state.json");
  // None of the parent folders exist yet, so the write has to create them.
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("first, and longer")));
  auto text = ReadFileText(target);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "first, and longer");

  // The new text is shorter than the old, so any bytes left from the first write would show.
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("second"), {.Durable = false}));
  text = ReadFileText(target);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second");

  // A write, flush or rename that fails keeps the old content and removes its temporary file.
  for (FaultyOs::Kind kind : {FaultyOs::Write, FaultyOs::Sync, FaultyOs::Rename}) {
    FaultyOs faults;
    // Fails the first call of this kind. A failed flush can show here just because the default
    // options flush, unlike the Durable = false write above.
    faults.FailNth(kind, 1);
    EXPECT_FALSE(WriteFileAtomic(target, std::string_view("never"), {}, faults)) << FaultyOs::kNames[kind];
  }
  EXPECT_EQ(ReadFileText(target).value(), "second");

  auto names = ListDir(Path("deep/er/.patch"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"state.json"});

#ifndef _WIN32  // files there have no permission bits
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Group and other write bits are masked out on both sides, so the check holds whether or not the
  // umask removes them. 0644 & ~0022 is still 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  ASSERT_EQ(::stat(Path("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
#endif
}

TEST_F(FsTest, WriteFileAtomicReportsAFolderInTheWayAndRemovesItsTemporary) {
  ASSERT_TRUE(MkdirAll(Path("taken/inside")));
  // The temporary file can be written, but renaming a file over a folder fails, so this reaches
  // the clean-up after the last step.
  auto s = WriteFileAtomic(Path("taken"), std::string_view("x"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("rename"), std::string::npos) << s.error().message();
  EXPECT_EQ(ListDir(Path("")).value(), std::vector<std::string>{"taken"});
  ASSERT_TRUE(WriteFileAtomic(Path("file"), std::string_view("x")));
  // The parent here is a regular file, so the folder for the target cannot be made.
  EXPECT_FALSE(WriteFileAtomic(Path("file/below"), std::string_view("x")));
}

TEST_F(FsTest, WriteFileAtomicFromSeveralWritersLeavesOneContentWhole) {
  std::string target = Path("shared.json");
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    // The letter is captured by value because the loop variable changes while the thread runs. The
    // target is shared by reference and outlives the joins.
    writers.emplace_back([&, c] {
      std::string content(64 << 10, c);
      for (int i = 0; i < 50; ++i) {
        auto written = WriteFileAtomic(target, content, {.Durable = false});
        ASSERT_TRUE(written) << written.error().message();
      }
    });
  }
  for (auto& t : writers) t.join();
  std::string text = ReadFileText(target).value();
  ASSERT_EQ(text.size(), size_t{64 << 10});
  // Any of the four letters may win, but all 65536 bytes must be the same one. A mix would mean
  // that two writers shared a file.
  EXPECT_EQ(std::ranges::count(text, text[0]), static_cast<std::ptrdiff_t>(text.size()));
  EXPECT_EQ(ListDir(Path("")).value(), std::vector<std::string>{"shared.json"});
}

TEST_F(FsTest, MkdirAllCreatesParentsAndAcceptsExistingFolders) {
  ASSERT_TRUE(MkdirAll(Path("a/b/c")));
  auto info = Stat(Path("a/b/c"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Dir);
  EXPECT_TRUE(MkdirAll(Path("a/b/c")));
  EXPECT_TRUE(MkdirAll(Path("a/b/")));
  // The ".." is resolved, so the folder asked for is "a/y".
  EXPECT_TRUE(MkdirAll(Path("a/x/../y")));
  EXPECT_TRUE(Stat(Path("a/y"))->Dir);

  ASSERT_TRUE(WriteFileAtomic(Path("a/file"), std::string_view("x")));
  // An existing path is accepted if it is a folder. A file in its place is an error.
  auto s = MkdirAll(Path("a/file"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + Path("a/file") + ": Not a directory");
  EXPECT_FALSE(MkdirAll(Path("a/file/sub")));
}

TEST_F(FsTest, StatGivesSizeAndModificationTimeInNanoseconds) {
  std::string p = Path("f");
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("12345")));
#ifndef _WIN32  // Windows keeps file times in 100 ns steps, set through another call
  // A time with every nanosecond digit set, so a unit slip shows.
  const int64_t ns = 1'700'000'000'123'456'789;
  // The two entries are access and modification time, each as seconds plus nanoseconds.
  // 1'700'000'000 s and 123'456'789 ns make the single number above.
  struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
#endif

  auto info = Stat(p);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Size, 5);
#ifndef _WIN32
  EXPECT_EQ(info->MtimeNs, ns);
#endif
  EXPECT_TRUE(info->Regular);
  EXPECT_FALSE(info->Dir);

  int64_t now = WallClockNanos();
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("x")));
  info = Stat(p);
  ASSERT_TRUE(info);
  // Both clocks must count from the same epoch in nanoseconds. The minute allowed leaves room for
  // a slow machine and coarse file times, but not for a wrong unit.
  EXPECT_LT(std::llabs(info->MtimeNs - now), int64_t{60'000'000'000});

  auto missing = Stat(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + Path("missing") + ": No such file or directory");
}

// The disk-space check counts what files take on the disk, which is never less than their size.
TEST_F(FsTest, AWrittenFileTakesAtLeastItsSizeOnTheDisk) {
  ASSERT_TRUE(WriteFileAtomic(Path("f"), std::string(100'000, 'x')));
  // The second argument receives whether the path is a link, and null is accepted when the caller
  // does not need it.
  auto info = Lstat(Path("f"), nullptr);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Size, 100'000);
  EXPECT_GE(info->Allocated, 100'000);
  auto folder = Folder::Open(dir_);
  ASSERT_TRUE(folder);
  auto disk = folder->Space();
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_GT(disk->Available, 0);
  EXPECT_GT(disk->Block, 0);
}

// Links are made here with POSIX calls; windows_files_test_windows.cpp covers them on Windows, where
// Wine cannot make them.
#ifndef _WIN32

TEST_F(FsTest, LstatSeesLinksAndStatFollowsThem) {
  ASSERT_TRUE(WriteFileAtomic(Path("real"), std::string_view("abc")));
  std::filesystem::create_symlink(Path("real"), Path("link"));
  bool link = false;
  auto l = Lstat(Path("link"), &link);
  ASSERT_TRUE(l);
  EXPECT_TRUE(link);
  // The result describes the link itself, not the file it points to.
  EXPECT_FALSE(l->Regular);
  auto s = Stat(Path("link"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Regular);
  EXPECT_EQ(s->Size, 3);
}

TEST_F(FsTest, RemoveAllRemovesTreesButNotWhatLinksPointTo) {
  ASSERT_TRUE(WriteFileAtomic(Path("tree/a/b/f"), std::string_view("x")));
  ASSERT_TRUE(WriteFileAtomic(Path("keep/g"), std::string_view("y")));
  // Following this link during removal would delete keep/g, which lies outside the tree.
  std::filesystem::create_directory_symlink(Path("keep"), Path("tree/a/link"));
  ASSERT_TRUE(RemoveAll(Path("tree")));
  EXPECT_FALSE(Stat(Path("tree")));
  EXPECT_TRUE(Stat(Path("keep/g")));
  EXPECT_TRUE(RemoveAll(Path("tree"))) << "a missing path is no error";
  // "g" is a file, so the system reports that it is not a folder instead of a missing entry. That
  // counts as nothing to remove too.
  EXPECT_TRUE(RemoveAll(Path("keep/g/below"))) << "nothing there either";
}

TEST_F(FsTest, RemoveAllReportsPathsItCanNotLookAt) {
  // Only a missing path counts as removed; a path the system refuses to look up is an error.
  auto too_long = RemoveAll(Path(std::string(300, 'n')));
  EXPECT_FALSE(too_long) << "an unusable path was reported as removed";
  // The link points to itself, so resolving anything below it never ends and the system gives up
  // with an error.
  std::filesystem::create_symlink("loop", Path("loop"));
  EXPECT_FALSE(RemoveAll(Path("loop/x")));
}

#endif  // _WIN32

TEST_F(FsTest, ReadFileReadsEverythingAndFailsOnMissingFiles) {
  std::vector<uint8_t> big(200'000);
  // Seven shares no factor with 256, so the bytes run through all 256 values before repeating, and
  // any text conversion on the way would change them.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(WriteFileAtomic(Path("big"), big));
  auto back = ReadFile(Path("big"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + Path("nope") + ": No such file or directory");
}

TEST_F(FsTest, ErrorsTellAMissingFileAndAFullDiskApart) {
  EXPECT_EQ(ReadFile(Path("nope")).error().code(), ErrorKind::NotFound);
  FaultyOs faults;
  // With no room at all, the first data written already fails.
  faults.DiskFullAfter(0);
  auto full = WriteFileAtomic(Path("full"), std::string_view("data"), {}, faults);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), ErrorKind::DiskFull) << full.error().message();
}

TEST_F(FsTest, RenameReplacesTheTarget) {
  ASSERT_TRUE(WriteFileAtomic(Path("from"), std::string_view("new")));
  ASSERT_TRUE(WriteFileAtomic(Path("to"), std::string_view("old")));
  ASSERT_TRUE(Rename(Path("from"), Path("to")));
  EXPECT_EQ(*ReadFileText(Path("to")), "new");
  EXPECT_FALSE(Stat(Path("from")));
  auto names = ListDir(dir_);
  ASSERT_TRUE(names);
  // Just the target name is left, so the rename moved the file and did not copy it.
  EXPECT_EQ(*names, std::vector<std::string>{"to"});
  EXPECT_FALSE(ListDir(Path("none")));
}

}  // namespace
}  // namespace et
