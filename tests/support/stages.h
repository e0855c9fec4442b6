// The stage a name stands for in the tests' tables: "check", "download" or "install"; any other
// name gives a stage the engine never reports.
#pragma once

#include <string_view>

#include "patch/updater.h"

namespace et {

inline Stage StageNamed(std::string_view name) {
  for (Stage s : {Stage::Check, Stage::Download, Stage::Install})
    if (StageName(s) == name) return s;
  return static_cast<Stage>(-1);
}

}  // namespace et
