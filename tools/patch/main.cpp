// embertide-patch: the patch engine without a window, for game servers, test machines and
// scripts. Brings a game folder to the release a channel publishes.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/core/flags.h"
#include "base/files/paths.h"
#include "base/encoding/json.h"
#include "base/os/process.h"
#include "base/core/rate_limit.h"
#include "base/os/system.h"
#include "patch/updater.h"
#include "progress_line.h"
#include "settings/build_settings.h"

namespace et {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string Dir, Feed, Channel, Pub, Cacert;
  std::vector<std::string> Mirrors;
  int Workers = kDefaultWorkers;
  int64_t LimitRate = 0;
  bool Repair = false, Json = false;
};

// The report on one line, so scripts can read it line by line.
void PrintJson(const json::Value& v) { std::puts(json::WriteCompact(v).c_str()); }

int Fail(const Options& o, const Error& err) {
  // A full disk is the player's to fix: the same sentence as the launcher's.
  const std::string text = err.shortfall() ? NotEnoughSpaceSentence(*err.shortfall()) : err.message();
  if (o.Json) PrintJson(json::Value::Object{{"error", text}});
  std::fprintf(stderr, "embertide-patch: %s\n", text.c_str());
  return kExitFailure;
}

int Run(int argc, char** argv) {
  Options o;
  FlagSet flags("embertide-patch", std::cerr);
  flags.String(&o.Dir, "dir", "", "game `folder` to install or update (required)");
  flags.String(&o.Feed, "feed", build::kDefaultFeed, "update store `url` (https://, or http:// for a local store)");
  flags.Strings(&o.Mirrors, "mirror", "further store `url` serving the same objects (repeat for more); default none");
  flags.String(&o.Channel, "channel", build::kDefaultChannel, "release `channel`");
  flags.String(&o.Pub, "pub", "", "public key `file` (44 Base64 characters); default: the built-in key");
  flags.String(&o.Cacert, "cacert", "",
               "PEM `file` of CA certificates trusted besides the system's (a test or company CA)");
  flags.Bool(&o.Repair, "repair", false, "hash every file, even those whose record matches");
  flags.Int(&o.Workers, "workers", kDefaultWorkers, 1, kMaxWorkers, "`number` of parallel chunk downloads (default: 8, more for many small deltas)");
  flags.Func("limit-rate", "`rate` shared by all chunk downloads, bytes per second; k, M, G multiply by 1024 (800k, 5M); default: none",
             [&o](std::string_view v) -> Status {
               auto r = ParseRate(v);
               if (!r)
                 return et::Fail(Error::New(
                     "-limit-rate takes bytes per second: a whole number, with k, M or G after it or not (800k, 5M)"));
               o.LimitRate = *r;
               return {};
             });
  flags.Bool(&o.Json, "json", false, "print one JSON object with the result on standard output");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = flags.Parse(args); !s) return s.error().Is(ErrHelp) ? 0 : kExitUsage;
  if (o.Dir.empty() || !flags.Args().empty()) {
    std::cerr << "embertide-patch: --dir is required, no other arguments\n";
    flags.PrintUsage();
    return kExitUsage;
  }

  std::string keyText = build::kPublicKey;
  if (!o.Pub.empty()) {
    auto text = ReadFileText(o.Pub);
    if (!text) return Fail(o, text.error());
    keyText = *text;
  }
  auto key = ParsePublicKey(keyText);
  if (!key) return Fail(o, key.error());

  Context ctx = Context::Background();
  CancelOnInterrupt(ctx);

  ProgressLine line;
  Updater u;
  u.Feed = o.Feed;
  u.Mirrors = o.Mirrors;
  u.OnNotice = [&line](const std::string& text) { line.Note("embertide-patch: " + text); };
  u.Channel = o.Channel;
  u.Dir = o.Dir;
  u.PublicKey = *key;
  // 120 s bounds the channel and each chunk; the manifest, which may need longer on a slow
  // line, is bounded by the client's connection and stall time-outs instead.
  u.HTTP = std::make_shared<HttpClient>(HttpClient::Options{
      .Timeout = std::chrono::seconds(120), .MinSpeed = HttpClient::MinSpeedUnder(o.LimitRate), .CaFile = o.Cacert});
  // Left to the engine unless given: it widens the pool for a list of small deltas.
  u.Workers = flags.IsSet("workers") ? o.Workers : 0;
  u.DownloadLimit = o.LimitRate;
  u.OnProgress = [&line](const Progress& p) {
    line.Stage(std::string(StageName(p.Stage)), p.Total);
    line.Update(p.Done);
  };
  // Shown once the progress line is done with standard error.
  std::vector<std::string> notes;
  u.OnLog = [&notes](const std::string& note) { notes.push_back(note); };

  auto [channel, err] = u.FetchChannel(ctx);
  if (err) return Fail(o, err);
  bool upToDate = !o.Repair && u.UpToDate(channel);
  Report report;
  if (!upToDate) {
    auto [rep, uerr] = u.Update(ctx, channel, o.Repair);
    line.Finish();
    for (const std::string& note : notes) std::fprintf(stderr, "%s\n", note.c_str());
    if (uerr) return Fail(o, uerr);
    report = rep;
  }
  if (o.Json) {
    json::Value::Object out{{"version", channel.Version},
                            {"upToDate", upToDate},
                            {"changed", int64_t{report.Changed}},
                            {"removed", int64_t{report.Removed}},
                            {"downloaded", report.Downloaded},
                            {"reused", report.Reused},
                            {"deltas", int64_t{report.Deltas}},
                            {"deltaBytes", report.DeltaBytes}};
    PrintJson(out);
  }
  std::fprintf(stderr, "%s %s: %d changed, %d removed, %lld bytes downloaded, %lld bytes reused\n",
               channel.Version.c_str(), upToDate ? "up to date" : "installed", report.Changed, report.Removed,
               static_cast<long long>(report.Downloaded), static_cast<long long>(report.Reused));
  return 0;
}

}  // namespace
}  // namespace et

int main(int argc, char** argv) {
  et::LimitAllocatorArenas();
  return et::Run(argc, argv);
}
