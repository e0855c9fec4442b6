// The installed state: "state.json", "manifest.json" and "channel.json" in the state folder,
// and the mapping from manifest paths to local paths.
#include <algorithm>

#include "base/folder.h"
#include "base/fs.h"
#include "base/json.h"
#include "patch/state_folder.h"

namespace et {
namespace {


Status ReadFileState(json::Element e, FileState* fs) {
  return json::ObjectReader()
      .Bind("size", &fs->Size)
      .Bind("mtime", &fs->ModTime)
      .Bind("sha256", &fs->SHA256)
      .Read(e);
}

}  // namespace

std::string EncodeState(const State& s) {
  json::Value::Object o;
  o.emplace_back("version", s.Version);
  o.emplace_back("channel", s.Channel);
  o.emplace_back("published", s.Published.Format());
  o.emplace_back("manifest", s.Manifest);
  if (s.Files) {
    json::Value::Object files;  // std::map keeps keys in byte order
    for (const auto& [p, f] : *s.Files) {
      files.emplace_back(p, json::Value::Object{
                                {"size", f.Size},
                                {"mtime", f.ModTime},
                                {"sha256", f.SHA256},
                            });
    }
    o.emplace_back("files", std::move(files));
  } else {
    o.emplace_back("files", nullptr);
  }
  o.emplace_back("executable", s.Executable);
  if (!s.Arguments.empty()) {
    json::Value::Array args(s.Arguments.begin(), s.Arguments.end());
    o.emplace_back("arguments", std::move(args));
  }
  if (!s.AccountURL.empty()) o.emplace_back("accountUrl", s.AccountURL);
  return json::Write(o);
}

Result<State> DecodeState(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  State s;
  auto st = json::ObjectReader()
                .Bind("version", &s.Version)
                .Bind("channel", &s.Channel)
                .Bind("published", &s.Published)
                .Bind("manifest", &s.Manifest)
                .Field("files",
                       [&s](json::Element e) -> Status {
                         if (e.is_null()) return {};
                         FileMap m = s.Files.value_or(FileMap{});
                         if (auto r = json::ReadMap<FileState>(e, &m, ReadFileState); !r) return r;
                         s.Files = std::move(m);
                         return {};
                       })
                .Bind("executable", &s.Executable)
                .Bind("arguments", &s.Arguments)
                .Bind("accountUrl", &s.AccountURL)
                .Read(doc->root());
  if (!st) return Fail(st.error());
  return s;
}

std::string localPath(const Updater& u, std::string_view p) { return JoinPath(u.Dir, NativeRelative(p)); }

std::string stateDir(const Updater& u) { return JoinPath(u.Dir, kStateFolder); }

std::string stagingPath(const Updater& u, std::string_view p) {
  return JoinPath(JoinPath(stateDir(u), "staging"), NativeRelative(p));
}

std::string stagingRel(std::string_view p) { return std::string(kStateFolder) + "/staging/" + NativeRelative(p); }

std::string lastChannelPath(const Updater& u) { return JoinPath(stateDir(u), "channel.json"); }

// "state.json" alone: what Installed, UpToDate and the anti-rollback rule need. Reading it
// without the manifest spares them decoding a manifest of up to 256 MiB.
static std::optional<State> LoadState(const Updater& u) {
  auto text = ReadFileText(JoinPath(stateDir(u), "state.json"));
  if (!text) return std::nullopt;
  auto state = DecodeState(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

Loaded load(const Updater& u) {
  Loaded out;
  auto state = LoadState(u);
  if (!state) return out;
  out.state = std::move(*state);
  out.ok = true;
  auto mtext = ReadFileText(JoinPath(stateDir(u), "manifest.json"));
  if (!mtext) return out;
  auto m = DecodeManifest(*mtext);
  if (!m || !m->Validate()) return out;
  out.manifest = std::move(*m);
  return out;
}

std::pair<State, bool> Updater::Installed() const {
  auto state = LoadState(*this);
  if (!state) return {State{}, false};
  return {std::move(*state), true};
}

std::pair<et::Channel, bool> Updater::LastChannel() const {
  auto data = ReadFile(lastChannelPath(*this));
  if (!data) return {et::Channel{}, false};
  auto ch = OpenChannel(*data, PublicKey);
  if (!ch) return {et::Channel{}, false};
  bool same = ch->Channel == Channel;
  return {std::move(*ch), same};
}

bool Updater::UpToDate(const et::Channel& c) const {
  auto [state, ok] = Installed();
  return ok && state.Manifest == c.Manifest.SHA256;
}

Status save(const Updater& u, std::span<const uint8_t> manifest, const State& state) {
  std::string encoded = EncodeState(state);
  if (auto s = writeStateFile(u, "manifest.json", manifest); !s) return s;
  return writeStateFile(u, "state.json", std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
}

Status writeStateFile(const Updater& u, std::string_view name, std::span<const uint8_t> data) {
  if (auto s = MkdirAll(u.Dir); !s) return s;
  auto game = Folder::Open(u.Dir);
  if (!game) return Fail(game.error());
  return game->WriteAtomic(std::string(kStateFolder) + "/" + std::string(name), data);
}

}  // namespace et
