// The desktop host on Windows: a Win32 window holding the web view.
#include <memory>

#include "host/desktop_host.h"

namespace et::host {
namespace {

// Placeholder until the window lands: links the launcher, and says plainly that it cannot show.
class UnavailableHost final : public Host {
 public:
  Status Run(Settings) override {
    return Fail(Error::New("the window host is not available in this build yet"));
  }
  void Emit(std::string_view, std::vector<std::string>) override {}
  void Minimise() override {}
  void Unminimise() override {}
  void Show() override {}
  void Quit() override {}
  void ReleaseSingleInstance() override {}
};

}  // namespace

std::unique_ptr<Host> NewDesktopHost() { return std::make_unique<UnavailableHost>(); }

}  // namespace et::host
