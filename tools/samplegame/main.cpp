// make-sample-game OUT_DIR VERSION [--scale MB] [--notes FILE]: writes the sample game (version
// 1 or 2) into an empty or missing folder, and optionally that version's patch notes.
#include <cstdio>
#include <string>
#include <string_view>

#include "sample_game.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "make-sample-game: %s\n"
               "usage: make-sample-game OUT_DIR VERSION(1|2) [--scale MB] [--notes FILE]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  et::SampleGameOptions o;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--scale" || a == "--notes") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--notes") {
        o.notes_file = v;
        continue;
      }
      try {
        size_t used = 0;
        o.scale_mb = std::stod(v, &used);
        if (used != v.size()) return Usage("--scale takes a number of megabytes");
      } catch (...) {
        return Usage("--scale takes a number of megabytes");
      }
    } else if (a.starts_with("-")) {
      return Usage("unknown flag or missing value");
    } else if (positional == 0) {
      o.out_dir = argv[i];
      ++positional;
    } else if (positional == 1) {
      if (a != "1" && a != "2") return Usage("VERSION is 1 or 2");
      o.version = a == "1" ? 1 : 2;
      ++positional;
    } else {
      return Usage("too many arguments");
    }
  }
  if (positional != 2) return Usage("OUT_DIR and VERSION are required");
  if (auto s = et::MakeSampleGame(o); !s) {
    std::fprintf(stderr, "make-sample-game: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
