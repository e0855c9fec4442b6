// The command lines of the commands that run a store over time: "list", "promote", "rollback"
// and "prune". Called from RunPublish on its thread.
#pragma once

#include <string>

#include "base/core/context.h"
#include "base/core/flags.h"
#include "cli_io.h"

namespace et {

// Their usage lines, for the tool's usage text.
std::string LifecycleUsage();

// Adds the four commands to `commands`; `io` and `ctx` must outlive it.
void AddLifecycleCommands(CommandSet& commands, const Context& ctx, Io& io);

}  // namespace et
