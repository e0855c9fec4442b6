#include "base/os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace et {
namespace {

// Spawn attributes that give the child default signal handling: an empty mask (a launcher that
// waits for SIGINT in a thread blocks it everywhere else) and every disposition back to default
// (SIGPIPE is ignored in this process).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    inited_ = ::posix_spawnattr_init(&a_) == 0;
    if (!inited_) return;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok_ = ::posix_spawnattr_setsigmask(&a_, &none) == 0 && ::posix_spawnattr_setsigdefault(&a_, &all) == 0 &&
          ::posix_spawnattr_setflags(&a_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() {
    if (inited_) ::posix_spawnattr_destroy(&a_);
  }
  posix_spawnattr_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t a_;
  bool inited_ = false;
  bool ok_ = false;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&a_);
  }
  posix_spawn_file_actions_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

}  // namespace

Status Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
  SpawnActions actions;
  SpawnAttributes attrs;
  if (!actions.ok() || !attrs.ok()) return Fail(Errorf("fork/exec {}: {}", program, std::strerror(ENOMEM)));
  int rc = 0;
  if (options.NullStreams) {
    for (int fd : {0, 1, 2})
      if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The child gets its standard streams and nothing else of ours: not the web engine's sockets,
  // the store's connections or any file a library left open without close-on-exec.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc == 0 && !options.Dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.Dir.c_str());
  if (rc != 0) return Fail(Errorf("fork/exec {}: {}", program, std::strerror(rc)));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = options.FindInPath ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attrs.get(), argv.data(), environ)
                           : ::posix_spawn(&pid, program.c_str(), actions.get(), attrs.get(), argv.data(), environ);
  if (rc != 0) return Fail(Errorf("fork/exec {}: {}", program, std::strerror(rc)));
  // Nobody waits for the program; reaping it keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status OpenInFileManager(const std::string& folder) {
  SpawnOptions opener;
  opener.FindInPath = true;
  return Spawn("xdg-open", {folder}, opener);
}

}  // namespace et
