// The hand-over's wire form, the same on every system.
#include "base/encoding/json.h"
#include "host/single_instance.h"

namespace et::host {

std::string SingleInstance::Encode(const SecondLaunch& launch) {
  json::Value::Array args;
  for (const std::string& a : launch.Args) args.emplace_back(a);
  // Args {"-a"} and WorkingDir "/tmp" give {"args":["-a"],"cwd":"/tmp"}; Decode binds the same two
  // keys, so change them together.
  return json::WriteCompact(json::Value::Object{{"args", std::move(args)}, {"cwd", launch.WorkingDir}});
}

bool SingleInstance::Decode(std::string_view text, SecondLaunch* out) {
  auto doc = json::Document::Parse(text);
  if (!doc) return false;
  // Filled locally first, so a failed read leaves *out untouched.
  SecondLaunch launch;
  json::ObjectReader reader;
  reader.Bind("args", &launch.Args).Bind("cwd", &launch.WorkingDir);
  // The reader gets the root only once it is known to be an object.
  if (!doc->root().is_object() || !reader.Read(doc->root())) return false;
  *out = std::move(launch);
  return true;
}

}  // namespace et::host
