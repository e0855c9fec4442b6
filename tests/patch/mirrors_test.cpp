// A store served by two hosts, the feed and a mirror, one of which fails in each way a host
// fails: the update completes byte for byte and takes every chunk once from a host that
// answered; the newest descriptor wins and an older one is never a way back.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/context.h"
#include "release/delta.h"
#include "release/delta_index.h"
#include "release/manifest.h"
#include "release/packed_text.h"
#include "support/files.h"
#include "update_fixture.h"
#include "patch/internal/store_hosts.h"

namespace et {
namespace {

using namespace fake;
using namespace std::chrono_literals;
using patch::StoreHosts;

std::vector<std::string> Pieces() {
  std::vector<std::string> p;
  for (uint32_t i = 0; i < 24; ++i) p.push_back(Content(100 + i, 3000 + 97 * i));
  return p;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

// Two hosts holding the same objects, and an Updater on a fresh game folder that uses both.
struct TwoHosts {
  FakeStore Feed, Mirror;
  TempDir Dir;
  // Declared after the hosts: the connections close before the servers stop.
  std::shared_ptr<HttpClient> Http;
  Updater U;
  File Pak, Exe;
  Channel Ch;
  std::mutex Mu;
  std::vector<std::string> Notes;

  explicit TwoHosts(HttpClient::Options o = {}) : Http(std::make_shared<HttpClient>(o)) {
    U.Feed = Feed.Feed();
    U.Mirrors = {Mirror.Feed()};
    U.Channel = "live";
    U.Dir = Dir.path();
    U.PublicKey = Feed.PublicKey();
    U.HTTP = Http;
    U.Workers = 2;
    U.Limits.RetryPause = 10ms;
    U.Limits.HostStall = 2s;
    U.OnNotice = [this](const std::string& line) {
      std::lock_guard lock(Mu);
      Notes.push_back(line);
    };
    Pak = Feed.AddFile("data/a.pak", Pieces());
    Exe = Feed.AddFile("game.bin", {A, B2});
    Ch = Feed.Publish({Exe, Pak});
    Mirror.CopyFrom(Feed);
  }
  size_t chunks() const { return Pak.Chunks.size() + Exe.Chunks.size(); }
  std::string file(const std::string& rel) { return ReadText(Dir.path() + "/" + rel); }
  // The lines that set `host` aside.
  std::vector<std::string> setAside(const FakeStore& host) {
    std::lock_guard lock(Mu);
    std::vector<std::string> out;
    for (const std::string& n : Notes)
      if (n.starts_with("hôte " + host.Feed() + " écarté pour ")) out.push_back(n);
    return out;
  }
};

// How a failing host answers a request of `key`; true when it answered in place of the store.
using Fault = std::function<bool(FakeStore& host, const std::string& key, httplib::Response& res)>;

// Every other chunk, by its hash.
bool Some(const std::string& key) { return key.starts_with("chunks/") && key.back() % 2 == 0; }

TEST(FeedMirrors, UpdateCompletesWhicheverHostFails) {
  const struct {
    const char* Name;
    et::Fault Fault;         // none: the host is stopped before the update
    const char* Reason;  // in the line that sets the host aside
    bool MirrorToo = true;  // the first request goes to the feed: a mirror never sees it
    bool Stalls = false;    // the answer waits until the end of the run
    HttpClient::Options Client = {};
  } cases[] = {
      {"down", nullptr, ""},
      {"5xx",
       [](FakeStore&, const std::string&, httplib::Response& res) {
         res.status = 503;
         return true;
       },
       "HTTP 503"},
      {"wrong bytes for some chunks",
       [](FakeStore&, const std::string& key, httplib::Response& res) {
         if (!Some(key)) return false;
         res.set_content(Content(7, 900), "application/octet-stream");
         return true;
       },
       "contenu refusé"},
      {"404 for some chunks",
       [](FakeStore&, const std::string& key, httplib::Response& res) {
         if (!Some(key)) return false;
         res.status = 404;
         return true;
       },
       "HTTP 404"},
      {"wrong manifest",
       [](FakeStore&, const std::string& key, httplib::Response& res) {
         if (!key.starts_with("manifests/")) return false;
         res.set_content(std::string(200, '{'), "application/octet-stream");
         return true;
       },
       // The packed form, asked first, does not unpack.
       ".json.zst : contenu refusé", false},
      {"stall",
       [](FakeStore&, const std::string&, httplib::Response& res) {
         res.status = 503;  // once the stall is over: the client has given up by then
         return true;
       },
       "rien reçu depuis 2 s", true, true},
      // A byte every 20 ms for ten seconds: never silent, so only the client's minimum speed
      // ends it (over a second here rather than half a minute). The packed forms are served as
      // they are: drips in their place would be refused as soon as they begin, unpacked as they
      // arrive, before any speed is measured.
      {"drip",
       [](FakeStore&, const std::string& key, httplib::Response& res) {
         if (key.starts_with("channels/") || key.ends_with(".zst")) return false;
         res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
           if (offset >= 500) {
             sink.done();
             return true;
           }
           std::this_thread::sleep_for(20ms);
           return sink.write("d", 1);
         });
         return true;
       },
       "moins de 4096 octets/s reçus en 1 s", true, false, {.MinSpeedWindow = 1s}},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // Under Wine the dripping host's first set-aside is a two-second silence on the packed
    // manifest, which it serves whole, rather than the drip's cut; not understood yet. The
    // minimum speed on WinHTTP is tested by HttpCancel.ARequestSlowerThanTheMinimumSpeedFails.
    if (std::string_view(c.Name) == "drip") continue;
#endif
    for (bool feedFails : {true, false}) {
      if (!feedFails && !c.MirrorToo) continue;
      SCOPED_TRACE(std::string(c.Name) + (feedFails ? ", the feed failing" : ", the mirror failing"));
      // A stalled request is cut by the hosts' watch, long before the client's own time-out.
      TwoHosts h(c.Client);
      FakeStore& bad = feedFails ? h.Feed : h.Mirror;
      FakeStore& good = feedFails ? h.Mirror : h.Feed;
      std::atomic<int> faulted{0};  // chunk requests the fault answered
      if (c.Fault) {
        bad.SetHook([&, fault = c.Fault, stalls = c.Stalls](const std::string& key, httplib::Response& res) {
          if (!fault(bad, key, res)) return false;
          faulted += key.starts_with("chunks/");
          if (stalls) bad.Stall();
          return true;
        });
      } else {
        bad.Stop();
      }

      const auto start = std::chrono::steady_clock::now();
      auto [report, err] = h.U.Update(Context::Background(), h.Ch, false);
      ASSERT_FALSE(err) << err.message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
      EXPECT_EQ(h.file("data/a.pak"), Joined(Pieces()));
      EXPECT_EQ(h.file("game.bin"), A + B2);
      // Every chunk came once from a host that served it right, and the failing host was
      // soon left alone.
      const int asked = good.CountPrefix("chunks/") + bad.CountPrefix("chunks/");
      EXPECT_EQ(asked - faulted, static_cast<int>(h.chunks()));
      EXPECT_LE(faulted, 5);
      auto lines = h.setAside(bad);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find(c.Reason), std::string::npos) << lines[0];
      EXPECT_TRUE(h.setAside(good).empty());
      bad.Unstall();
    }
  }
}

// Release 1 installed from both hosts; release 2 edits every piece of data/a.pak and offers a
// delta for each, its delta index and manifest in plain and packed forms.
struct DeltaHosts : TwoHosts {
  Channel V2;
  std::vector<std::string> Edited;

  DeltaHosts() {
    auto [report, err] = U.Update(Context::Background(), Ch, false);
    EXPECT_FALSE(err) << err.message();
    DeltaIndex index;
    for (const std::string& p : Pieces()) {
      std::string e = p;
      for (size_t i = 100; i < e.size(); i += 1000) e[i] = '#';
      auto d = DeltaEncoder(3).Encode(B(p), B(e)).value();
      index.Entries.push_back({DigestOf(e), {{DigestOf(p), static_cast<int64_t>(p.size())}},
                               static_cast<int64_t>(d.size()), DigestOf(d)});
      Feed.Put(DeltaKey(index.Entries.back().Sha256), S(d));
      Edited.push_back(std::move(e));
    }
    File pak2 = Feed.AddFile("data/a.pak", Edited);
    V2 = Feed.Publish({Exe, pak2}, "2.0");
    const Digest m = *Digest::FromHex(V2.Manifest.SHA256);
    index.Manifest = m;
    const std::string text = EncodeDeltaIndex(index);
    Feed.Put(DeltaIndexKey(m), text);
    Feed.Put(PackedDeltaIndexKey(m), Packed(text));
    const std::string v1Text = EncodeManifest(Manifest{"1.0", {Exe, Pak}});
    const std::string v2Text = EncodeManifest(Manifest{"2.0", {Exe, pak2}});
    Feed.Put(ManifestPatchKey(V2.Manifest.SHA256, Ch.Manifest.SHA256), Packed(v2Text, v1Text));
    Feed.Put(PackedManifestKey(V2.Manifest.SHA256), Packed(v2Text));
    Mirror.CopyFrom(Feed);
  }
  static std::string Packed(const std::string& text, const std::string& prefix = "") {
    return S(PackText(B(text), B(prefix), 3).value());
  }
};

// A host that spoils the objects deltas need (the index, packed or not, the deltas themselves,
// the packed manifest) costs its own standing, never the deltas: each spoiled object counts
// against that host and is asked of the other, and every edited chunk comes from its delta. The
// host asked first for the index depends on the order of requests under way, so each case runs
// twice each way.
TEST(FeedMirrors, ASpoilingHostDoesNotTurnDeltasOff) {
  // Answers anything with bytes of no use. Made once: the clients' connections to it are closed
  // by the time it stops.
  FakeStore junk;
  junk.SetHook([](const std::string& key, httplib::Response& res) {
    res.set_content(Content(9, 700) + key, "application/octet-stream");
    return true;
  });
  const auto isIndex = [](const std::string& key) {
    return key.starts_with("deltas/") && (key.ends_with(".json") || key.ends_with(".json.zst"));
  };
  const struct {
    const char* Name;
    std::function<bool(const std::string&, httplib::Response&)> Fault;
  } cases[] = {
      {"garbage index",
       [&](const std::string& key, httplib::Response& res) {
         if (!isIndex(key)) return false;
         res.set_content(Content(8, 500), "application/octet-stream");
         return true;
       }},
      {"another manifest's index",
       [&](const std::string& key, httplib::Response& res) {
         if (!isIndex(key)) return false;
         const std::string other = EncodeDeltaIndex(DeltaIndex{DigestOf("another manifest"), {}});
         res.set_content(key.ends_with(".zst") ? DeltaHosts::Packed(other) : other, "application/octet-stream");
         return true;
       }},
      {"garbage deltas",
       [&](const std::string& key, httplib::Response& res) {
         if (!key.starts_with("deltas/") || isIndex(key)) return false;
         res.set_content(Content(8, 200), "application/octet-stream");
         return true;
       }},
      {"garbage packed manifests",
       [&](const std::string& key, httplib::Response& res) {
         if (!key.starts_with("manifests/") || !key.ends_with(".zst")) return false;
         res.set_content(Content(8, 300), "application/octet-stream");
         return true;
       }},
      {"redirect to a junk host",
       [&](const std::string& key, httplib::Response& res) {
         res.set_redirect(junk.Feed() + "/" + key);
         return true;
       }},
  };
  for (const auto& c : cases) {
    for (bool feedFails : {true, false}) {
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(std::string(c.Name) + (feedFails ? ", the feed failing" : ", the mirror failing") + ", run " +
                     std::to_string(run));
        std::atomic<int> spoiled{0};  // outlives the hosts, whose hook counts here
        DeltaHosts h;
        FakeStore& bad = feedFails ? h.Feed : h.Mirror;
        FakeStore& good = feedFails ? h.Mirror : h.Feed;
        bad.SetHook([&spoiled, fault = c.Fault](const std::string& key, httplib::Response& res) {
          if (!fault(key, res)) return false;
          ++spoiled;
          return true;
        });
        auto [report, err] = h.U.Update(Context::Background(), h.V2, false);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(h.file("data/a.pak"), Joined(h.Edited));
        EXPECT_EQ(report.Deltas, static_cast<int>(h.Edited.size()));
        // The manifest came packed: the document itself was never needed.
        EXPECT_EQ(good.Count(ManifestKey(h.V2.Manifest.SHA256)) + bad.Count(ManifestKey(h.V2.Manifest.SHA256)), 0);
        // Whatever it spoiled, the host that did is the one set aside.
        if (spoiled > 0) {
          EXPECT_FALSE(h.setAside(bad).empty());
        }
        EXPECT_TRUE(h.setAside(good).empty());
      }
    }
  }
}

TEST(FeedMirrors, ChunksAreSpreadOverHostsThatAnswer) {
  TwoHosts h;
  auto [report, err] = h.U.Update(Context::Background(), h.Ch, false);
  ASSERT_FALSE(err) << err.message();
  const int fromFeed = h.Feed.CountPrefix("chunks/"), fromMirror = h.Mirror.CountPrefix("chunks/");
  EXPECT_EQ(fromFeed + fromMirror, static_cast<int>(h.chunks()));
  EXPECT_GE(fromFeed, static_cast<int>(h.chunks()) / 3);
  EXPECT_GE(fromMirror, static_cast<int>(h.chunks()) / 3);
  EXPECT_TRUE(h.Notes.empty());
}

TEST(FeedMirrors, AChunkMissingEverywhereIsMissing) {
  TwoHosts h;
  const std::string key = ChunkKey(h.Pak.Chunks[3].Hash);
  h.Feed.Drop(key);
  h.Mirror.Drop(key);
  auto [report, err] = h.U.Update(Context::Background(), h.Ch, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.status(), 404) << err.message();
  // Each attempt asked both hosts before calling it missing.
  EXPECT_EQ(h.Feed.Count(key), h.U.Limits.ChunkAttempts);
  EXPECT_EQ(h.Mirror.Count(key), h.U.Limits.ChunkAttempts);
  // Neither host is to blame for what neither has.
  EXPECT_TRUE(h.Notes.empty());
}

// The newest descriptor that verifies wins, whichever host serves it; the rollback floor still
// holds against it, so an older descriptor is never a way back.
TEST(FeedMirrors, NewestDescriptorAmongHostsWins) {
  const Instant older = At("2025-03-01T18:00:00Z"), newer = At("2025-03-05T18:00:00Z");
  enum Serves { Older, Newer, Down, OtherChannel, BadSignature };
  const struct {
    const char* Name;
    Serves Feed, Mirror;
    bool FloorNewer;  // the folder already saw the newer descriptor
    const char* Want;  // version taken, or the error
  } cases[] = {
      {"mirror lags", Newer, Older, false, "2"},
      {"feed lags", Older, Newer, false, "2"},
      {"feed down", Down, Older, false, "1"},
      {"feed down, mirror behind what was seen", Down, Older, true, "rollback"},
      {"mirror serves another channel", Older, OtherChannel, false, "1"},
      {"mirror's signature does not verify", Older, BadSignature, false, "1"},
      {"both down", Down, Down, false, "network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TwoHosts h;
    Channel v1 = h.Ch, v2 = h.Ch;
    v1.Version = "1";
    v1.Published = older;
    v2.Version = "2";
    v2.Published = newer;
    if (c.FloorNewer) WriteText(h.Dir.path() + "/.patch/channel.json", S(Signed(v2)));
    for (auto [host, serves] : {std::pair<FakeStore*, Serves>{&h.Feed, c.Feed}, {&h.Mirror, c.Mirror}}) {
      Channel other = v1;
      other.Channel = "beta";
      switch (serves) {
        case Older: host->Put("channels/live.json", S(Signed(v1))); break;
        case Newer: host->Put("channels/live.json", S(Signed(v2))); break;
        case OtherChannel: host->Put("channels/live.json", S(Signed(other))); break;
        case BadSignature: host->Put("channels/live.json", S(Signed(v2, Bytes(32, 9)))); break;
        case Down: host->Stop(); break;
      }
    }
    auto [got, err] = h.U.FetchChannel(Context::Background());
    const std::string want = c.Want;
    if (want == "rollback") {
      EXPECT_TRUE(Is(err, ErrRollback)) << err.message();
    } else if (want == "network") {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.code(), ErrorKind::Network) << err.message();
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(got.Version, want);
    }
    // A host behind the other is set aside: objects come from the up-to-date one first.
    if (c.Feed == Older && c.Mirror == Newer) {
      EXPECT_EQ(h.setAside(h.Feed).size(), 1u);
    }
    if (c.Feed == Newer && c.Mirror == Older) {
      EXPECT_EQ(h.setAside(h.Mirror).size(), 1u);
    }
  }
}

TEST(FeedMirrors, HostStandingOrdersRequests) {
  using T = StoreHosts::Clock::time_point;
  const T t0{};
  StoreHosts hosts({"a", "b", "c"}, 1s);
  auto order = [&](const std::string& key, T now) { return hosts.order(key, now).Hosts; };
  using V = std::vector<size_t>;

  // In good standing: taken in turn.
  EXPECT_EQ(order("k1", t0), (V{0, 1, 2}));
  EXPECT_EQ(order("k2", t0), (V{1, 2, 0}));
  // One failure sets "b" aside for a second; failures of requests already under way are the
  // same outage.
  EXPECT_EQ(hosts.failed(1, t0), StoreHosts::Change::SetAside);
  EXPECT_EQ(hosts.failed(1, t0 + 100ms), StoreHosts::Change::None);
  EXPECT_EQ(order("k3", t0 + 500ms), (V{0, 2, 1}));
  // Its pause over, one request tries it first; the others keep away until it answers.
  EXPECT_EQ(order("k4", t0 + 1s), (V{1, 2, 0}));
  EXPECT_EQ(order("k5", t0 + 1s), (V{0, 2, 1}));
  // Failing again doubles the pause.
  EXPECT_EQ(hosts.failed(1, t0 + 1100ms), StoreHosts::Change::None);
  EXPECT_EQ(hosts.pauseOf(1, t0 + 1100ms), 2s);
  EXPECT_EQ(order("k6", t0 + 3s).back(), 1u);
  EXPECT_EQ(order("k7", t0 + 3100ms).front(), 1u);
  EXPECT_EQ(hosts.succeeded(1, "k7", false, t0 + 3200ms), StoreHosts::Change::Back);
  EXPECT_EQ(hosts.pauseOf(1, t0 + 3200ms), 0s);

  // A body served and asked for again was refused by its caller: that host goes last and aside.
  EXPECT_EQ(hosts.succeeded(2, "chunk", true, t0 + 4s), StoreHosts::Change::None);
  auto plan = hosts.order("chunk", t0 + 4s);
  EXPECT_EQ(plan.Hosts.back(), 2u);
  EXPECT_EQ(plan.SetAside, 2u);
  EXPECT_EQ(hosts.pauseOf(2, t0 + 4s), 1s);
  // Asked again much later, it is a new need, not a verdict.
  EXPECT_EQ(hosts.succeeded(0, "chunk", true, t0 + 10s), StoreHosts::Change::None);
  EXPECT_EQ(hosts.order("chunk", t0 + 20min).SetAside, SIZE_MAX);
}

}  // namespace
}  // namespace et
