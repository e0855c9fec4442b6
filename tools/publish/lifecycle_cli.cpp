/*
 * Turns the arguments of list, promote, rollback and prune into options, runs the command and
 * prints what came of it. The flags of each command are declared once, in its Define overload,
 * which serves both Parse for reading arguments and Lines for the help text. Each handler parses,
 * runs, reports a failure or prints the notes, and then gives its summary. Notes go to the error
 * stream, and so does prune's summary, which leaves standard output to the results a script may
 * read.
 */
#include "lifecycle_cli.h"

#include <fmt/format.h>

#include "list_command.h"
#include "progress_line.h"
#include "promote_command.h"
#include "prune_command.h"
#include "release_command.h"
#include "rollback_command.h"

namespace et {
namespace {

// Json concerns printing alone, so it sits beside the ListOptions and is not passed to ListStore.
struct ListFlags {
  ListOptions O;
  bool Json = false;
};

// The flag set holds pointers into the options, which must outlive the parsing. "(required)" in
// these texts is only help: the list that each handler gives to Parse enforces it, so the two have
// to be changed together.
void Define(FlagSet& f, ListFlags& l) {
  f.String(&l.O.Store, "store", "", "`DIR` store folder (required)");
  f.String(&l.O.PubFile, "pub", "", "`FILE` public key file (required)");
  f.Bool(&l.Json, "json", false, "print one JSON object");
}

void Define(FlagSet& f, PromoteOptions& o) {
  f.String(&o.Store, "store", "", "`DIR` store folder (required)");
  f.String(&o.KeyFile, "key", "", "`FILE` private key file (required)");
  f.String(&o.From, "from", "", "`CHANNEL` whose current release is promoted (required)");
  f.String(&o.To, "to", "", "`CHANNEL` that gets it (required)");
  f.Bool(&o.Force, "force", false, "promote even when the target published later (with a new instant)");
}

void Define(FlagSet& f, RollbackOptions& o) {
  f.String(&o.Store, "store", "", "`DIR` store folder (required)");
  f.String(&o.KeyFile, "key", "", "`FILE` private key file (required)");
  f.String(&o.Channel, "channel", "", "`NAME` the channel to roll back (required)");
  f.String(&o.Version, "to", "", "`VERSION` an earlier release of that channel still in the store (required)");
}

void Define(FlagSet& f, PruneOptions& o) {
  f.String(&o.Store, "store", "", "`DIR` store folder (required)");
  f.String(&o.PubFile, "pub", "", "`FILE` public key file (required)");
  // The 0 does not reach Prune: PruneCmd lists "keep" as required, so a run without the flag ends
  // in a usage error.
  f.Int(&o.Keep, "keep", 0, 1, 1 << 20, "`N` releases kept on each channel, the current one included (required)");
  // GraceNs is assigned only when the flag is given and parses. Otherwise the value set in
  // PruneOptions stands, and the "default 2d" in this text has to be kept equal to it by hand.
  f.Func("grace", "`DURATION` also keep what was current this recently: 0s, 90m, 36h, 7d (default 2d)",
         [&o](std::string_view v) -> Status {
           auto d = ParseDuration(v);
           if (!d) return Fail(Error::New("--grace takes a count and a unit s, m, h or d (36h, 7d)"));
           o.GraceNs = *d;
           return {};
         });
  f.Bool(&o.DryRun, "dry-run", false, "print what would be removed; change nothing");
}

// Declares the flags on throwaway options just to get their help lines; nothing is parsed. The
// default argument lets a caller name only the type, as in Lines<ListFlags>("list").
template <class Options>
std::string Lines(const char* name, Options o = {}) {
  FlagSet f(name, FlagSet::Style::Long);
  Define(f, o);
  return f.FlagLines();
}

// Parses `args` into `o`; nullopt to go on, or the exit status to return.
template <class Options>
std::optional<int> Parse(const char* name, std::span<const std::string> args, Options& o,
                         std::initializer_list<std::string_view> required, Io& io) {
  // The flag set is local, so the values leave only through `o`. Bad syntax is reported before a
  // missing flag, and a missing flag before a stray argument; one run names one of them.
  FlagSet f(name, FlagSet::Style::Long);
  Define(f, o);
  if (auto s = f.Parse(args); !s) return io.parseFailure(s.error());
  if (auto missing = f.Missing(required)) return io.usage(fmt::format("{} needs --{}", name, *missing));
  if (!f.Args().empty()) return io.usage(fmt::format("{} takes no positional argument", name));
  return std::nullopt;
}

void PrintNotes(const std::vector<std::string>& notes, Io& io) {
  for (const std::string& n : notes) io.Err << n << "\n";
}

int List(std::span<const std::string> args, Io& io) {
  ListFlags l;
  // Tests whether there is a status, not whether it is nonzero: a status of 0 from Parse ends the
  // command as well.
  if (auto code = Parse("list", args, l, {"store", "pub"}, io)) return *code;
  auto r = ListStore(l.O);
  if (!r) return io.failure(r.error());
  PrintNotes(r->Notes, io);
  io.Out << (l.Json ? ListingJson(*r) : FormatListing(*r));
  return kExitOk;
}

int PromoteCmd(std::span<const std::string> args, Io& io) {
  PromoteOptions o;
  if (auto code = Parse("promote", args, o, {"store", "key", "from", "to"}, io)) return *code;
  auto r = Promote(o);
  if (!r) return io.failure(r.error());
  PrintNotes(r->Notes, io);
  // Having nothing to change counts as success and exits with kExitOk, so a script can repeat the
  // same promotion.
  if (r->AlreadyCurrent)
    io.Out << fmt::format("channel {} already serves version {}: nothing changed\n", Quote(o.To),
                          Quote(r->Channel.Version));
  else
    io.Out << fmt::format("promoted version {} from channel {} to {}, published {}\n", Quote(r->Channel.Version),
                          Quote(o.From), Quote(o.To), r->Channel.Published.Format());
  return kExitOk;
}

int RollbackCmd(std::span<const std::string> args, Io& io) {
  RollbackOptions o;
  if (auto code = Parse("rollback", args, o, {"store", "key", "channel", "to"}, io)) return *code;
  auto r = Rollback(o);
  if (!r) return io.failure(r.error());
  PrintNotes(r->Notes, io);
  // Replaced is the descriptor that the channel served until now, Channel the one it serves from
  // here on.
  io.Out << fmt::format("channel {} rolled back from version {} to {}, published {}\n", Quote(o.Channel),
                        Quote(r->Replaced.Version), Quote(r->Channel.Version), r->Channel.Published.Format());
  return kExitOk;
}

// Quoting aside, beta with 1.2 and 1.1 and main with 1.0 give "beta 1.2, 1.1; main 1.0". Only an
// empty result becomes "none"; a channel with no versions still shows its name.
std::string Versions(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out;
  for (const auto& [name, versions] : m) {
    std::string list;
    for (const std::string& v : versions) list += (list.empty() ? "" : ", ") + Quote(v);
    out += fmt::format("{}{} {}", out.empty() ? "" : "; ", Quote(name), list);
  }
  return out.empty() ? "none" : out;
}

int PruneCmd(std::span<const std::string> args, const Context& ctx, Io& io) {
  PruneOptions o;
  if (auto code = Parse("prune", args, o, {"store", "pub", "keep"}, io)) return *code;
  // The keys alone on standard output, one a line, for a script that deletes them remotely.
  auto r = Prune(o, ctx, [&](const StoreObject& obj) { io.Out << obj.Key << "\n"; });
  // Comes before the tests of `r`, so the keys already printed are out ahead of any message, also
  // when the run failed or was interrupted.
  io.Out.flush();
  // Has to precede the general failure below, which would print the bare cancellation error
  // instead of telling the user what state the store is in.
  if (!r && IsCancellation(r.error()))
    return io.failure(Error::New("interrupted: every object still named by a kept release is in place"));
  if (!r) return io.failure(r.error());
  PrintNotes(r->Notes, io);
  io.Err << fmt::format("kept: {}\n", Versions(r->Kept));
  io.Err << fmt::format("{}: {}\n", o.DryRun ? "would drop" : "dropped", Versions(r->Dropped));
  // The same counters serve a dry run and a real one; DryRun changes only the wording around them.
  io.Err << fmt::format("{} {} of {} objects, {} of {}{}\n", o.DryRun ? "would remove" : "removed", r->Removed,
                        r->Objects, Megabytes(r->Freed), Megabytes(r->Bytes), o.DryRun ? " (dry run: nothing changed)" : "");
  return kExitOk;
}

}  // namespace

// {0} is kTool, repeated in each block; {1} to {4} are the flag lines in the order list, promote,
// rollback, prune. A new command needs its block and its Lines argument at matching positions, or
// the flags appear under the wrong command.
std::string LifecycleUsage() {
  return fmt::format(
      "  {0} list --store DIR --pub FILE [--json]\n"
      "      channels, releases kept, store size and what each update costs the players\n"
      "{1}"
      "  {0} promote --store DIR --key FILE --from CHANNEL --to CHANNEL [--force]\n"
      "      makes the current release of one channel current on another; nothing is uploaded again\n"
      "{2}"
      "  {0} rollback --store DIR --key FILE --channel NAME --to VERSION\n"
      "      makes an earlier kept release current again, with a new publication instant\n"
      "{3}"
      "  {0} prune --store DIR --pub FILE --keep N [--grace DURATION] [--dry-run]\n"
      "      removes what no kept release needs; prints each removed key on standard output\n"
      "{4}",
      kTool, Lines<ListFlags>("list"), Lines<PromoteOptions>("promote"), Lines<RollbackOptions>("rollback"),
      Lines<PruneOptions>("prune"));
}

// The handlers keep references to `io` and `ctx`, so both must outlive `commands`. Only prune
// receives the context; the other three run without a way to be cancelled through it.
void AddLifecycleCommands(CommandSet& commands, const Context& ctx, Io& io) {
  commands.Add("list", [&io](std::span<const std::string> rest) { return List(rest, io); });
  commands.Add("promote", [&io](std::span<const std::string> rest) { return PromoteCmd(rest, io); });
  commands.Add("rollback", [&io](std::span<const std::string> rest) { return RollbackCmd(rest, io); });
  commands.Add("prune", [&ctx, &io](std::span<const std::string> rest) { return PruneCmd(rest, ctx, io); });
}

}  // namespace et
