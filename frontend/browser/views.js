"use strict";
// Views as the launcher's controller sends them: the one it starts with, and one for each state
// the browser tests show.

const NOTES = [
  "Version 1.2.0",
  "New",
  "- Night fishing on the eastern reefs.",
  "- Ember lanterns light the harbour paths.",
  "Changes",
  "- Boats turn faster in calm water.",
  "Fixes",
  "- The tide clock no longer stops after a reconnect.",
  "Thanks to everyone who reported issues on the test server.",
  "\u2500\u2500\u2500\u2500\u2500\u2500",
  "Version 1.1.1 (hotfix)",
  "Fixes",
  "- Chests opened during a storm keep their contents.",
].join("\n");

const base = {
  phase: "connecting",
  message: "Connecting to the update server\u2026",
  speed: 0,
  installed: "",
  available: "",
  channel: "live",
  notes: "",
  notesFor: "",
  server: "unknown",
  players: 0,
  launcher: "0.3.3",
  canPlay: false,
};

const connecting = base;
const updating = {
  ...base,
  phase: "updating",
  message: "Downloading update\u2026",
  progress: { stage: "download", done: 48_200_000, total: 131_900_000 },
  speed: 9_600_000,
  installed: "1.1.1",
  available: "1.2.0",
  notes: NOTES,
  notesFor: "1.2.0",
  server: "online",
  players: 128,
};
const ready = {
  ...updating,
  phase: "ready",
  message: "Ready to play",
  progress: undefined,
  speed: 0,
  installed: "1.2.0",
  canPlay: true,
};
const error = { ...ready, phase: "error", message: "Cannot reach the update server. Click Retry." };
const errorWithPlay = error;
const errorWithRetry = { ...error, canPlay: false, server: "offline", installed: "" };

module.exports = { base, connecting, updating, ready, error, errorWithPlay, errorWithRetry, NOTES };
