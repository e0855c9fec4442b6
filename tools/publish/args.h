// Command-line arguments of the publisher's commands: "--name value", "--name=value" (one or two
// leading dashes), flags that may repeat, switches without a value, and positional arguments
// anywhere ("--" ends the flags).
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace et {

struct FlagSpec {
  std::string name;
  std::string value;  // the value's name in the usage text; empty for a switch
  std::string usage;
  bool repeats = false;
};

struct ParsedArgs {
  std::map<std::string, std::vector<std::string>> values;  // switches hold "true"
  std::vector<std::string> positional;
  bool help = false;  // -h, -help or --help

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  // The last value of a flag, or `fallback`.
  std::string Get(const std::string& name, std::string fallback = "") const;
  std::vector<std::string> All(const std::string& name) const;
};

// Errors: an unknown flag, a flag without its value, a switch given a value, a flag that does
// not repeat given twice.
Result<ParsedArgs> ParseArgs(std::span<const std::string> args, std::span<const FlagSpec> specs);

// One line per flag: "  --name VALUE   usage".
std::string FlagUsage(std::span<const FlagSpec> specs);

}  // namespace et
