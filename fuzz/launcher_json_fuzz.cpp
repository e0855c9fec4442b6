// "launcher.json", read from the launcher's data folder at every start. Written to a file and
// read the way the launcher reads it; nothing it holds may stop the configuration.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/config.h"

namespace {

const std::string& DataDir() {
  // In memory where the system offers it: a file rewritten for every input would otherwise
  // wait on a busy disk.
  static const std::string dir = [] {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/embertide-fuzz-XXXXXX" : "/tmp/embertide-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

void RemoveDataDir() {
  unlink((DataDir() + "/launcher.json").c_str());
  rmdir(DataDir().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)DataDir();  // made before the removal is registered, so it is destroyed after it runs
  std::atexit(RemoveDataDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = DataDir() + "/launcher.json";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::ostringstream err;
  et::Config c = et::loadConfig({}, err, et::ConfigPlaces{DataDir(), std::nullopt});
  if (c.Base != DataDir() || c.NoSelfUpdate) std::abort();
  return 0;
}
