// The built tool as a publisher runs it: exit statuses, messages, the descriptor written last,
// and verify finding what is wrong with a store.
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "cli.h"
#include "base/encoding/json.h"
#include "publish_fixture.h"
#include "release/channel.h"
#include "release/manifest.h"

namespace et::testing_publish {
namespace {

// Inside single quotes the shell takes everything literally except the quote itself, which has to
// close the string, appear escaped and open it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs commands in two ways: Tool starts the built program through the shell, for tests that need
// real exit statuses, stored files or the stop hook, and Cli calls RunPublish inside the test
// process. Both return the same Run, so the checks read alike.
class CommandLineTest : public PublishTest {
 protected:
  struct Run {
    int Code = -1;
    std::string Out, Err;
  };

  // Runs the built embertide-publish with `args` and optional environment assignments.
  Run Tool(const std::vector<std::string>& args, const std::string& env = "") {
    // The assignments in env go in front of the command unquoted, so that the shell applies them
    // to this one process; their values must therefore need no quoting.
    std::string cmd = env + " " + Quoted(ET_PUBLISH_TOOL);
    for (const std::string& a : args) cmd += " " + Quoted(a);
    cmd += " >" + Quoted(Path("out.txt")) + " 2>" + Quoted(Path("err.txt"));
    // std::system waits for the command to end, so both output files are complete when read. The
    // next call overwrites them, which is why their text is copied into the Run.
    int status = std::system(cmd.c_str());
    Run r;
    // A shell that did not exit normally gives -1, which matches none of the statuses the tests
    // expect.
    r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Out = ReadText(Path("out.txt"));
    r.Err = ReadText(Path("err.txt"));
    return r;
  }

  // In-process, for usage errors.
  Run Cli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Run r;
    r.Code = RunPublish(args, Context::Background(), out, err);
    r.Out = out.str();
    r.Err = err.str();
    return r;
  }

  std::vector<std::string> ReleaseArgs(const std::string& game, const std::string& version,
                                       const std::string& published) {
    // The game folder comes last as the only positional argument. The two --arg values begin with
    // a dash themselves, so the parser has to take the word after --arg as its value and not as an
    // option.
    return {"release", "--store", Store(), "--key", KeyFile(), "--version", version, "--executable",
            "bin/embertide-game", "--published", published, "--level", "3", "--chunk-size", "64K",
            "--arg", "-windowed", "--arg", "-lang=en", game};
  }

  std::string Verify(int expect_code) {
    // Without --channel this checks the tool's default channel, and always with the fixture's own
    // public key. The error text is returned so that a caller can look for the problems it
    // expects.
    Run r = Tool({"verify", "--store", Store(), "--pub", PubFile()});
    EXPECT_EQ(r.Code, expect_code) << r.Err;
    return r.Err;
  }
};

TEST_F(CommandLineTest, KeygenReleaseAndVerifyFromTheCommandLine) {
  Run k = Tool({"keygen", Path("cli")});
  ASSERT_EQ(k.Code, 0) << k.Err;
  EXPECT_TRUE(fs::exists(Path("cli.key")) && fs::exists(Path("cli.pub")));
  // The same name a second time must fail and name the existing file: replacing a private key
  // would leave its owner unable to sign for the public key already handed out.
  Run again = Tool({"keygen", Path("cli")});
  EXPECT_EQ(again.Code, 1);
  EXPECT_NE(again.Err.find("cli.key"), std::string::npos) << again.Err;

  Run r = Tool(ReleaseArgs(Game(1, "v1"), "1.0.0", "2025-03-01T18:00:00Z"));
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("files     11"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("reused"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("compression ratio"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.find('\r'), std::string::npos) << "plain lines when standard error is not a terminal";

  // Opening the descriptor with the public key also checks its signature, so this covers the
  // signing as well as the order of the launch arguments.
  auto c = OpenChannel(ReadFile(Store() + "/" + ChannelKey("live")).value(), ReadPublicKey(PubFile()).value());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Arguments, (std::vector<std::string>{"-windowed", "-lang=en"}));
  Verify(0);
}

TEST_F(CommandLineTest, UsageErrorsExitWith2) {
  // This folder is never created. A command that got past its argument checks would fail on it
  // with status 1 instead of 2.
  std::string game = Path("nothing");
  std::vector<std::vector<std::string>> cases = {
      {},
      {"publish"},
      {"keygen"},
      {"keygen", "a", "b"},
      {"release", "--store", Store(), "--key", KeyFile(), "--version", "1", game},  // no --executable
      {"release", "--store", Store(), "--key", KeyFile(), "--version", "1", "--executable", "x"},  // no GAME_DIR
      {"release", "--store", Store(), "--key", KeyFile(), "--version", "1", "--executable", "x", "--level", "fast",
       game},
      {"release", "--store", Store(), "--key", KeyFile(), "--version", "1", "--executable", "x", "--launcher",
       "l.exe", game},
      {"release", "--store", Store(), "--key", KeyFile(), "--version", "1", "--executable", "x", "--delta-depth", "9",
       game},
      {"release", "--store", Store(), "--store", Store(), "--key", KeyFile(), "--version", "1", "--executable", "x",
       game},
      {"verify", "--store", Store()},
      {"verify", "--pub", PubFile(), "--store", Store(), "--bogus"},
      {"list", "--store", Store()},
      {"promote", "--store", Store(), "--key", KeyFile(), "--from", "beta"},
      {"rollback", "--store", Store(), "--key", KeyFile(), "--channel", "live"},
      {"prune", "--store", Store(), "--pub", PubFile()},
      {"prune", "--store", Store(), "--pub", PubFile(), "--keep", "0"},
      {"prune", "--store", Store(), "--pub", PubFile(), "--keep", "2", "--grace", "2 days"},
      {"prune", "--store", Store(), "--pub", PubFile(), "--keep", "2", "extra"},
  };
  for (const auto& args : cases) {
    Run r = Cli(args);
    EXPECT_EQ(r.Code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.Err.find("usage:"), std::string::npos) << ::testing::PrintToString(args);
  }
  // None of the refused commands may have created the store, so arguments have to be checked
  // before anything is written.
  EXPECT_FALSE(fs::exists(Store()));
  EXPECT_EQ(Cli({"--help"}).Code, 0);
}

TEST_F(CommandLineTest, FailuresExitWith1AndOneLine) {
  Run r = Tool(ReleaseArgs(Path("missing-game"), "1.0.0", "2025-03-01T18:00:00Z"));
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
  EXPECT_FALSE(fs::exists(Store()));
  Run v = Tool({"verify", "--store", Path("no-store"), "--pub", PubFile()});
  EXPECT_EQ(v.Code, 1);
}

TEST_F(CommandLineTest, AReleaseStoppedBeforeItsDescriptorLeavesTheOldOneServing) {
#ifndef EMBERTIDE_TEST_HOOKS
  // GTEST_SKIP returns from the test at once. The code below still compiles in such a build but
  // does not run.
  GTEST_SKIP() << "a Release build has no hook to stop the publisher";
#endif
  ASSERT_EQ(Tool(ReleaseArgs(Game(1, "v1"), "1.0.0", "2025-03-01T18:00:00Z")).Code, 0);
  std::string before = ReadText(Store() + "/" + ChannelKey("live"));

  std::string v2 = Game(2, "v2");
  // The hook ends the process after the chunks, deltas and manifest are stored but before the
  // channel descriptor is replaced. Status 86 tells this stop apart from a failure (1) and a usage
  // error (2).
  Run stopped = Tool(ReleaseArgs(v2, "2.0.0", "2025-04-01T18:00:00Z"), "EMBERTIDE_PUBLISH_TEST_STOP=before-channel");
  ASSERT_EQ(stopped.Code, 86) << stopped.Err;
  EXPECT_EQ(ReadText(Store() + "/" + ChannelKey("live")), before);
  Verify(0);

  // The run that completes finds every chunk and delta of the stopped one already stored.
  Run done = Tool(ReleaseArgs(v2, "2.0.0", "2025-04-01T18:00:00Z"));
  ASSERT_EQ(done.Code, 0) << done.Err;
  EXPECT_NE(done.Out.find(": 0 new,"), std::string::npos) << done.Out;
  EXPECT_NE(done.Out.find("against 1 earlier release: 0 written now"), std::string::npos) << done.Out;
  Verify(0);
}

TEST_F(CommandLineTest, VerifyListsADeletedAndACorruptedChunk) {
  ASSERT_EQ(Tool(ReleaseArgs(Game(1, "v1"), "1.0.0", "2025-03-01T18:00:00Z")).Code, 0);
  auto c = OpenChannel(ReadFile(Store() + "/" + ChannelKey("live")).value(), ReadPublicKey(PubFile()).value());
  ASSERT_TRUE(c.has_value());
  auto m = DecodeManifest(ReadText(Store() + "/" + ManifestKey(c->Manifest.SHA256)));
  ASSERT_TRUE(m.has_value());
  std::vector<Chunk> world;
  for (const File& f : m->Files)
    if (f.Path == "data/world.pak") world = f.Chunks;
  // Chunks 1 and 2 are damaged below, so the file must have been cut into enough pieces for both
  // to exist.
  ASSERT_GT(world.size(), 3u);
  std::string deleted = ChunkKey(world[1].Hash), corrupted = ChunkKey(world[2].Hash);
  fs::remove(Store() + "/" + deleted);
  {
    auto bytes = ReadFile(Store() + "/" + corrupted).value();
    // One flipped bit in the middle leaves the file present and its length unchanged, so verify
    // can find it only by reading the content.
    bytes[bytes.size() / 2] ^= 0x40;
    ASSERT_TRUE(WriteFileAtomic(Store() + "/" + corrupted, bytes).has_value());
  }

  std::string err = Verify(1);
  EXPECT_NE(err.find(deleted + ": missing"), std::string::npos) << err;
  EXPECT_NE(err.find(corrupted + ": morceau"), std::string::npos) << err;
  // Two problems and no more: verify goes on after the first one and reports each damaged chunk
  // once. With a single release there are no deltas to add to the count.
  EXPECT_NE(err.find("2 problems"), std::string::npos) << err;

  // A descriptor signed by another key is a problem too, not a crash.
  ASSERT_TRUE(GenerateKeyPair(Path("stranger")).has_value());
  Run other = Tool({"verify", "--store", Store(), "--pub", Path("stranger.pub")});
  EXPECT_EQ(other.Code, 1);
  EXPECT_NE(other.Err.find("signature du canal invalide"), std::string::npos) << other.Err;
  Run absent = Tool({"verify", "--store", Store(), "--pub", PubFile(), "--channel", "beta"});
  EXPECT_EQ(absent.Code, 1);
  EXPECT_NE(absent.Err.find("channels/beta.json: missing"), std::string::npos) << absent.Err;
}

TEST_F(CommandLineTest, PruneAndListFromTheCommandLine) {
  ASSERT_EQ(Tool(ReleaseArgs(Game(1, "v1"), "1.0.0", "2025-03-01T18:00:00Z")).Code, 0);
  ASSERT_EQ(Tool(ReleaseArgs(Game(2, "v2"), "2.0.0", "2025-04-01T18:00:00Z")).Code, 0);

  Run list = Tool({"list", "--store", Store(), "--pub", PubFile(), "--json"});
  ASSERT_EQ(list.Code, 0) << list.Err;
  auto doc = json::Document::Parse(list.Out);
  ASSERT_TRUE(doc.has_value()) << list.Out;
  // Both values are filled by the readers below while the document is walked. Every channel in the
  // list writes to the same two variables, which works because the store holds only the live
  // channel.
  std::string current;
  int64_t kept = 0;
  json::ObjectReader channel;
  channel.Bind("current", &current).Field("kept", [&](json::Element e) {
    // Only the number of entries matters, so the callback accepts each element without reading it
    // and the integers stay at zero.
    std::vector<int> items;
    auto s = json::ReadList(e, &items, [](json::Element, int*) { return Status{}; });
    kept = static_cast<int64_t>(items.size());
    return s;
  });
  json::ObjectReader root;
  root.Field("channels", [&](json::Element e) {
    std::vector<int> items;
    // The outer list hands each channel object to the reader bound above; a failed status from it
    // travels back through root.Read to the assertion.
    return json::ReadList(e, &items, [&](json::Element c, int*) { return channel.Read(c); });
  });
  ASSERT_TRUE(root.Read(doc->root()).has_value());
  EXPECT_EQ(current, "2.0.0");
  EXPECT_EQ(kept, 2);

  // Standard output carries the removed keys alone, one a line, for a script to delete remotely.
  Run pruned = Tool({"prune", "--store", Store(), "--pub", PubFile(), "--keep", "1", "--grace", "0s"});
  ASSERT_EQ(pruned.Code, 0) << pruned.Err;
  std::istringstream lines(pruned.Out);
  int n = 0;
  // n grows by one per line read, so after the loop it is the number of removed keys, which must
  // agree with the total that the tool writes to standard error.
  for (std::string key; std::getline(lines, key); ++n) {
    EXPECT_TRUE(key.starts_with("chunks/") || key.starts_with("manifests/")) << key;
    EXPECT_FALSE(fs::exists(Store() + "/" + key)) << key;
  }
  EXPECT_GT(n, 0);
  EXPECT_NE(pruned.Err.find(fmt::format("removed {} of", n)), std::string::npos) << pruned.Err;
  Verify(0);

  Run missing = Tool({"prune", "--store", Path("nowhere"), "--pub", PubFile(), "--keep", "1"});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_EQ(std::count(missing.Err.begin(), missing.Err.end(), '\n'), 1) << missing.Err;
}

TEST_F(CommandLineTest, APromotionOrPruneStoppedHalfWayLeavesAStoreThatVerifies) {
#ifndef EMBERTIDE_TEST_HOOKS
  GTEST_SKIP() << "a Release build has no hook to stop the publisher";
#endif
  ASSERT_EQ(Tool(ReleaseArgs(Game(1, "v1"), "1.0.0", "2025-03-01T18:00:00Z")).Code, 0);
  ASSERT_EQ(Tool(ReleaseArgs(Game(2, "v2"), "2.0.0", "2025-04-01T18:00:00Z")).Code, 0);
  // Kept in a variable so that the stopped run and the completing run use exactly the same
  // arguments.
  std::vector<std::string> promote = {"promote", "--store", Store(), "--key", KeyFile(), "--from", "live",
                                      "--to", "beta"};
  Run stopped = Tool(promote, "EMBERTIDE_PUBLISH_TEST_STOP=before-channel");
  ASSERT_EQ(stopped.Code, 86) << stopped.Err;
  // The stop comes before the descriptor is written, so the new channel must not exist yet, rather
  // than exist and point at something incomplete.
  EXPECT_FALSE(fs::exists(Store() + "/" + ChannelKey("beta")));
  ASSERT_EQ(Tool(promote).Code, 0);

  std::vector<std::string> prune = {"prune", "--store", Store(), "--pub", PubFile(), "--keep", "1", "--grace", "0s"};
  Run half = Tool(prune, "EMBERTIDE_PUBLISH_TEST_STOP=mid-prune");
  ASSERT_EQ(half.Code, 86) << half.Err;
  // Half the removals are done at this point. The live channel must still verify, so no object it
  // needs may be removed at any step of the prune.
  Verify(0);
  Run rest = Tool(prune);
  ASSERT_EQ(rest.Code, 0) << rest.Err;
  EXPECT_FALSE(rest.Out.empty()) << "the second half is removed by the next run";
  Verify(0);
  // Verify looks at the default channel alone, so beta is checked by name: pruning with --keep 1
  // must also spare what another channel's descriptor refers to.
  EXPECT_EQ(Tool({"verify", "--store", Store(), "--pub", PubFile(), "--channel", "beta"}).Code, 0);
}

}  // namespace
}  // namespace et::testing_publish
