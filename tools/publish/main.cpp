// embertide-publish: the publisher's side of the update store. Creates key pairs, turns a game
// folder into a signed release on a store folder, and checks a store as a client would.
#include <iostream>
#include <string>
#include <vector>

#include "base/os/process.h"
#include "cli.h"

int main(int argc, char** argv) {
  et::Context ctx = et::Context::Background();
  // Interrupted, the release stops before its descriptor: the store keeps serving the old one.
  et::CancelOnInterrupt(ctx);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = et::RunPublish(args, ctx, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
