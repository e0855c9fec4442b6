// A small command-line flag parser: a named set of text and boolean flags bound to variables.
//
// Syntax: "-name" or "--name"; a text flag takes "-name=value" or "-name value" (the next
// argument, whatever it looks like); a boolean flag alone means true and also accepts
// "-name=<bool>" with 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False. Parsing stops
// before the first argument that is not a flag (a lone "-" is not one) and after "--".
//
// Errors never end the process: the error line and the usage summary go to the output stream,
// parsing stops, and every value set before the bad argument stays set.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace et {

// Returned by FlagSet::Parse when -h, -help or --help asked for the usage summary (and no flag of
// that name exists).
extern const Error ErrHelp;

// Not safe for concurrent use; define the flags, then Parse once.
class FlagSet {
 public:
  // `name` heads the usage summary ("Usage of <name>:"); errors and usage go to `out`.
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

  // Binds a flag to `*target` and stores `default_value` there now. Each name is defined once.
  // A back-quoted word in `usage` names the value in the summary ("`folder`").
  void String(std::string* target, std::string name, std::string default_value, std::string usage);
  void Bool(bool* target, std::string name, bool default_value, std::string usage);

  // Parses `args` (the program name excluded). Returns ErrHelp after a help request, or the
  // error whose text was written to the output stream; values set before it are kept.
  Status Parse(std::span<const std::string> args);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // Writes "Usage of <name>:" and every flag in name order with its usage text and default
  // (omitted when it is the empty text or false).
  void PrintUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    bool is_bool = false;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };

  const Flag* Find(std::string_view name) const;
  void Define(Flag flag);
  Error Failf(std::string message);

  std::string name_;
  std::ostream* out_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses the boolean spellings listed above.
bool ParseBoolText(std::string_view text, bool* out);

}  // namespace et
