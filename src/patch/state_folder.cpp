// The installed state: "state.json", "manifest.json" and "channel.json" in the state folder,
// and the mapping from manifest paths to local paths.
#include <algorithm>

#include "base/folder.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_stream.h"
#include "base/mapped_file.h"
#include "patch/state_folder.h"

namespace et {
namespace {


// One reader bound to a scratch record serves every file.
json::StreamFields FileStateReader(FileState* fs) {
  // The reader keeps pointers into *fs, so that record must outlive it and stay where it is; the
  // caller clears it before each entry.
  json::StreamFields r;
  r.Bind("size", &fs->Size).Bind("mtime", &fs->ModTime).Field("sha256", [fs](json::Stream& s) -> Status {
    std::string scratch;
    std::string_view text;
    if (auto st = s.read(&text, &scratch); !st) return st;
    fs->SHA256 = Digest::FromHex(text);
    return {};
  });
  return r;
}

}  // namespace

// Written straight out in pieces rather than through a value tree: with 100,000 files the tree
// would cost several times the text it makes, and the text itself is tens of MB. The layout is
// json::Write's with a one-space indent, which the state file's tests pin byte for byte.
Status EncodeState(const State& s, const std::function<Status(std::string_view)>& sink) {
  // The buffer is handed on once it holds 1 MiB; the spare 4096 bytes take the entry that crosses
  // that mark. A longer entry just makes the string grow.
  constexpr size_t kPiece = 1 << 20;
  std::string out;
  out.reserve(kPiece + 4096);
  // Writes no comma: the indent brings the newline, and each caller places its own separators.
  auto member = [&out](std::string_view indent, std::string_view key) {
    out += indent;
    json::AppendString(out, key);
    out += ": ";
  };
  // Ends with a comma, so it fits only members that another one is sure to follow.
  auto text = [&out, &member](std::string_view key, std::string_view value) {
    member("\n ", key);
    json::AppendString(out, value);
    out += ',';
  };
  out += '{';
  text("version", s.Version);
  text("channel", s.Channel);
  text("published", s.Published.Format());
  text("manifest", s.Manifest);
  member("\n ", "files");
  // No file list and an empty one are kept apart, as null and {}.
  if (!s.Files) {
    out += "null";
  } else if (s.Files->empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [p, f] : *s.Files) {  // std::map keeps keys in byte order
      // A flag rather than a look at `out`, which is empty again after a piece has gone to the
      // sink.
      if (!first) out += ',';
      first = false;
      member("\n  ", p);
      out += fmt::format("{{\n   \"size\": {},\n   \"mtime\": {},\n   \"sha256\": ", f.Size, f.ModTime);
      out += '"';
      if (f.SHA256) f.SHA256->AppendHex(out);
      out += '"';
      out += "\n  }";
      // Tested once per file, so a piece sent from here ends on a whole entry and may run a little
      // over 1 MiB. A sink that fails ends the encoding at once.
      if (out.size() >= kPiece) {
        if (auto st = sink(out); !st) return st;
        out.clear();
      }
    }
    out += "\n }";
  }
  out += ',';
  member("\n ", "executable");
  json::AppendString(out, s.Executable);
  // From here members are optional, so each writes the comma before itself; "executable" may be
  // the last one.
  if (!s.Arguments.empty()) {
    out += ',';
    member("\n ", "arguments");
    out += '[';
    for (size_t i = 0; i < s.Arguments.size(); ++i) {
      // Arguments a and b come out on lines of their own: the first after a bare newline, the
      // second after a comma and a newline.
      out += i ? ",\n  " : "\n  ";
      json::AppendString(out, s.Arguments[i]);
    }
    out += "\n ]";
  }
  if (!s.AccountURL.empty()) {
    out += ',';
    member("\n ", "accountUrl");
    json::AppendString(out, s.AccountURL);
  }
  out += "\n}";
  // Sends what is left since the last full piece, so a small state reaches the sink in this single
  // call.
  return sink(out);
}

std::string EncodeState(const State& s) {
  std::string all;
  (void)EncodeState(s, [&all](std::string_view piece) -> Status {
    // This sink cannot report a failure, which is why the status above is dropped.
    all += piece;
    return {};
  });
  return all;
}

// Streamed like the manifest: with 100,000 files a parsed tree of "state.json" costs several
// times its text.
Result<State> DecodeState(std::string_view text) {
  if (auto st = json::CheckSyntax(text); !st) return Fail(st.error());
  json::Stream in(text);
  State s;
  // One record reused for every entry; fileReader points into it, so it is declared first.
  FileState file;
  const json::StreamFields fileReader = FileStateReader(&file);
  auto st = json::StreamFields()
                .Bind("version", &s.Version)
                .Bind("channel", &s.Channel)
                .Bind("published", &s.Published)
                .Bind("manifest", &s.Manifest)
                .Field("files",
                       [&](json::Stream& in) -> Status {
                         // Built beside s.Files and moved in only once the whole object has been
                         // read; it starts from what is already there, so a repeated "files"
                         // member would add to it.
                         FileMap m = s.Files.value_or(FileMap{});
                         auto r = in.object([&](std::string_view key) -> Status {
                           // Without this reset, an entry lacking a field would inherit the value
                           // of the entry before it.
                           file = FileState{};
                           if (auto e = fileReader.Read(in); !e) return e;
                           // A path listed twice keeps its last record.
                           m.insert_or_assign(std::string(key), file);
                           return {};
                         });
                         if (!r) return r;
                         s.Files = std::move(m);
                         return {};
                       })
                .Bind("executable", &s.Executable)
                .Bind("arguments", &s.Arguments)
                .Bind("accountUrl", &s.AccountURL)
                .Read(in);
  if (!st) return Fail(st.error());
  return s;
}

std::string localPath(const Updater& u, std::string_view p) { return JoinPath(u.Dir, NativeRelative(p)); }

std::string stateDir(const Updater& u) { return JoinPath(u.Dir, kStateFolder); }

// Names the same place as stagingRel, as a full path; the two must change together.
std::string stagingPath(const Updater& u, std::string_view p) {
  return JoinPath(JoinPath(stateDir(u), "staging"), NativeRelative(p));
}

// Relative to the game folder, as the calls on Folder take it, whereas stateDir gives the full
// path.
std::string stateRel(std::string_view name) { return std::string(kStateFolder) + "/" + std::string(name); }

std::string stagingRel(std::string_view p) { return std::string(kStateFolder) + "/staging/" + NativeRelative(p); }

std::string lastChannelPath(const Updater& u) { return JoinPath(stateDir(u), "channel.json"); }

// "state.json" alone: what Installed, UpToDate and the anti-rollback rule need. Reading it
// without the manifest spares them decoding a manifest of up to 256 MiB.
static std::optional<State> LoadState(const Updater& u) {
  // A file that cannot be read and one that cannot be decoded end alike, as no state at all.
  auto text = ReadFileText(JoinPath(stateDir(u), "state.json"));
  if (!text) return std::nullopt;
  auto state = DecodeState(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// Only decodes: Validate is left to the caller. Decoding errors alone get the prefix; those from
// opening and mapping pass through as they are.
Result<Manifest> readManifest(const Folder& game, std::string_view rel) {
  auto file = game.OpenFile(rel, OsFile::Mode::Read);
  if (!file) return Fail(file.error());
  auto mapped = MappedFile::Map(*file);
  if (!mapped) return Fail(mapped.error());
  auto m = DecodeManifest(*mapped);
  if (!m) return Fail(Wrapf(m.error(), "manifeste illisible : {}", m.error()));
  return m;
}

// `ok` speaks for the state alone: when the manifest cannot be read or fails Validate,
// out.manifest stays empty and `ok` stays true.
Loaded load(const Updater& u, std::string_view current) {
  Loaded out;
  auto state = LoadState(u);
  if (!state) return out;
  out.state = std::move(*state);
  out.ok = true;
  // The installed release is the one asked for, so its manifest is not decoded here. An empty
  // `current` turns this shortcut off.
  if (!current.empty() && out.state.Manifest == current) {
    out.current = true;
    return out;
  }
  auto game = Folder::Open(u.Dir);
  if (!game) return out;
  if (auto m = readManifest(*game, stateRel("manifest.json")); m && m->Validate())
    out.manifest = std::move(*m);
  return out;
}

std::pair<State, bool> Updater::Installed() const {
  auto state = LoadState(*this);
  if (!state) return {State{}, false};
  return {std::move(*state), true};
}

// False does not always mean an empty result: a descriptor that opens but names another channel is
// still returned, with false.
std::pair<et::Channel, bool> Updater::LastChannel() const {
  auto data = ReadFile(lastChannelPath(*this));
  if (!data) return {et::Channel{}, false};
  auto ch = OpenChannel(*data, PublicKey);
  if (!ch) return {et::Channel{}, false};
  bool same = ch->Channel == Channel;
  return {std::move(*ch), same};
}

// Compares the recorded manifest hash only; no game file is looked at.
bool Updater::UpToDate(const et::Channel& c) const {
  auto [state, ok] = Installed();
  return ok && state.Manifest == c.Manifest.SHA256;
}

// Needs the new manifest already written under kNewManifest. A stop between the two steps leaves
// the old state.json in place, so UpToDate does not yet report the new release.
Status commit(const Updater& u, const State& state) {
  auto game = Folder::Open(u.Dir);
  if (!game) return Fail(game.error());
  if (auto s = game->Rename(stateRel(kNewManifest), stateRel("manifest.json")); !s) return s;
  // The state names the manifest: the manifest's new name must last before the state does.
  if (auto s = SyncDir(stateDir(u)); !s) return s;
  return game->WriteAtomic(stateRel("state.json"), [&state](const OsFile& f) {
    // Each piece goes straight to the file; a failed write stops the encoding and comes back as
    // the callback's error.
    return EncodeState(state, [&f](std::string_view piece) {
      return f.Write(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    });
  });
}

Status save(const Updater& u, std::span<const uint8_t> manifest, const State& state) {
  // The manifest goes under its temporary name first, so a failure here leaves both manifest.json
  // and state.json as they were.
  if (auto s = writeStateFile(u, kNewManifest, manifest); !s) return s;
  return commit(u, state);
}

Status writeStateFile(const Updater& u, std::string_view name, std::span<const uint8_t> data) {
  // The game folder may not exist yet, and it has to before it can be opened.
  if (auto s = MkdirAll(u.Dir); !s) return s;
  auto game = Folder::Open(u.Dir);
  if (!game) return Fail(game.error());
  return game->WriteAtomic(stateRel(name), data);
}

}  // namespace et
