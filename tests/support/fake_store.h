// Test fixture for the patch engine: an update store held in memory and served over HTTP on
// 127.0.0.1 (random port, path "/patch"), a signing key, helpers that publish releases into it,
// and a temporary game folder.
#pragma once

#include <stdlib.h>
#include <zstd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/paths.h"
#include "base/core/instant.h"
#include "release/channel.h"
#include "release/hash.h"
#include "release/manifest.h"
#include "release/sign.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/temp_dir.h"

namespace et::fake {

inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Deterministic, mildly compressible content; different seeds give different bytes.
inline std::string Content(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + ((x >> 16) % 7) + (i / 512) % 3);
  }
  return s;
}

inline Bytes Seed() {
  Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(7 * i + 3);
  return s;
}

// The stored form of a descriptor, signed with `seed`.
inline Bytes Signed(const Channel& c, const Bytes& seed = Seed()) {
  std::string payload = EncodeChannel(c);
  auto sig = SignEd25519(seed, B(payload));
  return B(EncodeEnvelope(B(payload), sig.value()));
}

inline Instant At(std::string_view rfc3339) { return Instant::Parse(rfc3339).value(); }

// What the server saw of one request.
struct Seen {
  std::string Key;     // path after "/patch/", query cut
  std::string Path;    // whole path
  std::string Target;  // path and query as sent
  std::string CacheControl;
};

class FakeStore {
 public:
  // Answers a request instead of the store when it returns true.
  using Hook = std::function<bool(const std::string& key, httplib::Response& res)>;

  FakeStore() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Stop() waits for every open connection's idle wait to end, and a client that keeps its
    // connections across requests (WinHTTP) leaves one open: 1 s, not the library's 5 s.
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the server listens would be lost and the destructor would wait forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeStore() { Stop(); }

  // Stops serving: connections to its port are refused from then on.
  void Stop() {
    Unstall();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Feed() const { return "http://127.0.0.1:" + std::to_string(port_) + "/patch"; }
  Bytes PublicKey() const { return PublicKeyFromSeed(Seed()).value(); }

  void Put(const std::string& key, std::string body) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(body);
  }
  // Serves everything `other` holds now, as a mirror of it does.
  void CopyFrom(FakeStore& other) {
    std::scoped_lock lock(mu_, other.mu_);
    objects_ = other.objects_;
  }
  void Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    objects_.erase(key);
  }
  void SetHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }

  int Count(const std::string& key) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Seen& s : seen_) n += s.Key == key;
    return n;
  }
  int CountPrefix(const std::string& prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Seen& s : seen_) n += s.Key.starts_with(prefix);
    return n;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // For hooks: blocks the request until Unstall (or 10 s).
  void Stall() { stall_.Wait(); }
  void Unstall() { stall_.Open(); }

  // Stores every piece as a Zstandard chunk and returns the file made of them.
  File AddFile(const std::string& path, const std::vector<std::string>& pieces) {
    File f;
    f.Path = path;
    std::string whole;
    for (const std::string& p : pieces) {
      std::string z(ZSTD_compressBound(p.size()), '\0');
      size_t n = ZSTD_compress(z.data(), z.size(), p.data(), p.size(), 3);
      z.resize(n);
      Chunk c{DigestOf(p), static_cast<int64_t>(p.size()), static_cast<int64_t>(n)};
      Put(ChunkKey(c.Hash), std::move(z));
      f.Chunks.push_back(c);
      whole += p;
    }
    f.Size = static_cast<int64_t>(whole.size());
    f.SHA256 = DigestOf(whole);
    return f;
  }

  // Stores the manifest and the signed descriptor of "live"; returns the descriptor.
  Channel Publish(const std::vector<File>& files, const std::string& version = "1.0",
                  Instant published = At("2025-03-01T18:00:00Z")) {
    std::string raw = EncodeManifest(Manifest{version, files});
    Put(ManifestKey(Sum(raw)), raw);
    Channel c;
    c.Channel = "live";
    c.Version = version;
    c.Published = published;
    c.Manifest = Blob{Sum(raw), static_cast<int64_t>(raw.size())};
    c.Executable = "game.bin";
    Put(ChannelKey(c.Channel), S(Signed(c)));
    return c;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view kPrefix = "/patch/";
    std::string key = req.path.starts_with(kPrefix) ? req.path.substr(kPrefix.size()) : req.path;
    Hook hook;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{key, req.path, req.target, req.get_header_value("Cache-Control")});
      hook = hook_;
    }
    if (hook && hook(key, res)) return;
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::vector<Seen> seen_;
  Hook hook_;
  Gate stall_{std::chrono::seconds(10)};
};



inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace et::fake
