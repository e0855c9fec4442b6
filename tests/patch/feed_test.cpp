/*
 * Runs an Updater against a local test store over HTTP and checks what it accepts, refuses and
 * remembers when it fetches a channel descriptor, a blob or a bare path. A test puts objects in
 * the store or hooks its answers, calls FetchChannel, FetchBlob or get, then reads the result, the
 * store's request log and the remembered descriptor on disk. That remembered file ties fetches
 * together: an accepted descriptor is written there and becomes a floor for later ones, so tests
 * that loop over cases must mind what an earlier case left behind.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/core/context.h"
#include "base/os/system.h"
#include "support/fake_store.h"
#include "patch/updater.h"
#include "support/state_paths.h"
#include "patch/internal/feed.h"

namespace et {
namespace {

using namespace patch;

using namespace fake;
using namespace std::chrono_literals;

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    u_.Feed = store_.Feed();
    u_.Channel = "live";
    u_.Dir = dir_.path() + "/game";  // does not exist yet
    u_.PublicKey = store_.PublicKey();
    u_.HTTP = std::make_shared<HttpClient>();  // closes its connections before the server stops
    live_.Channel = "live";
    live_.Version = "1.0";
    live_.Published = At("2025-03-01T18:00:00Z");
    // A well-formed hash with no object behind it: these tests stop at the descriptor and never
    // fetch the manifest.
    live_.Manifest = Blob{std::string(64, 'a'), 100};
    live_.Executable = "game.bin";
  }

  // The object's key stays "live" whatever c.Channel says, which lets a test serve another
  // channel's descriptor in its place. Signing must be repeatable, since tests compare the
  // remembered file with a fresh Signed(c).
  void Serve(const Channel& c) { store_.Put("channels/live.json", S(Signed(c))); }
  // Answers every request for `key` with this status and body.
  void Answer(const std::string& key, int status, std::string body) {
    // Captures by copy because the hook runs after Answer has returned. Returning false leaves
    // other keys to the store.
    store_.SetHook([=](const std::string& k, httplib::Response& res) {
      if (k != key) return false;
      res.status = status;
      res.set_content(body, "application/octet-stream");
      return true;
    });
  }
  std::string Remembered() { return ReadText(lastChannelPath(u_)); }

  // Members are destroyed in reverse order, so u_ and its HttpClient go before dir_ and store_.
  // Keep store_ declared ahead of u_.
  FakeStore store_;
  TempDir dir_;
  Updater u_;
  Channel live_;
  Context ctx_ = Context::Background();
};

TEST(Base36, WritesDigitsThenLowerCaseLetters) {
  EXPECT_EQ(Base36(0), "0");
  EXPECT_EQ(Base36(35), "z");
  EXPECT_EQ(Base36(36), "10");
  // The size of a present-day clock reading in nanoseconds, 1.7e18, which takes 12 digits. The ull
  // suffixes keep the product in 64 unsigned bits, where an int would overflow.
  EXPECT_EQ(Base36(1'700'000'000ull * 1'000'000'000ull), "cwyvpelgpse8");
}

TEST_F(Feed, DropsOneTrailingSlashOfTheFeedAddress) {
  const struct {
    std::string Suffix, WantPath;
  } cases[] = {
      {"", "/patch/launcher/k.exe"},
      {"/", "/patch/launcher/k.exe"},
      {"//", "/patch//launcher/k.exe"},
  };
  // The key is not stored, so the result of get is ignored and only the requested path counts.
  // With "//" one slash is dropped and the other stays, giving "/patch//launcher/k.exe".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Suffix);
    u_.Feed = store_.Feed() + c.Suffix;
    (void)get(u_, ctx_, "launcher/k.exe", 10);
    auto seen = store_.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Path, c.WantPath);
  }
}

// The rule both programs follow: a store reached in plain http must be on this machine. The
// address 0.0.0.0 reaches the local test store, but names no machine: nothing is asked of it.
TEST_F(Feed, PlainHttpToAnAddressThatIsNotLoopbackAsksNothing) {
  // A valid descriptor is in place, so a request that did go out would succeed and show up in the
  // log.
  Serve(live_);
  // Only the host is swapped; the port and the "/patch" path are kept.
  u_.Feed = "http://0.0.0.0:" + store_.Feed().substr(std::string("http://127.0.0.1:").size());
  auto [ch, err] = u_.FetchChannel(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("https"), std::string::npos) << err.message();
  EXPECT_FALSE(get(u_, ctx_, "launcher/k.exe", 10));
  EXPECT_TRUE(store_.Requests().empty());
}

TEST_F(Feed, ChannelRequestDefeatsCachesAndIsRemembered) {
  Serve(live_);
  // Read before the fetch, so it is a lower bound for the time the request carries in t.
  int64_t before = WallClockNanos();
  auto [ch, err] = u_.FetchChannel(ctx_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ch.Version, "1.0");
  EXPECT_EQ(Remembered(), S(Signed(live_)));  // the bytes as fetched, game folder created on the way

  auto seen = store_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].CacheControl, "no-cache");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(seen[0].Target, m, std::regex(R"(/patch/channels/live\.json\?t=([0-9a-z]+))")))
      << seen[0].Target;
  // Undoes Base36: t is the wall clock in nanoseconds, expected within 60 seconds after `before`.
  uint64_t t = std::stoull(m[1].str(), nullptr, 36);
  EXPECT_GE(t, static_cast<uint64_t>(before));
  EXPECT_LT(t, static_cast<uint64_t>(before) + 60'000'000'000ull);
}

TEST_F(Feed, ChannelBodyIsLimitedToOneMebibyte) {
  const std::string envelope = S(Signed(live_));
  ASSERT_EQ(envelope.back(), '}');
  // The limit is inclusive: 1048576 bytes pass, 1048577 are refused.
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    std::string body = envelope;
    // Padding inside the object keeps the JSON valid and the signature good, so size alone decides
    // the outcome.
    body.insert(body.size() - 1, size - body.size(), ' ');  // white space before the closing brace
    ASSERT_EQ(body.size(), size);
    store_.Put("channels/live.json", body);
    auto [ch, err] = u_.FetchChannel(ctx_);
    if (size == size_t{1} << 20) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(ch.Channel, "live");
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(std::regex_match(err.message(), std::regex(R"(channels/live\.json\?t=[0-9a-z]+ : réponse trop grande)")))
          << err.message();
      EXPECT_EQ(ch.Channel, "");
    }
  }
}

TEST_F(Feed, RefusesEveryStatusButOK) {
  for (int status : {404, 304, 206, 500}) {
    SCOPED_TRACE(status);
    // Clearing the hook also removes the one set by an earlier case.
    if (status == 404)
      store_.SetHook(nullptr);  // nothing stored
    else
      Answer("channels/live.json", status, status == 304 ? "" : S(Signed(live_)));
    // For 206 and 500 the body is a complete, correctly signed descriptor, so the refusal can only
    // come from the status.
    auto [ch, err] = u_.FetchChannel(ctx_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "channels/live.json : HTTP " + std::to_string(status));
    EXPECT_EQ(err.code(), ErrorKind::HttpStatus);
    EXPECT_EQ(err.status(), status);
    EXPECT_EQ(ch.Channel, "");
  }
  // Checked once after the loop, as a file left by any of the four statuses would still be there.
  EXPECT_FALSE(Exists(lastChannelPath(u_)));
}

// Channel names are compared with case. The descriptor comes back beside the error, but it is not
// remembered and so sets no floor.
TEST_F(Feed, RefusesADescriptorOfAnotherChannelButReturnsIt) {
  Channel served = live_;
  served.Channel = "Live";
  Serve(served);
  auto [ch, err] = u_.FetchChannel(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "canal \"Live\" servi à la place de \"live\"");
  EXPECT_EQ(ch.Channel, "Live");
  EXPECT_EQ(ch.Version, "1.0");
  EXPECT_FALSE(Exists(lastChannelPath(u_)));
}

TEST_F(Feed, RefusesADescriptorOlderThanTheInstalledOrTheLastVerifiedReleaseOfTheSameChannel) {
  // The installed release is of 2025-03-01. What the store showed before, remembered in
  // "channel.json", is a floor too, installed or not: a store cannot walk the client back.
  Channel seen = live_;
  seen.Version = "1.1";
  seen.Published = At("2025-03-02T18:00:00Z");
  Channel seenBeta = seen;
  seenBeta.Channel = "beta";
  // A descriptor is refused only when strictly older than a floor: 20:00+02:00 is 18:00Z, equal to
  // the installed release, and passes, while one nanosecond less is a rollback. A floor counts
  // only for the same channel, and a remembered file only if signed with the expected key.
  const struct {
    const char* Name;
    const char* InstalledChannel;     // empty: nothing installed
    std::optional<Bytes> Remembered;  // "channel.json"
    const char* Served;
    bool Rollback;
  } cases[] = {
      {"same instant, other offset", "live", {}, "2025-03-01T20:00:00+02:00", false},
      {"one nanosecond earlier", "live", {}, "2025-03-01T17:59:59.999999999Z", true},
      {"installed from another channel", "beta", {}, "2020-01-01T00:00:00Z", false},
      {"older than the remembered one", "live", Signed(seen), "2025-03-01T18:00:00Z", true},
      {"older than the remembered one, nothing installed", "", Signed(seen), "2025-03-02T17:59:59Z", true},
      {"as new as the remembered one", "live", Signed(seen), "2025-03-02T18:00:00Z", false},
      {"remembered one of another channel", "live", Signed(seenBeta), "2025-03-01T18:00:00Z", false},
      {"remembered one under another key", "live", Signed(seen, Bytes(32, 9)), "2025-03-01T18:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the installed state and the remembered descriptor together. Otherwise the 2025
    // descriptor accepted in the first case would make the 2020 one a rollback.
    std::filesystem::remove_all(stateDir(u_));
    if (*c.InstalledChannel) {
      State installed;
      installed.Channel = c.InstalledChannel;
      installed.Published = At("2025-03-01T18:00:00Z");
      ASSERT_TRUE(save(u_, B("{}"), installed));
    }
    if (c.Remembered) WriteText(lastChannelPath(u_), S(*c.Remembered));
    const std::string before = Remembered();
    Channel served = live_;
    served.Published = At(c.Served);
    Serve(served);

    auto [ch, err] = u_.FetchChannel(ctx_);
    EXPECT_EQ(ch.Channel, "live");
    if (c.Rollback) {
      EXPECT_TRUE(Is(err, ErrRollback)) << err.message();
      // A refused descriptor must not replace the remembered one, or the floor would sink to the
      // older date.
      EXPECT_EQ(Remembered(), before);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(Remembered(), S(Signed(served)));
    }
  }
}

TEST_F(Feed, StateFolderThatCannotBeWrittenDoesNotFailTheFetch) {
  // A regular file where the state folder belongs stops even root from creating it.
  WriteText(stateDir(u_), "in the way");
  Serve(live_);
  auto [ch, err] = u_.FetchChannel(ctx_);
  // Remembering is best effort: the descriptor is still returned without an error when it cannot
  // be written down.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ch.Channel, "live");
}

TEST_F(Feed, BlobMustHaveItsSizeAndHash) {
  const std::string content = Content(1, 5000);
  const Blob blob{Sum(content), static_cast<int64_t>(content.size())};
  std::string altered = content;
  // Flips one bit and keeps the length, so only the hash can tell the difference.
  altered[100] ^= 1;
  const struct {
    const char* Name;
    std::string Body;
    std::string WantErr;
  } cases[] = {
      {"exact", content, ""},
      {"one byte short", content.substr(1), "launcher/k.exe : contenu altéré"},
      {"one byte long", content + "x", "launcher/k.exe : réponse trop grande"},
      {"same size, other bytes", altered, "launcher/k.exe : contenu altéré"},
  };
  // The blob's size caps the read: 5001 bytes fail as too large, while 4999 are read to the end
  // and then fail as altered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    store_.Put("launcher/k.exe", c.Body);
    auto got = u_.FetchBlob(ctx_, "launcher/k.exe", blob);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(S(*got), content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.WantErr);
    }
  }
}

TEST_F(Feed, CancellingAStalledRequestReturnsPromptly) {
  store_.SetHook([this](const std::string&, httplib::Response& res) {
    store_.Stall();
    res.set_content("late", "text/plain");
    return true;
  });
  Context ctx = ctx_.Child();
  // Holds its own copy of ctx and is joined when the test's scope ends.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = get(u_, ctx, "launcher/k.exe", 100);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsCancellation(got.error())) << got.error().message();
  // The bound includes the 200 ms before the cancel, leaving get about 1.3 s to notice it and
  // return.
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace et
