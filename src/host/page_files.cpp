/*
 * Builds the page's file list from the embedded table, once the start page is known to be there.
 */
#include "host/page_files.h"

#include "host/embedded_files.h"

namespace et {
extern const std::span<const EmbeddedFile> kPageFiles;
}

namespace et::host {

Result<std::vector<PageFile>> EmbeddedPage() {
  if (!FindEmbedded(kPageFiles, "index.html")) {
    return Fail(Error::New("page du lanceur absente : frontend/dist/index.html n'a pas été intégré"));
  }
  std::vector<PageFile> page;
  // Path and Content are views, so no file bytes are copied.
  for (const EmbeddedFile& f : kPageFiles) page.push_back(PageFile{f.Path, f.Data});
  return page;
}

}  // namespace et::host
