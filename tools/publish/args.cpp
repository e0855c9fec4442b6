/*
 * Sorts a command line into flag values, positional arguments and a help mark, guided by a table
 * of FlagSpec. ParseArgs stops at the first mistake; Get and All then look up what it stored, and
 * FlagUsage prints the same table as help.
 */
#include "args.h"

#include <algorithm>

#include <fmt/format.h>

namespace et {

std::string ParsedArgs::Get(const std::string& name, std::string fallback) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> ParsedArgs::All(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

Result<ParsedArgs> ParseArgs(std::span<const std::string> args, std::span<const FlagSpec> specs) {
  ParsedArgs out;
  bool flags = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and stays positional, as does everything after "--".
    if (!flags || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      flags = false;
      continue;
    }
    std::string body = a.substr(a.rfind("--", 0) == 0 ? 2 : 1);
    std::string name = body, value;
    bool inlineValue = false;
    // Splits at the first '=' only, so "--set=a=b" gives the name "set" and the value "a=b".
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      inlineValue = true;
    }
    auto def = std::find_if(specs.begin(), specs.end(), [&](const FlagSpec& s) { return s.name == name; });
    if (def == specs.end()) {
      // Reached only when the table has no flag of that name, so a command may define its own.
      if (name == "h" || name == "help") {
        out.help = true;
        continue;
      }
      return Fail(Errorf("unknown flag {}", a));
    }
    if (def->value.empty()) {
      if (inlineValue) return Fail(Errorf("--{} takes no value", name));
      value = "true";
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) return Fail(Errorf("--{} needs a value", name));
      // Takes the next argument whatever it looks like, even one with leading dashes.
      value = args[++i];
    }
    auto& slot = out.values[name];
    if (!slot.empty() && !def->repeats) return Fail(Errorf("--{} given twice", name));
    slot.push_back(std::move(value));
  }
  return out;
}

std::string FlagUsage(std::span<const FlagSpec> specs) {
  std::string out;
  for (const FlagSpec& s : specs) {
    std::string head = "--" + s.name + (s.value.empty() ? "" : " " + s.value);
    out += fmt::format("  {:<28} {}\n", head, s.usage);
  }
  return out;
}

}  // namespace et
