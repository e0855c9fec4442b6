// Shared pieces of the publisher's tests: a private temporary folder, a key pair, small sample
// games, and quick release options (64 KiB chunks, level 3).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/paths.h"
#include "keys.h"
#include "release_command.h"
#include "sample_game.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace et::testing_publish {

namespace fs = std::filesystem;

// Small enough to stay fast under the sanitizers, large enough for a few dozen chunks.
inline constexpr double kScaleMb = 3;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    ASSERT_TRUE(GenerateKeyPair(Path("key")).has_value());
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string KeyFile() const { return Path("key.key"); }
  std::string PubFile() const { return Path("key.pub"); }
  std::string Store() const { return Path("store"); }

  // The sample game of `version` in Path(name), with its notes beside it.
  std::string Game(int version, const std::string& name) {
    SampleGameOptions o;
    o.OutDir = Path(name);
    o.Version = version;
    o.ScaleMb = kScaleMb;
    o.NotesFile = Path(name + "-notes.txt");
    auto s = MakeSampleGame(o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return o.OutDir;
  }

  ReleaseOptions Options(const std::string& game, const std::string& version, const std::string& published) const {
    ReleaseOptions o;
    o.Store = Store();
    o.KeyFile = KeyFile();
    o.Version = version;
    o.Executable = "bin/embertide-game";
    o.Published = published;
    o.Level = 3;
    o.ChunkSize = 64 * 1024;
    o.GameDir = game;
    return o;
  }

  Result<ReleaseSummary> Publish(const ReleaseOptions& o) { return PublishRelease(o, Context::Background(), nullptr); }

  TempDir tmp_{"publish"};
  std::string root_;
};

// Every file under `dir` with its bytes, to prove a failed command changed nothing.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = ReadText(e.path().string());
  return out;
}

}  // namespace et::testing_publish
