/*
 * Builds the sample game by streaming seeded bytes into files. A Source yields the next bytes of
 * an endless stream, Writer::Copy pulls them through one buffer, and WriteEdited splices a second
 * stream into the first for files edited between versions. The position lives in the Source, so
 * Copy takes it by reference and successive calls continue where the last one stopped.
 * MakeSampleGame gives each stream its own seed, the same in both versions, which is what keeps
 * unchanged parts byte-identical.
 */
#include "sample_game.h"

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/files/paths.h"

namespace et {
namespace {

constexpr size_t kBlock = 1 << 20;

// A splitmix64 generator: a counter moved by a fixed step, its value mixed for the output. It uses
// only wrapping 64-bit integers, so a seed gives the same sequence on every platform; changing a
// constant changes all content drawn from it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

// A source of content: fills the buffer with the next bytes of its stream.
using Source = std::function<void(std::span<uint8_t>)>;

// Spends one draw per byte and keeps its top 8 bits, so the stream is the same however it is cut
// into buffers. The generator lives in the closure: a copied Source goes on from the same position
// on its own.
Source RandomBytes(uint64_t seed) {
  return [rng = Rng(seed)](std::span<uint8_t> out) mutable {
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng.Next() >> 56);
  };
}

// Texture-like: four bits of entropy a byte, so it compresses to about half.
Source PaletteBytes(uint64_t seed) {
  static constexpr std::array<uint8_t, 16> kPalette = {0x00, 0x11, 0x20, 0x37, 0x4c, 0x58, 0x6a, 0x7f,
                                                       0x80, 0x9d, 0xa3, 0xb8, 0xc4, 0xd9, 0xe6, 0xff};
  return [rng = Rng(seed)](std::span<uint8_t> out) mutable {
    // The top 4 bits pick one of the 16 entries: a draw whose first hex digit is 3 gives 0x37.
    for (uint8_t& b : out) b = kPalette[rng.Next() >> 60];
  };
}

// Dialogue-like text lines: compresses well, like game scripts and string tables.
Source TextBytes(uint64_t seed, bool french) {
  static const std::vector<std::string> kEn = {
      "the", "tide", "ember", "harbor", "captain", "storm", "lantern", "north", "road", "gold", "ship", "market",
      "guild", "forge", "ash", "river", "old", "watch", "keeper", "salt", "iron", "bell", "night", "we", "must",
      "sail", "before", "dawn", "and", "find", "the", "lost", "map", "of", "isles", "you", "will", "need", "a", "key"};
  static const std::vector<std::string> kFr = {
      "la", "marée", "braise", "port", "capitaine", "tempête", "lanterne", "nord", "route", "or", "navire",
      "marché", "guilde", "forge", "cendre", "rivière", "vieux", "guet", "gardien", "sel", "fer", "cloche",
      "nuit", "nous", "devons", "partir", "avant", "l'aube", "et", "trouver", "la", "carte", "des", "îles"};
  static const std::vector<std::string> kSpeakers = {"Mara", "Old Tobin", "Captain Reyes", "Guard", "Innkeeper"};
  // Carried between calls, so a line cut by the end of one buffer continues in the next.
  struct State {
    et::Rng Rng;
    std::string Pending;
    size_t Pos = 0;
    int Line = 0;
  };
  return [st = State{Rng(seed), {}, 0, 0}, french](std::span<uint8_t> out) mutable {
    const auto& words = french ? kFr : kEn;
    for (uint8_t& b : out) {
      // Also true for the first byte, when both are 0. The order of the draws below (speaker, word
      // count, words, ending) is part of the output: another order gives other text for the same
      // seed. Below(11) is 0 to 10, so a line has 5 to 15 words.
      if (st.Pos == st.Pending.size()) {
        st.Pending = fmt::format("[{:06}] {}: ", ++st.Line, kSpeakers[st.Rng.Below(kSpeakers.size())]);
        size_t n = 5 + st.Rng.Below(11);
        for (size_t i = 0; i < n; ++i) st.Pending += (i ? " " : "") + words[st.Rng.Below(words.size())];
        st.Pending += st.Rng.Below(4) == 0 ? "?\n" : ".\n";
        st.Pos = 0;
      }
      b = static_cast<uint8_t>(st.Pending[st.Pos++]);
    }
  };
}

// Creates files under the game folder, their folders included.
class Writer {
 public:
  explicit Writer(std::string root) : root_(std::move(root)) {}

  Result<OsFile> Create(const std::string& rel) const {
    std::string path = Path(rel);
    if (auto s = MkdirAll(DirName(path)); !s) return Fail(s.error());
    return OsFile::Open(path, OsFile::Mode::WriteCreateTruncate);
  }
  Status Text(const std::string& rel, std::string_view text) const {
    auto f = Create(rel);
    if (!f) return Fail(f.error());
    return Put(*f, text);
  }
  std::string Path(const std::string& rel) const { return JoinPath(root_, rel); }

  static Status Put(const OsFile& f, std::string_view text) {
    return f.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Writes the next `n` bytes of `src`; with `f` null they are drawn and dropped.
  static Status Copy(const OsFile* f, Source& src, int64_t n) {
    std::vector<uint8_t> buf(kBlock);
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
      src(std::span(buf.data(), step));
      if (f) {
        if (auto s = f->Write(std::span<const uint8_t>(buf.data(), step)); !s) return s;
      }
      n -= static_cast<int64_t>(step);
    }
    return {};
  }

 private:
  std::string root_;
};

// `size` bytes of `base`. With `n` > 0, `n` bytes of `edit` go at `at`: inserted (the file
// grows by `n`) or, with `replace`, painted over the base bytes there (the size stays).
Status WriteEdited(const Writer& w, const std::string& rel, int64_t size, Source base, int64_t at = 0,
                   int64_t n = 0, Source edit = {}, bool replace = false) {
  auto f = w.Create(rel);
  if (!f) return Fail(f.error());
  // Without an edit, `at` and `edit` are ignored, which lets a caller pass the same arguments for
  // both versions and switch on `n` alone.
  if (n == 0) return Writer::Copy(&*f, base, size);
  if (auto s = Writer::Copy(&*f, base, at); !s) return s;
  if (auto s = Writer::Copy(&*f, edit, n); !s) return s;
  if (replace) {
    // Skips the base bytes that were painted over, so the tail keeps its place; `at + n` must not
    // pass `size`. With size 100, at 33 and n 10: 33 base, 10 edit, 10 dropped, 57 base, 100 in
    // all. Inserting instead writes 33, 10 and 67, so 110.
    if (auto s = Writer::Copy(nullptr, base, n); !s) return s;
    return Writer::Copy(&*f, base, size - at - n);
  }
  return Writer::Copy(&*f, base, size - at);
}

constexpr std::string_view kGameScript =
    "#!/bin/sh\n"
    "# EmberTide sample game: records how it was started, then exits.\n"
    "# One line per start, the arguments separated by single spaces, appended to\n"
    "# $EMBERTIDE_GAME_RECORD, or to game-args.txt beside this script.\n"
    "record=${EMBERTIDE_GAME_RECORD:-$(dirname \"$0\")/game-args.txt}\n"
    "printf '%s\\n' \"$*\" >> \"$record\"\n"
    "exit 0\n";

// Four values follow the version: the number in the first line, the window mode, the field of view
// and the music volume. The other lines are the same in both.
std::string Settings(int version) {
  return fmt::format(
      "; EmberTide settings shipped with version {0}\n"
      "[display]\nwindow_mode = {1}\nvsync = true\nfov = {2}\n\n"
      "[audio]\nmaster = 80\nmusic = {3}\n\n"
      "[network]\nregion = auto\n",
      version, version == 1 ? "fullscreen" : "borderless", version == 1 ? 90 : 95, version == 1 ? 60 : 55);
}

struct Sizes {
  int64_t World, Textures, Audio, English, French, Legacy, Harbor;
};

// The shares add up to 1, but Legacy goes only into version 1 and Harbor only into version 2, so
// these files take 0.95 of the scale: 30.4 million bytes at 32. The floor of 1 keeps each of them
// non-empty at tiny scales.
Sizes SizesFor(double scale_mb) {
  double total = scale_mb * 1e6;
  auto part = [&](double share) { return std::max<int64_t>(1, std::llround(total * share)); };
  return {part(0.45), part(0.20), part(0.10), part(0.10), part(0.05), part(0.05), part(0.05)};
}

}  // namespace

// Must stay equal to the position MakeSampleGame passes for world.pak; at scale 32 it is
// 14,400,000 / 2 = 7,200,000.
int64_t SampleInsertOffset(double scale_mb) { return SizesFor(scale_mb).World / 2; }

std::string SampleNotes(int version) {
  const std::string v1 =
      "Version 1.0.0\n"
      "New\n"
      "- The harbor district opens to every player.\n"
      "- Crafting benches in every town.\n"
      "Fixes\n"
      "- The map no longer closes during a loading screen.\n"
      "This is the first public build of EmberTide.\n";
  const std::string hotfix =
      "Version 1.0.1 (hotfix)\n"
      "Fixes\n"
      "- Logging in no longer fails after a server restart.\n";
  const std::string v2 =
      "Version 2.0.0\n"
      "New\n"
      "- Harbor expansion: a new district with its own quests.\n"
      "- Audio banks moved and remixed.\n"
      "Fixes\n"
      "- Dialogue typos in the tavern quests.\n"
      "- Settings now keep the chosen window mode.\n"
      "This is a test build: progress may be reset.\n";
  const std::string rule = "\n──────────────\n\n";
  // Newest first. Each entry ends in a newline and the rule starts with one, which leaves a blank
  // line above the rule as well as below it.
  return version == 1 ? v1 : v2 + rule + hotfix + rule + v1;
}

Status MakeSampleGame(const SampleGameOptions& o) {
  if (o.Version != 1 && o.Version != 2) return Fail(Errorf("version {}: use 1 or 2", o.Version));
  // Written as a negation so that NaN is refused as well.
  if (!(o.ScaleMb > 0) || o.ScaleMb > 100'000) return Fail(Errorf("scale {}: use a size in MB above 0", o.ScaleMb));
  if (auto info = Stat(o.OutDir); info) {
    auto names = ListDir(o.OutDir);
    if (!names) return Fail(names.error());
    if (!names->empty()) return Fail(Errorf("{} is not empty", o.OutDir));
  }
  if (auto s = MkdirAll(o.OutDir); !s) return s;

  const bool v2 = o.Version == 2;
  const Sizes z = SizesFor(o.ScaleMb);
  // A failure from here on leaves the files written so far, and the next run refuses the folder
  // until it is emptied.
  Writer w(o.OutDir);

  if (auto s = w.Text("bin/embertide-game", kGameScript); !s) return s;
  if (auto s = SetMode(w.Path("bin/embertide-game"), 0755); !s) return s;

  // The largest file: version 2 inserts bytes in its middle, everything else identical.
  if (auto s = WriteEdited(w, "data/world.pak", z.World, RandomBytes(1), z.World / 2, v2 ? kSampleInsertSize : 0,
                           RandomBytes(7));
      !s)
    return s;

  // Changed in place in version 2: 4 KiB a third of the way in are painted over.
  {
    // The minimum keeps the patch inside the file: at scale 32 it covers 4096 bytes from
    // 2,133,333, and for a file of 1 byte `at` is 0 and `n` is 1.
    int64_t at = z.Textures / 3, n = std::min<int64_t>(4096, z.Textures - at);
    if (auto s = WriteEdited(w, "data/textures.pak", z.Textures, PaletteBytes(2), at, v2 ? n : 0, PaletteBytes(9), true);
        !s)
      return s;
  }

  // Renamed in version 2, content unchanged.
  if (auto s = WriteEdited(w, v2 ? "data/sound/audio.bank" : "data/audio.bank", z.Audio, RandomBytes(3)); !s) return s;

  // Text: version 2 rewrites the first line and appends a scene.
  {
    auto f = w.Create("data/dialogue/en.txt");
    if (!f) return Fail(f.error());
    // The same seed in both versions, so the body is equal; the longer first line of version 2 (47
    // bytes against 30) moves it by 17 bytes.
    Source body = TextBytes(4, false);
    if (auto s = Writer::Put(*f, v2 ? "# EmberTide dialogue, English, revised for 2.0\n" : "# EmberTide dialogue, English\n");
        !s)
      return s;
    if (auto s = Writer::Copy(&*f, body, z.English); !s) return s;
    if (v2) {
      if (auto s = Writer::Put(*f, "[harbor] Captain Reyes: the new district is open, and the old bell rings again.\n");
          !s)
        return s;
    }
  }
  if (auto s = WriteEdited(w, "data/dialogue/fr.txt", z.French, TextBytes(5, true)); !s) return s;

  // Removed in version 2; added in version 2.
  if (!v2) {
    if (auto s = WriteEdited(w, "data/legacy.dat", z.Legacy, RandomBytes(6)); !s) return s;
  } else {
    // A seed of its own keeps this file from repeating the content of the removed one.
    if (auto s = WriteEdited(w, "data/dlc/harbor.pak", z.Harbor, RandomBytes(8)); !s) return s;
  }

  if (auto s = w.Text("config/settings.ini", Settings(o.Version)); !s) return s;
  if (auto s = w.Text("data/version.txt", fmt::format("{}\n", o.Version)); !s) return s;
  if (auto s = w.Text("data/cache/empty.flag", ""); !s) return s;
  if (auto s = w.Text("readme.txt", "EmberTide sample game. Start bin/embertide-game.\n"); !s) return s;

  if (!o.NotesFile.empty()) {
    if (auto s = MkdirAll(DirName(o.NotesFile)); !s) return s;
    // A second writer, because the notes path is the caller's and not relative to the game folder.
    Writer notes(DirName(o.NotesFile));
    if (auto s = notes.Text(BaseName(o.NotesFile), SampleNotes(o.Version)); !s) return s;
  }
  return {};
}

}  // namespace et
