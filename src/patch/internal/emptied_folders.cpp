#include "patch/internal/emptied_folders.h"

#include <ranges>

namespace et::patch {

void removeEmptiedFolders(const Folder& game, const std::set<std::string>& removed) {
  std::set<std::string> folders;
  for (const std::string& p : removed)
    for (size_t k = p.rfind('/'); k != std::string::npos && k > 0; k = p.rfind('/', k - 1)) folders.insert(p.substr(0, k));
  // In reverse order a folder comes before every folder that contains it.
  for (const std::string& f : folders | std::views::reverse) {
    auto t = game.Type(f);
    if (t && *t == EntryType::Folder) (void)game.Remove(f);  // fails, harmlessly, unless empty
  }
}

}  // namespace et::patch
