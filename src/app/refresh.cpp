// The refresh cycle: channel, launcher self-update, up-to-date test, update or repair, and the
// player's sentence for what went wrong.
#include <cmath>

#include "app/app.h"

namespace et {

// The order decides: a cancelled refresh and the specific errors are tested before the general
// kinds, so an error that fits several cases gets the first sentence that matches.
std::string playerMessage(const Error& err) {
  if (err.code() == ErrorKind::Cancelled) return "Update cancelled.";
  if (Is(err, ErrBadSignature)) return "The update server sent an invalid signature: update refused.";
  if (Is(err, ErrRollback)) return "The update server sent an older version: update refused.";
  if (Is(err, ErrFilesInUse)) return "Close the game, then click Retry.";
  if (const SpaceShortfall* s = err.shortfall()) return NotEnoughSpaceSentence(*s);
  switch (err.code()) {
    case ErrorKind::Network:
    case ErrorKind::HttpStatus: return "Cannot reach the update server. Click Retry.";
    default: return "Update failed. Click Retry (details in launcher.log).";
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Whole seconds, a half second rounding up.
  int64_t s = (d.count() + 500'000'000) / 1'000'000'000;
  // A negative duration shows as "0s".
  if (s < 0) s = 0;
  // For example 3725.5 s rounds to 3726, which gives 1, 2 and 6: "1h2m6s". 59.5 s becomes "1m0s".
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

void App::Retry() {
  tasks_.start([this] { refresh(false); });
}

// Skips the up-to-date test, so the installed files go through Update even when the version
// already matches.
void App::Repair() {
  tasks_.start([this] { refresh(true); });
}

void App::refresh(bool repair) {
  Context run = lifetime_;  // replaced by the refresh's own context below
  {
    MutexLock lock(mu_);
    // Tested and set under one lock, so two requests cannot both pass. This return comes before
    // Ending exists, so a dropped request does not clear the running refresh's flag.
    if (busy_) return;
    run = lifetime_.Child();
    busy_ = true;
    currentRefresh_ = run;
  }
  // However the refresh ends: its context is cancelled and the next one may start.
  struct Ending {
    et::App& App;
    Context& Run;
    // Runs on every return below. Cancelling runs callbacks, so it comes before mu_ is taken.
    ~Ending() {
      Run.Cancel();
      MutexLock lock(App.mu_);
      App.busy_ = false;
    }
  } ending{*this, run};

  set([](et::View& v) {
    v.Phase = kPhaseConnecting;
    v.Message = "Connecting to the update server…";
    v.Progress.reset();
    v.CanPlay = false;
  });

  auto [channel, err] = updater_.FetchChannel(run);
  if (err) {
    log_.Print(fmt::format("canal : {}", err));
    // Without a channel, a game that is already installed can still be played.
    bool installed = updater_.Installed().second;
    set([&](et::View& v) {
      v.Phase = kPhaseError;
      v.Message = playerMessage(err);
      v.CanPlay = installed;
    });
    return;
  }

  {
    MutexLock lock(mu_);
    account_ = channel.AccountURL;
  }
  // Started after account_ is stored, so the check reads the address just received.
  tasks_.start([this] { checkServer(); });
  set([&](et::View& v) {
    v.Available = channel.Version;
    v.Notes = channel.Notes;
    v.NotesFor = channel.Version;
  });

  if (channel.HasLauncher && !cfg_.NoSelfUpdate && program_.Version != "dev") {
    auto [restarted, serr] = selfUpdate(run, channel.Launcher);
    // A failure up to and including the swap is only logged, and the game refresh goes on with the
    // running launcher.
    if (serr) log_.Print(fmt::format("mise à jour du lanceur : {}", serr));
    if (restarted) {
      if (auto* hc = hostContext()) host::Quit(*hc);
      return;
    }
  }

  if (!repair && updater_.UpToDate(channel)) {
    set([&](et::View& v) {
      v.Phase = kPhaseReady;
      v.Message = "Ready to play";
      v.Installed = channel.Version;
      v.CanPlay = true;
    });
    return;
  }

  {
    // Nothing from an earlier update may carry over into this one's progress, so this comes before
    // OnProgress is set.
    MutexLock lock(mu_);
    lastDone_ = 0;
    lastTime_.reset();
  }
  // Replacing the callback relies on busy_: no other refresh can be inside Update now.
  updater_.OnProgress = [this](const Progress& p) { onProgress(p); };
  set([](et::View& v) {
    v.Phase = kPhaseUpdating;
    v.Message = "Checking game files…";
  });
  const auto start = Clock::now();
  auto [report, uerr] = updater_.Update(run, channel, repair);

  if (uerr) {
    log_.Print(fmt::format("mise à jour vers {} : {}", channel.Version, uerr));
    bool installed = updater_.Installed().second;
    set([&](et::View& v) {
      v.Phase = kPhaseError;
      v.Message = playerMessage(uerr);
      v.Progress.reset();
      // With files in use the player is told to close the game, so Play stays off even though a
      // version is installed.
      v.CanPlay = installed && !Is(uerr, ErrFilesInUse);
    });
    return;
  }

  log_.Print(fmt::format("version {} installée en {} : {} fichiers écrits, {} supprimés, {} octets téléchargés, {} repris",
                        channel.Version, FormatDuration(Clock::now() - start), report.Changed, report.Removed,
                        report.Downloaded, report.Reused));
  // A repair that rewrote 3 files says "Repair complete: 3 file(s) fixed".
  std::string message =
      repair ? fmt::format("Repair complete: {} file(s) fixed", report.Changed) : std::string("Ready to play");
  set([&](et::View& v) {
    v.Phase = kPhaseReady;
    v.Message = message;
    v.Progress.reset();
    v.Installed = channel.Version;
    v.CanPlay = true;
  });
}

}  // namespace et
