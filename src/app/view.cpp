/*
 * Turns the view record into one compact JSON object, appending the fields in a fixed order.
 */
#include "app/view.h"

#include "base/encoding/json.h"

namespace et {

std::string ViewJSON(const View& v) {
  json::Value::Object o;
  // Must stay the first key: the headless host compares the start of the line with the ready and
  // error phases to learn that a refresh has ended.
  o.emplace_back("phase", v.Phase);
  o.emplace_back("message", v.Message);
  if (v.Progress)
    o.emplace_back("progress", json::Value::Object{{"stage", std::string(StageName(v.Progress->Stage))},
                                                   {"done", v.Progress->Done},
                                                   {"total", v.Progress->Total}});
  o.emplace_back("speed", v.Speed);
  o.emplace_back("installed", v.Installed);
  o.emplace_back("available", v.Available);
  o.emplace_back("channel", v.Channel);
  o.emplace_back("notes", v.Notes);
  o.emplace_back("notesFor", v.NotesFor);
  o.emplace_back("server", v.Server);
  o.emplace_back("players", v.Players);
  o.emplace_back("launcher", v.Launcher);
  o.emplace_back("canPlay", v.CanPlay);
  return json::WriteCompact(o);
}

}  // namespace et
