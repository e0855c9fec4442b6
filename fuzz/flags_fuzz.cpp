// Command lines: the bytes split at NUL into arguments, parsed by a flag set of every kind in
// the style the first byte chooses. A parse that succeeds leaves every value in its range.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  if (size == 0) return 0;
  const bool longStyle = data[0] & 1;
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }

  std::ostringstream out;
  FlagSet flags = longStyle ? FlagSet("fuzz", FlagSet::Style::Long) : FlagSet("fuzz", out);
  std::string dir, feed;
  bool repair = false;
  int64_t workers = 0;
  double scale = 0;
  std::vector<std::string> args2;
  std::string checked;
  flags.String(&dir, "dir", "", "`folder`");
  flags.String(&feed, "feed", "https://example/patch", "`url`");
  flags.Bool(&repair, "repair", false, "repair");
  flags.Int(&workers, "workers", 8, 1, 64, "`number`");
  flags.Float(&scale, "scale", 1, "`MB`");
  flags.Strings(&args2, "arg", "`text`");
  flags.Func("cacert", "`file`", [&](std::string_view v) -> Status {
    if (v.empty()) return Fail(Error::New("empty"));
    checked = v;
    return {};
  });
  if (flags.Parse(args) && (workers < 1 || workers > 64)) std::abort();
  if (!longStyle) flags.PrintUsage();
  (void)flags.FlagLines();
  return 0;
}
