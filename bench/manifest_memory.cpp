// Memory of a large manifest on the update's path, without a game of that size: "write" makes a
// manifest of FILES files of CHUNKS chunks each (the same bytes on every machine; version 2
// changes every hundredth file), and "load" does with it what an update does before it touches
// the game: reads the body in pieces as if it arrived, hashing it and writing it beside itself
// (where the update keeps it until the commit), then decodes and validates it from that file;
// with --previous, the installed manifest is decoded first, as the update does.
// bench/update/many_files.py runs it under /usr/bin/time for the peak.
//
//   manifest_memory write PATH [--files 25000] [--chunks 100] [--version 1]
//   manifest_memory load PATH [--previous PATH]
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/core/flags.h"
#include "base/files/paths.h"
#include "base/files/mapped_file.h"
#include "release/hash.h"
#include "release/manifest.h"

namespace et {
namespace {

int Write(const std::string& path, int files, int chunks, int version) {
  std::string out = fmt::format(R"({{"version":"{}.0.0","files":[)", version);
  for (int i = 0; i < files; ++i) {
    // Version 2 rewrites every hundredth file; the others keep their chunks.
    int edition = (version > 1 && i % 100 == 0) ? version : 1;
    std::string list;
    int64_t size = 0;
    for (int j = 0; j < chunks; ++j) {
      int64_t s = 60000 + (static_cast<int64_t>(i) * 7919 + j * 104729) % 8000;
      size += s;
      if (j) list += ',';
      list += fmt::format(R"({{"h":"{}","s":{},"c":{}}})", Sum(fmt::format("{}/{}/{}", edition, i, j)), s, s / 2);
    }
    if (i) out += ',';
    out += fmt::format(R"({{"path":"data/d{:03}/f{:06}.pak","size":{},"sha256":"{}","chunks":[{}]}})", i / 1000, i,
                       size, Sum(fmt::format("{}/{}", edition, i)), list);
  }
  out += "]}";
  if (auto s = WriteFileAtomic(path, std::string_view(out)); !s) {
    std::cerr << s.error().message() << "\n";
    return 1;
  }
  std::printf("%zu bytes, %lld chunks\n", out.size(), static_cast<long long>(files) * chunks);
  return 0;
}

// Decodes a manifest file as the update does: through a mapping, letting go of the text as it
// is read.
Result<Manifest> DecodeFile(const std::string& path) {
  auto file = OsFile::Open(path, OsFile::Mode::Read);
  if (!file) return Fail(file.error());
  auto mapped = MappedFile::Map(*file);
  if (!mapped) return Fail(mapped.error());
  auto m = DecodeManifest(*mapped);
  if (!m) return m;
  if (auto v = m->Validate(); !v) return Fail(v.error());
  return m;
}

int Load(const std::string& path, const std::string& previousPath) {
  // As the update does: the installed manifest first.
  Manifest previous;
  if (!previousPath.empty()) {
    auto p = DecodeFile(previousPath);
    if (!p) {
      std::cerr << p.error().message() << "\n";
      return 1;
    }
    previous = std::move(*p);
  }
  // The body as it arrives, in pieces: hashed and written to the staged file (where the update
  // keeps it until the commit), never held whole.
  auto source = OsFile::Open(path, OsFile::Mode::Read);
  if (!source) {
    std::cerr << source.error().message() << "\n";
    return 1;
  }
  Hasher hasher;
  size_t bytes = 0;
  const std::string staged = path + ".staged";
  auto out = OsFile::Open(staged, OsFile::Mode::WriteCreateTruncate);
  if (!out) {
    std::cerr << "cannot write " << staged << "\n";
    return 1;
  }
  std::vector<uint8_t> piece(1 << 20);
  for (;;) {
    auto n = source->Read(piece);
    if (!n) {
      std::cerr << n.error().message() << "\n";
      return 1;
    }
    if (*n == 0) break;
    std::span<const uint8_t> got(piece.data(), *n);
    hasher.Update(got);
    if (auto st = out->Write(got); !st) {
      std::cerr << st.error().message() << "\n";
      return 1;
    }
    bytes += *n;
  }
  if (auto st = out->Sync(); !st) return 1;
  out->Close();
  std::string hash = hasher.Finish();
  auto m = DecodeFile(staged);
  (void)Remove(staged);
  if (!m) {
    std::cerr << m.error().message() << "\n";
    return 1;
  }
  size_t chunks = 0;
  for (const File& f : m->Files) chunks += f.Chunks.size();
  std::printf("%s: %zu bytes, %zu files, %zu chunks; previous %zu files\n", hash.substr(0, 12).c_str(), bytes,
              m->Files.size(), chunks, previous.Files.size());
  return 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || (args[0] != "write" && args[0] != "load")) {
    std::cerr << "usage: manifest_memory write|load PATH [flags]\n";
    return 2;
  }
  FlagSet flags("manifest_memory", std::cerr);
  int files = 25000, chunks = 100, version = 1;
  std::string previous;
  flags.Int(&files, "files", 25000, 1, 10000000, "`number` of files");
  flags.Int(&chunks, "chunks", 100, 1, 100000, "chunks per file");
  flags.Int(&version, "version", 1, 1, 2, "1, or 2 for the version that changes every hundredth file");
  flags.String(&previous, "previous", "", "installed manifest `file` to decode beside it");
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (auto s = flags.Parse(rest); !s) return 2;
  if (args[0] == "write") return Write(args[1], files, chunks, version);
  return Load(args[1], previous);
}

}  // namespace
}  // namespace et

int main(int argc, char** argv) { return et::Run(argc, argv); }
