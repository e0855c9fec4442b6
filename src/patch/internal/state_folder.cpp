// The state folder: the installed state's text, and every file of ".patch" read and written
// through the game folder.
#include <algorithm>

#include "base/files/folder.h"
#include "base/files/paths.h"
#include "base/encoding/json.h"
#include "base/encoding/json_stream.h"
#include "base/files/mapped_file.h"
#include "patch/internal/state_folder.h"

namespace et::patch {
namespace {

// One reader bound to a scratch record serves every file.
json::StreamFields FileStateReader(FileState* fs) {
  json::StreamFields r;
  // The reader keeps pointers into *fs, so the record must outlive it, and each read writes over
  // the same record.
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
  constexpr size_t kPiece = 1 << 20;
  std::string out;
  // The size is tested only after a whole file entry, so a piece can pass kPiece by that entry;
  // the extra 4096 bytes usually take it without growing the string.
  out.reserve(kPiece + 4096);
  // Writes no comma: text() puts one after its value, while the members written by hand below
  // place their own.
  auto member = [&out](std::string_view indent, std::string_view key) {
    out += indent;
    json::AppendString(out, key);
    out += ": ";
  };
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
  // An absent map and an empty one get different texts, so the difference is not lost in the file.
  if (!s.Files) {
    out += "null";
  } else if (s.Files->empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [p, f] : *s.Files) {  // std::map keeps keys in byte order
      if (!first) out += ',';
      first = false;
      member("\n  ", p);
      out += fmt::format("{{\n   \"size\": {},\n   \"mtime\": {},\n   \"sha256\": ", f.Size, f.ModTime);
      out += '"';
      // A file without a hash still gets its "sha256" member, with nothing between the quotes.
      if (f.SHA256) f.SHA256->AppendHex(out);
      out += '"';
      out += "\n  }";
      if (out.size() >= kPiece) {
        // The view points into out, which is cleared next: sink must write or copy the piece
        // before it returns.
        if (auto st = sink(out); !st) return st;
        out.clear();
      }
    }
    out += "\n }";
  }
  out += ',';
  member("\n ", "executable");
  json::AppendString(out, s.Executable);
  // From here each optional member brings the comma before it. The object thus ends without a
  // stray comma whether arguments, accountUrl, both or neither are written.
  if (!s.Arguments.empty()) {
    out += ',';
    member("\n ", "arguments");
    out += '[';
    for (size_t i = 0; i < s.Arguments.size(); ++i) {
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
  // Hands over what the loop left, at least the closing brace. A state whose files take less than
  // kPiece reaches sink in this single call.
  return sink(out);
}

// Joins the pieces of the streaming form. Its status can be dropped: the only errors that form
// returns come from sink, and this sink has none.
std::string EncodeState(const State& s) {
  std::string all;
  (void)EncodeState(s, [&all](std::string_view piece) -> Status {
    all += piece;
    return {};
  });
  return all;
}

// Streamed like the manifest: with 100,000 files a parsed tree of "state.json" costs several
// times its text.
Result<State> DecodeState(std::string_view text) {
  // The whole text is checked before a field is read, so a record cut short at its end is refused
  // before anything is taken from its beginning.
  if (auto st = json::CheckSyntax(text); !st) return Fail(st.error());
  json::Stream in(text);
  State s;
  FileState file;
  const json::StreamFields fileReader = FileStateReader(&file);
  auto st = json::StreamFields()
                .Bind("version", &s.Version)
                .Bind("channel", &s.Channel)
                .Bind("published", &s.Published)
                .Bind("manifest", &s.Manifest)
                .Field("files",
                       [&](json::Stream& in) -> Status {
                         // Starts from the entries already read: were "files" to appear twice,
                         // with "a" in the first and "b" in the second, both would be kept, and
                         // for a path in both the later entry would win.
                         FileMap m = s.Files.value_or(FileMap{});
                         auto r = in.object([&](std::string_view key) -> Status {
                           // The one scratch record serves every entry. Without this reset, an
                           // entry lacking "mtime" would inherit the time of the file before it.
                           file = FileState{};
                           if (auto e = fileReader.Read(in); !e) return e;
                           m.insert_or_assign(std::string(key), file);
                           return {};
                         });
                         if (!r) return r;
                         // Set only once the whole object was read, and set even when it held no
                         // entry, so an empty object gives an empty map rather than none.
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

std::string StateFolder::Rel(std::string_view name) { return std::string(kName) + "/" + std::string(name); }

std::string StateFolder::StagingRel(std::string_view p) {
  return std::string(kName) + "/" + std::string(kStaging) + "/" + NativeRelative(p);
}

Result<FileLock> StateFolder::Lock() const {
  // Must come before MkdirAll, so that a real folder is made where the link stood. A failed
  // removal is not reported here; only the two steps below return errors.
  if (auto t = game_.Type(kName); t && *t == EntryType::Link) (void)game_.Remove(kName);
  if (auto s = game_.MkdirAll(kName); !s) return Fail(s.error());
  return FileLock::Take(game_, Rel(kLock));
}

namespace {

Result<MappedFile> mapFile(const Folder& game, std::string_view rel) {
  auto file = game.OpenFile(rel, OsFile::Mode::Read);
  if (!file) return Fail(file.error());
  return MappedFile::Map(*file);
}

}  // namespace

// The mapping ends with this function, so the decoded Manifest must own its strings rather than
// point into the text. Errors from opening or mapping are returned as they are; only a decoding
// error gets the prefix.
Result<Manifest> ReadManifest(const Folder& game, std::string_view rel) {
  auto mapped = mapFile(game, rel);
  if (!mapped) return Fail(mapped.error());
  auto m = DecodeManifest(*mapped);
  if (!m) return Fail(Wrapf(m.error(), "manifeste illisible : {}", m.error()));
  return m;
}

Result<MappedFile> StateFolder::MapManifest() const { return mapFile(game_, Rel(kManifest)); }

std::optional<State> StateFolder::ReadState() const {
  auto mapped = mapFile(game_, Rel(kState));
  if (!mapped) return std::nullopt;
  auto state = DecodeState(mapped->text());
  // A record that does not decode counts the same as a missing one, and ReadInstalled reports both
  // as Nothing.
  if (!state) return std::nullopt;
  return std::move(*state);
}

InstalledRelease StateFolder::ReadInstalled(std::string_view coming) const {
  InstalledRelease out;
  auto state = ReadState();
  if (!state) return out;
  out.State = std::move(*state);
  // An empty `coming` stands for no release. Without that test, a state whose own Manifest is
  // empty would compare equal to it and pass for ThisRelease.
  if (!coming.empty() && out.State.Manifest == coming) {
    out.Kind = InstalledKind::ThisRelease;
    return out;
  }
  out.Kind = InstalledKind::OtherRelease;
  // ReadManifest does not validate, so it is done here. When the manifest is missing, does not
  // decode or is not valid, Kind stays OtherRelease, the state is still returned and Manifest is
  // left empty.
  if (auto m = ReadManifest(game_, Rel(kManifest)); m && m->Validate()) out.Manifest = std::move(*m);
  return out;
}

Result<Bytes> StateFolder::ReadChannel() const {
  auto mapped = mapFile(game_, Rel(kChannel));
  if (!mapped) return Fail(mapped.error());
  std::string_view text = mapped->text();
  // Copied out, because the mapping behind text ends on return.
  return Bytes(text.begin(), text.end());
}

Status StateFolder::WriteChannel(std::span<const uint8_t> stored) const { return game_.WriteAtomic(Rel(kChannel), stored); }

Status StateFolder::WriteNewManifest(const std::function<Status(const OsFile&)>& write) const {
  return game_.WriteAtomic(Rel(kNewManifest), write);
}

Result<Manifest> StateFolder::ReadNewManifest() const { return ReadManifest(game_, Rel(kNewManifest)); }

void StateFolder::DropNewManifest() const { (void)game_.Remove(Rel(kNewManifest)); }

Status StateFolder::Commit(const State& state) const {
  // WriteNewManifest must have succeeded before this. When the rename fails, "state.json" is left
  // as it was.
  if (auto s = game_.Rename(Rel(kNewManifest), Rel(kManifest)); !s) return s;
  // The state names the manifest: the manifest's new name must last before the state does.
  if (auto s = SyncDir(game_.Full(kName), game_.calls()); !s) return s;
  // Each piece is written to the file before the next is built, so the full text is never held in
  // memory. A failed write stops EncodeState, and its error goes back through the callback to
  // WriteAtomic.
  return game_.WriteAtomic(Rel(kState), [&state](const OsFile& f) {
    return EncodeState(state, [&f](std::string_view piece) {
      return f.Write(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    });
  });
}

// The result is dropped: a staging folder that cannot be removed does not turn a finished update
// into a failed one.
void StateFolder::ClearStaging() const { (void)game_.RemoveAll(Rel(kStaging)); }

}  // namespace et::patch
