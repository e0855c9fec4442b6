// make-fuzz-seeds FOLDER: writes the starting inputs of every fuzz target, FOLDER/<target>/<n>,
// taken from the shapes the unit tests use (signed with the fuzz key where a signature is
// needed), so each fuzzer starts from inputs that reach deep into its reader.
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/instant.h"
#include "fuzz_key.h"
#include "patch/internal/state_folder.h"
#include "release/delta.h"
#include "release/delta_index.h"
#include "release/packed_text.h"
#include "release/hash.h"
#include "release/manifest.h"

namespace et::fuzz {
namespace {

using patch::EncodeState;

// Two different hashes of 64 lowercase hex digits, the text form of a SHA-256. They are made up,
// so the sizes beside them describe no real content.
const std::string kH1(64, 'a');
const std::string kH2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One descriptor with only a few fields set and one with the optional fields filled in too, so the
// encoder writes both a short and a long form.
std::vector<Channel> Descriptors() {
  Channel plain;
  plain.Channel = "live";
  plain.Version = "1.0";
  plain.Published = Instant::Parse("2025-03-01T18:00:00Z").value();
  plain.Manifest = {kH1, 100};
  plain.Executable = "game.bin";
  Channel full = plain;
  full.Version = "1.4.0";
  full.Build = "b1234";
  // A fraction and an offset together: this is 18:00:00.5 in UTC, half a second after the plain
  // descriptor's time.
  full.Published = Instant::Parse("2025-03-01T19:00:00.5+01:00").value();
  full.HasLauncher = true;
  full.Launcher = {"0.3.4", {kH2, 123456}};
  full.AccountURL = "https://account.example";
  full.Executable = "bin/game.exe";
  // The quotes inside the second argument, like the line break in the notes below, have to be
  // escaped in JSON.
  full.Arguments = {"-windowed", "a \"b\""};
  full.Notes = "Fixes <everything> & more\nsecond line";
  return {plain, full};
}

// Descriptor texts before signing. The first two come from the encoder; the others are written by
// hand to give the reader shapes the encoder would not produce.
std::vector<std::string> Payloads() {
  std::vector<std::string> out;
  for (const Channel& c : Descriptors()) out.push_back(EncodeChannel(c));
  // Keys in unusual letter case, a null launcher and an unknown field holding nested values.
  out.push_back(R"({"Channel": "live", "VERSION": "1.2", "published": "2025-03-01T18:00:00Z", "manifest": {"sha256": ")" +
                kH1 + R"(", "size": 812}, "executable": "bin/game.exe", "launcher": null, "extra": [1, {"x": null}]})");
  // No version, no publishing time and no manifest size.
  out.push_back(R"({"channel": "live", "manifest": {"sha256": ")" + kH2 +
                R"("}, "launcher": {"version": "2", "sha256": ")" + kH1 + R"(", "size": 9}, "executable": "a/b"})");
  return out;
}

std::vector<std::string> Manifests() {
  // Dereferenced without a check, which holds only while both constants stay 64 hex digits.
  const Digest d1 = *Digest::FromHex(kH1), d2 = *Digest::FromHex(kH2);
  // The sizes are consistent, since Validate wants the chunks to add up to the file: 4 + 5 = 9,
  // nothing for the empty file, and 5 for the last. That last path also carries non-ASCII letters
  // and angle brackets.
  Manifest m{"1.0", {File{"bin/game.exe", 9, d1, {Chunk{d2, 4, 3}, Chunk{d1, 5, 2}}}, File{"empty", 0, d2, {}},
                     File{"données/<é>.pak", 5, d1, {Chunk{d2, 5, 3}}}}};
  // Next to the encoded manifests, a default one and a handwritten one with mixed-case keys,
  // unknown fields and a null chunk list.
  return {EncodeManifest(m), EncodeManifest(Manifest{}),
          R"({"Version": "2.1", "extra": [1, 2], "FILES": [
    {"path": "bin/game.exe", "size": 9, "sha256": ")" + kH1 + R"(", "chunks": [
      {"h": ")" + kH2 + R"(", "s": 4, "c": 3},
      {"H": ")" + kH1 + R"(", "S": 5, "C": 2, "hash": "ignored"}]},
    {"path": "empty", "size": 0, "sha256": ")" + kH2 + R"(", "chunks": null}]})"};
}

std::vector<std::string> States() {
  State s;
  s.Version = "1.0 <beta> & co";
  s.Channel = "live";
  // The offset moves the hour: this is 16:00:00.25 in UTC.
  s.Published = Instant::Parse("2025-03-01T18:00:00.25+02:00").value();
  s.Manifest = kH1;
  // The paths are given out of byte order, as "A/y" sorts before "b/x".
  s.Files = FileMap{{"b/x", {3, 30, Digest::FromHex(kH2)}}, {"A/y", {1, 10, Digest::FromHex(kH1)}}};
  s.Executable = "bin/game.exe";
  s.Arguments = {"-windowed"};
  s.AccountURL = "https://account.example";
  State empty;
  // The handwritten state holds "Files" and then "files" as null, so one field appears twice under
  // different letter case.
  return {EncodeState(s), EncodeState(empty),
          R"({"VERSION": "1.0", "Channel": "live", "extra": [1, {"x": null}], "Published": "2025-03-01T18:00:00Z",
    "Manifest": ")" + kH1 + R"(", "Files": {"a": {"Size": 3, "MTIME": 30, "Sha256": ")" + kH2 + R"(", "more": true}},
    "files": null, "executable": "game.bin"})"};
}

// Compresses in a single call, so the library knows the length beforehand and records it in the
// frame header, unlike ZstdStream below. The buffer has the library's worst-case size and is then
// cut to what was written.
std::string Zstd(const std::string& content, bool checksum) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// A frame written as a stream (its content given before the end is asked for): no content size
// in its header, so a decoder cannot take the single-pass road through it.
std::string ZstdStream(const std::string& content) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{content.data(), content.size(), 0};
  // Continuing first hides the total length from the encoder. Asking for the end in the very first
  // call would let it write the content size into the header.
  size_t r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue);
  // The return value is the number of bytes still to be flushed, so the call repeats until it is
  // zero or an error.
  while (!ZSTD_isError(r) && (r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end)) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

// Each seed is four bytes that choose the announced size, followed by the object, which is the
// layout the chunk target splits.
std::vector<std::string> Chunks() {
  // The explicit length keeps the NUL bytes, at which a plain literal would stop. On a
  // little-endian machine this reads as 10, and the target announces 1 + 10 = 11 bytes when its
  // reference decodes nothing.
  const std::string size10("\x0a\x00\x00\x00", 4);
  const std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  std::string text;
  while (text.size() < 5000) text += "ember tide rises; ";
  // Frames of the library's pre-1.0 formats (v0.5, v0.6, v0.7) declaring a 64 MiB window: its
  // older stream decoders allocate that window whatever limit the context is given.
  const std::vector<std::string> oldFormats = {std::string("\x25\xb5\x2f\xfd\x0f\x00\x00\x00", 8),
                                               std::string("\x26\xb5\x2f\xfd\x0e\x00\x00\x00", 8),
                                               std::string("\x27\xb5\x2f\xfd\x00\x80\x01\x00\x00", 9)};
  // The first object is two frames in a row, 3 + 7 = 10 bytes of content. The last two are text
  // that is no frame and an empty object, which still passes the target's four-byte minimum.
  std::vector<std::string> seeds = {size10 + Zstd("abc", false) + Zstd("defghij", true),
                                    size10 + skippable + Zstd("0123456789", true), size10 + Zstd(text, true),
                                    size10 + "0123456789", size10};
  for (const std::string& f : oldFormats) seeds.push_back(size10 + f);
  seeds.push_back(size10 + skippable + ZstdStream(text));
  // Found by this target: a frame without content size whose first block is a compressed block
  // of no bytes, then empty raw blocks and one raw zero byte, between two skippable frames. The
  // library's streaming decoder reads it as one zero byte; its single-pass call refuses it.
  seeds.push_back(std::string("\x0a\x00\x01\x00", 4) + skippable +
                  std::string("\x28\xb5\x2f\xfd\x00\x00"  // no content size, a 1 KiB window
                              "\x04\x00\x00"                  // compressed, 0 bytes
                              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"  // 4 raw, 0 bytes
                              "\x09\x00\x00\x00",            // raw, last, the byte 0
                              25) +
                  std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00xy\x00", 11));
  return seeds;
}

std::vector<std::string> DeltaIndexes() {
  const Digest manifest = DigestOf(std::string_view("manifest"));  // the one the fuzz target asks for
  const Digest d1 = *Digest::FromHex(kH1), d2 = *Digest::FromHex(kH2), d3 = DigestOf(std::string_view("x"));
  // The first target has two entries, listed with the larger delta first (90 before 40), while a
  // decoded index must hold each target's smallest first. No target is among its own bases.
  DeltaIndex index{manifest,
                   {{d1, {{d2, 1000}}, 90, d3}, {d1, {{d3, 1000}, {d2, 7}}, 40, d2}, {d2, {{d1, 5}}, 5, d3}}};
  const std::string text = EncodeDeltaIndex(index);
  // Packed without a prefix, matching the empty prefix that the target tries first.
  auto packed = PackText(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), {}, 3).value();
  // The handwritten index names the same manifest, and lists one target twice with the same single
  // base, sizes 3 and 2, amid nulls and unknown fields.
  return {text, std::string(packed.begin(), packed.end()), EncodeDeltaIndex(DeltaIndex{manifest, {}}),
          R"({"VERSION": 1, "extra": [1, {"x": null}], "Manifest": ")" + manifest.Hex() + R"(", "deltas": [
    {"target": ")" + kH1 + R"(", "bases": [{"hash": ")" + kH2 + R"(", "size": 7}], "size": 3, "sha256": ")" + kH1 + R"("},
    {"Target": ")" + kH1 + R"(", "BASES": [{"Hash": ")" + kH2 + R"(", "SIZE": 7, "x": 0}, null], "size": 2, "sha256": ")" + kH2 + R"(", "more": 1},
    null]})"};
}

// A four-byte base length, the base, then a delta against it.
std::vector<std::string> Deltas() {
  // The running length in each phrase keeps the repetitions from being identical.
  std::string base;
  while (base.size() < 6000) base += "ember tide rises " + std::to_string(base.size()) + "; ";
  // The target differs from the base in two places only, and both replacements keep the length (40
  // bytes for 40, 10 for 10), so nearly all of it can be copied from the base.
  std::string target = base;
  target.replace(2000, 40, std::string(40, 'x'));
  target.replace(4500, 10, "0123456789");
  // The delta target takes the length modulo one more than the bytes that follow it. The base is
  // never longer than those bytes, so the length survives: for "abc" and a delta of d bytes, 3 %
  // (3 + d + 1) is 3.
  auto seed = [](const std::string& base, const std::vector<uint8_t>& delta) {
    uint32_t n = static_cast<uint32_t>(base.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + base +
           std::string(reinterpret_cast<const char*>(delta.data()), delta.size());
  };
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  std::vector<std::string> out;
  for (int level : {1, 19}) {
    DeltaEncoder enc(level);
    out.push_back(seed(base, enc.Encode(bytes(base), bytes(target)).value()));
    // With an empty base the delta has to carry the whole content itself.
    out.push_back(seed("", enc.Encode({}, bytes(target)).value()));
  }
  // An ordinary frame, made without any knowledge of the base it is paired with.
  const std::string zstd = Zstd("abc", true);
  out.push_back(seed("abc", std::vector<uint8_t>(zstd.begin(), zstd.end())));
  return out;
}

std::vector<std::string> Paths() {
  // Names that merely resemble the state folder, such as ".patchwork/x", stand beside ".patch"
  // itself, to try both sides of that rule. The explicit length of 3 keeps the NUL inside its
  // path.
  return {"bin/game.exe", "a", ".patchwork/x", "data/.patch/x", "..a", ".", "Données/É.pak", "/bin",
          "bin\\game.exe", "C:/x", "a//b", "a/", "./a", "a/../b", "..", "../a", ".patch", ".patch/state.json",
          std::string("a\0b", 3), "bin/game\n.exe"};
}

std::vector<std::string> CommandLines() {
  auto line = [](std::initializer_list<std::string> args, bool longStyle) {
    // The flags target reads the style from the lowest bit of the first byte: 1 is the long style.
    std::string s(1, longStyle ? '\1' : '\0');
    bool first = true;
    for (const std::string& a : args) {
      // NUL goes between arguments only. The target begins with one empty argument, so a NUL
      // before the first would add an extra one in front.
      if (!first) s += '\0';
      s += a;
      first = false;
    }
    return s;
  };
  // Workers are limited to 64 in the target, so 65 is the first value past the range.
  return {line({"-dir", "/g", "-repair", "-workers=8", "rest"}, false),
          line({"--dir=/g", "--repair=false", "--", "-x"}, false),
          line({"--workers", "65", "--scale", "0.5", "--arg", "a", "--arg", "b", "pos"}, true),
          line({"--cacert", "ca.pem", "--help"}, true), line({"-h"}, false)};
}

std::vector<std::string> JsonReplies() {
  // The third reply puts 1.5 where an integer is bound, repeats a key in a map and mixes nulls
  // into its lists. Inside the raw string \n stays two characters, so the JSON reader is the one
  // to turn it into a line break.
  return {R"({"gameServer": {"online": true, "players": 42}})", R"({"gameServer": {"online": false, "players": 42}})",
          R"({"GAMESERVER": {"Online": true, "players": 1.5}, "name": "x", "small": 7, "bytes": "aGVs\nbG8=",
    "at": "2025-03-01T18:00:00.25+02:00", "words": ["a", null], "counts": {"a": 1, "a": 2}, "list": [1, null, -3]})",
          R"({"gameServer": null})", "[]"};
}

std::vector<std::string> LauncherFiles() {
  // From a usual file to a value of the wrong type and an empty file; the target expects the
  // configuration to load from each of them.
  return {R"({"feed": "https://updates.example/patch", "channel": "beta", "dir": "/games/embertide"})",
          R"({"FEED": "https://x", "Channel": null, "unknown": [1]})", R"({"dir": 5})", ""};
}

// Files are named by position, so a second run overwrites the same names, but it does not remove
// files left by a longer list.
void Write(const std::filesystem::path& dir, const std::string& target, const std::vector<std::string>& inputs) {
  std::filesystem::create_directories(dir / target);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Binary mode and writing a whole std::string keep NUL bytes and line ends exactly as built.
    std::ofstream f(dir / target / ("seed-" + std::to_string(i)), std::ios::binary);
    f << inputs[i];
  }
}

}  // namespace
}  // namespace et::fuzz

int main(int argc, char** argv) {
  using namespace et::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-fuzz-seeds FOLDER\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::vector<std::string> envelopes;
  // The envelope target opens its input directly, so its seeds are signed here.
  for (const std::string& p : Payloads()) envelopes.push_back(SignedEnvelope(AsBytes(p)));
  envelopes.push_back(R"({"payload": "e30=", "signature": ""})");
  Write(dir, "envelope", envelopes);
  // These payloads stay unsigned because the descriptor target signs its input itself; an envelope
  // here would be wrapped twice.
  Write(dir, "descriptor", Payloads());
  Write(dir, "manifest", Manifests());
  Write(dir, "state", States());
  Write(dir, "launcher_json", LauncherFiles());
  Write(dir, "json_reader", JsonReplies());
  Write(dir, "chunk", Chunks());
  Write(dir, "delta_index", DeltaIndexes());
  Write(dir, "delta", Deltas());
  Write(dir, "path", Paths());
  Write(dir, "flags", CommandLines());
  return 0;
}
