// make-sample-game OUT_DIR VERSION [--scale MB] [--notes FILE]: writes the sample game (version
// 1 or 2) into an empty or missing folder, and optionally that version's patch notes.
#include <cstdio>
#include <string>
#include <vector>

#include "base/core/flags.h"
#include "sample_game.h"

namespace {

constexpr const char* kUsage = "usage: make-sample-game OUT_DIR VERSION(1|2) [--scale MB] [--notes FILE]\n";

// The precision argument bounds the text because a string_view need not end in a null byte. The 2
// returned is the exit code for wrong arguments, as against 1 when writing the game fails.
int Usage(std::string_view why) {
  std::fprintf(stderr, "make-sample-game: %.*s\n%s", static_cast<int>(why.size()), why.data(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  et::SampleGameOptions o;
  et::FlagSet flags("make-sample-game", et::FlagSet::Style::Long);
  flags.Float(&o.ScaleMb, "scale", o.ScaleMb, "`MB` size of the game in megabytes");
  flags.String(&o.NotesFile, "notes", "", "`FILE` patch notes of the version");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help arrives as an error too; it is singled out to print on standard output and exit with 0.
  if (auto s = flags.Parse(args); !s) {
    if (!et::Is(s.error(), et::ErrHelp)) return Usage(s.error().message());
    std::printf("%s%s", kUsage, flags.FlagLines().c_str());
    return 0;
  }
  const auto& positional = flags.Args();
  if (positional.size() > 2) return Usage("too many arguments");
  if (positional.size() >= 1) o.OutDir = positional[0];
  if (positional.size() == 2) {
    // Compared as text, so "01" or "2.0" is refused rather than converted.
    if (positional[1] != "1" && positional[1] != "2") return Usage("VERSION is 1 or 2");
    o.Version = positional[1] == "1" ? 1 : 2;
  }
  // Zero or one argument gets here; with one, only OutDir has been set.
  if (positional.size() != 2) return Usage("OUT_DIR and VERSION are required");
  if (auto s = et::MakeSampleGame(o); !s) {
    std::fprintf(stderr, "make-sample-game: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
