#include "release/manifest.h"

#include <string>
#include <unordered_map>

#include "base/encoding/json.h"
#include "base/encoding/json_stream.h"
#include "base/text/utf8.h"
#include "release/codec.h"

namespace et {
namespace {

// Lexical clean form of a "/"-separated path: single separators, no "." elements, ".." removed
// with the element before it (a leading ".." stays), no trailing "/", "." when nothing is left.
std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

Error PathError(std::string_view p) { return Errorf("chemin refusé dans le manifeste : {}", Quote(p)); }

// Hash text into a digest. `ok` tells whether the last value was hash text; null, as for any
// field, changes nothing.
Status ReadDigest(json::Stream& in, Digest* out, bool* ok) {
  std::string scratch;
  std::string_view text;
  if (auto s = in.read(&text, &scratch); !s) return s;
  auto d = Digest::FromHex(text);
  *ok = d.has_value();
  *out = d.value_or(Digest{});
  return {};
}

// Control characters (NUL included) would reach the file system cut short or hidden in names.
bool HasControlByte(std::string_view p) {
  for (char c : p)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

}  // namespace

Status ValidPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find_first_of("\\:") != std::string_view::npos || HasControlByte(p) ||
      CleanSlashPath(p) != p || p == ".." || p.starts_with("../") || p == ".patch" ||
      p.starts_with(".patch/")) {
    return Fail(PathError(p));
  }
  return {};
}

bool ValidHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ManifestKey(std::string_view hash) { return "manifests/" + std::string(hash) + ".json"; }

std::string ChunkKey(std::string_view hash) {
  return "chunks/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

std::string ChunkKey(const Digest& hash) { return ChunkKey(hash.Hex()); }

Status Manifest::Validate() const {
  // Lowered paths (the game folder may ignore letter case) to the file listed there, and
  // folders to the first file listed below them: a path both a file and a folder can never be
  // placed, and would be found out only after other files had moved into the game folder.
  std::unordered_map<std::string, size_t> seen, folders;
  seen.reserve(Files.size());
  auto both = [&](size_t file, size_t below) {
    return Fail(Errorf("fichier et dossier à la fois dans le manifeste : {} et {}", Files[file].Path,
                       Files[below].Path));
  };
  for (size_t i = 0; i < Files.size(); ++i) {
    const File& f = Files[i];
    if (auto s = ValidPath(f.Path); !s) return s;
    std::string low = ToLowerUnicode(f.Path);
    if (seen.contains(low)) return Fail(Errorf("fichier en double dans le manifeste : {}", f.Path));
    if (auto it = folders.find(low); it != folders.end()) return both(i, it->second);
    // Deepest folder first: once one is known, so are the ones above it.
    for (size_t k = low.rfind('/'); k != std::string::npos && k > 0; k = low.rfind('/', k - 1)) {
      std::string up = low.substr(0, k);
      if (auto it = seen.find(up); it != seen.end()) return both(it->second, i);
      if (!folders.emplace(std::move(up), i).second) break;
    }
    seen.emplace(std::move(low), i);
    if (i == BadFileHash) return Fail(Errorf("{} : empreinte invalide", f.Path));
    if (i == BadChunkHash) return Fail(Errorf("{} : morceau invalide", f.Path));
    // Exact sum: hostile sizes must not wrap around to the announced total.
    __int128 total = 0;
    for (const Chunk& c : f.Chunks) {
      // A chunk above the decoder's ceiling can never be installed: refuse it here rather than
      // fetch it and reserve its whole size in vain.
      if (c.Size <= 0 || c.Size > kMaxChunkSize || c.Stored <= 0)
        return Fail(Errorf("{} : morceau invalide", f.Path));
      total += c.Size;
    }
    if (total != f.Size)
      return Fail(Errorf("{} : {} octets annoncés, {} dans les morceaux", f.Path, f.Size, total));
  }
  return {};
}

std::string EncodeManifest(const Manifest& m) {
  // Streamed compactly (manifests can list millions of chunks, too many for a value tree);
  // strings go through the JSON writer's escaping.
  auto str = [](std::string& out, const std::string& s) { json::AppendString(out, s); };
  auto hash = [](std::string& out, const Digest& d) {  // hex digits need no escaping
    out += '"';
    d.AppendHex(out);
    out += '"';
  };
  std::string out = "{\"version\":";
  str(out, m.Version);
  out += ",\"files\":[";
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    if (i) out += ',';
    out += "{\"path\":";
    str(out, f.Path);
    out += fmt::format(",\"size\":{},\"sha256\":", f.Size);
    hash(out, f.SHA256);
    out += ",\"chunks\":[";
    for (size_t j = 0; j < f.Chunks.size(); ++j) {
      const Chunk& c = f.Chunks[j];
      if (j) out += ',';
      out += "{\"h\":";
      hash(out, c.Hash);
      out += fmt::format(",\"s\":{},\"c\":{}}}", c.Size, c.Stored);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

namespace {

// Streamed, not parsed into a tree: the tree of a manifest of millions of chunks costs about
// three times its text. With `mapped`, the text's pages are let go as the reading passes them.
Result<Manifest> Decode(std::string_view text, MappedFile* mapped) {
  std::function<void(size_t)> passed;
  if (mapped) passed = [mapped](size_t offset) { mapped->ForgetBefore(offset); };
  if (auto s = json::CheckSyntax(text, passed); !s) return Fail(s.error());
  if (mapped) mapped->ForgetAll();  // the decoding reads from the start again
  json::Stream in(text);

  // One reader per record kind, bound to a scratch record: a manifest may list millions of
  // chunks, and building readers per item would dominate the decoding time.
  Chunk chunk;
  bool chunkHashOk = false;
  json::StreamFields chunkReader;
  chunkReader.Field("h", [&](json::Stream& s) { return ReadDigest(s, &chunk.Hash, &chunkHashOk); })
      .Bind("s", &chunk.Size)
      .Bind("c", &chunk.Stored);

  File file;
  bool fileHashOk = false, chunksOk = true;
  std::vector<Chunk> chunks;  // reused, so that each file's list is allocated at its exact size
  json::StreamFields fileReader;
  fileReader.Bind("path", &file.Path)
      .Bind("size", &file.Size)
      .Field("sha256", [&](json::Stream& s) { return ReadDigest(s, &file.SHA256, &fileHashOk); })
      .Field("chunks", [&](json::Stream& s) -> Status {
        chunks.clear();
        bool ok = true;
        auto st = s.list([&]() -> Status {
          chunk = Chunk{};
          if (s.peek() == json::Stream::Kind::Null) {
            s.skip();
          } else {
            chunkHashOk = false;
            if (auto r = chunkReader.Read(s); !r) return r;
            ok = ok && chunkHashOk;
          }
          chunks.push_back(chunk);
          return {};
        });
        if (!st) return st;
        file.Chunks.assign(chunks.begin(), chunks.end());  // a repeated key's last list is kept
        chunksOk = ok;
        return {};
      });

  Manifest m;
  json::StreamFields reader;
  reader.Bind("version", &m.Version).Field("files", [&](json::Stream& s) -> Status {
    std::vector<File> files;
    size_t badFile = Manifest::kNone, badChunk = Manifest::kNone;
    auto st = s.list([&]() -> Status {
      file = File{};
      if (s.peek() == json::Stream::Kind::Null) {
        s.skip();
      } else {
        fileHashOk = false;
        chunksOk = true;
        if (auto r = fileReader.Read(s); !r) return r;
        if (!fileHashOk && badFile == Manifest::kNone) badFile = files.size();
        if (!chunksOk && badChunk == Manifest::kNone) badChunk = files.size();
      }
      files.push_back(std::move(file));
      if (mapped) mapped->ForgetBefore(s.offset());
      return {};
    });
    if (!st) return st;
    files.shrink_to_fit();
    m.Files = std::move(files);
    m.BadFileHash = badFile;
    m.BadChunkHash = badChunk;
    return {};
  });
  if (auto s = reader.Read(in); !s) return Fail(s.error());
  return m;
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view text) { return Decode(text, nullptr); }

Result<Manifest> DecodeManifest(MappedFile& text) { return Decode(text.text(), &text); }

}  // namespace et
