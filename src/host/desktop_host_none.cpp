// A desktop host for a build without a window toolkit: Run fails, everything else does nothing.
#include "host/desktop_host.h"

namespace et::host {
namespace {

class NoWindowHost : public Host {
 public:
  Status Run(Settings) override { return Fail(Error::New("pas de fenêtre dans cette version du lanceur")); }
  void Emit(std::string_view, std::vector<std::string>) override {}
  void Minimise() override {}
  void Unminimise() override {}
  void Show() override {}
  void Quit() override {}
  void ReleaseSingleInstance() override {}
};

}  // namespace

std::unique_ptr<Host> NewDesktopHost() { return std::make_unique<NoWindowHost>(); }

}  // namespace et::host
