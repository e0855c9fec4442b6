// A small file system of its own for a test, so that running out of room is real: a tmpfs of a
// given size mounted on a fresh folder, unmounted when the object goes. Mounting needs root (or
// the capability); where it is refused, usable() is false and why() says so, for the skip.
#pragma once

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace et {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    std::string cmd = "mount -t tmpfs -o size=" + size + ",mode=0755 embertide-test " + dir_.path() + " 2>/dev/null";
    mounted_ = !dir_.path().empty() && std::system(cmd.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)std::system(("umount " + dir_.path()).c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool usable() const { return mounted_; }
  static std::string why() { return "mounting a small tmpfs is not permitted here (needs root): test skipped"; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_{"embertide-small-disk"};
  bool mounted_ = false;
};

}  // namespace et
