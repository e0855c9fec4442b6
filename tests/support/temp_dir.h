// A fresh folder under the system's temporary folder for one test, removed with everything in
// it (permissions restored first, so a test may leave a read-only folder behind).
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace et {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "embertide-test") {
    // A new name, made only by this call: create_directory tells an existing folder apart.
    std::random_device rd;
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto dir = base / (std::string(prefix) + "-" + std::to_string(rd() % 1000000000));
      if (std::filesystem::create_directory(dir, ec)) path_ = dir.generic_string();
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` inside the folder.
  std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace et
