"use strict";
// The page script's figures, the detail line, the bar, the buttons, the version line and the
// server pill, as the player reads them.

const test = require("node:test");
const assert = require("node:assert/strict");
const { megabytes, remaining } = require("../dist/app.js");
const { openScreen, view } = require("./screen.js");

test("megabytes: one decimal below 100 MB of bytes, none from there on", () => {
  const cases = [
    [0, "0.0"],
    [12_300_000, "12.3"],
    [99_950_000, "100.0"], // the threshold applies to the bytes, not to the rounded figure
    [99_999_999, "100.0"],
    [100_000_000, "100"],
    [120_400_000, "120"],
    [340_200_000, "340"],
    [1_500_000_000, "1500"],
  ];
  for (const [bytes, want] of cases) assert.equal(megabytes(bytes), want, `${bytes} bytes`);
});

test("remaining: seconds, then minutes and two-digit seconds, rounded up", () => {
  const download = (seconds, speed = 1_000_000) => ({
    progress: { stage: "download", done: 1_000_000, total: 1_000_000 + seconds * speed },
    speed,
  });
  const cases = [
    ["17.87 s", download(17.87), "18 s left"],
    ["nothing left", download(0), "0 s left"],
    ["just under a minute", download(59.5), "60 s left"],
    ["90.2 s", download(90.2), "1 min 31 left"],
    ["125 s", download(125), "2 min 05 left"],
    ["an hour", download(3600), "60 min 00 left"],
    ["seconds that round up to a whole minute", download(119.5), "2 min 00 left"],
    ["done beyond total", { progress: { stage: "download", done: 9, total: 5 }, speed: 1 }, "0 s left"],
    ["check stage", { progress: { stage: "check", done: 1, total: 3 }, speed: 5 }, ""],
    ["install stage", { progress: { stage: "install", done: 1, total: 3 }, speed: 5 }, ""],
    ["zero speed", { ...download(10), speed: 0 }, ""],
    ["no speed", { progress: download(10).progress }, ""],
    ["no progress", { speed: 5 }, ""],
  ];
  for (const [name, v, want] of cases) assert.equal(remaining(v), want, name);
});

test("render: detail text and bar width for each kind of progress", () => {
  const cases = [
    {
      name: "download with a speed",
      view: { phase: "updating", progress: { stage: "download", done: 120_400_000, total: 340_200_000 }, speed: 12_300_000 },
      detail: "120 / 340 MB \u00b7 12.3 MB/s \u00b7 18 s left",
      width: 35.39,
    },
    {
      name: "download before a speed is known",
      view: { phase: "updating", progress: { stage: "download", done: 5_000_000, total: 20_000_000 }, speed: 0 },
      detail: "5.0 / 20.0 MB",
      width: 25.00,
    },
    {
      name: "check stage",
      view: { phase: "updating", progress: { stage: "check", done: 1, total: 3 }, speed: 7 },
      detail: "33%",
      width: 33.33,
    },
    {
      name: "install stage",
      view: { phase: "updating", progress: { stage: "install", done: 1, total: 3 } },
      detail: "33%",
      width: 33.33,
    },
    {
      name: "done beyond total",
      view: { phase: "updating", progress: { stage: "check", done: 4, total: 3 } },
      detail: "100%",
      width: 100.00,
    },
    {
      name: "total 0 while updating is ignored",
      view: { phase: "updating", progress: { stage: "download", done: 0, total: 0 }, speed: 3 },
      detail: "",
      width: 0.00,
    },
    {
      name: "total 0 when ready falls back to the version",
      view: { phase: "ready", progress: { stage: "install", done: 0, total: 0 } },
      detail: "Version 1.2.0",
      width: 100.00,
    },
    { name: "ready without progress", view: { phase: "ready" }, detail: "Version 1.2.0", width: 100.00 },
    { name: "ready with nothing installed", view: { phase: "ready", installed: "" }, detail: "", width: 100.00 },
    { name: "error", view: { phase: "error" }, detail: "", width: 0.00 },
  ];
  const s = openScreen();
  for (const c of cases) {
    s.render(view(c.view));
    assert.equal(s.text("detail"), c.detail, c.name);
    assert.equal(parseFloat(s.byId("fill").style.width), c.width, c.name);
    assert.equal(parseFloat(s.byId("spark").style.left), c.width, c.name);
    assert.equal(s.doc.body.dataset.phase, c.view.phase, c.name);
    assert.equal(s.byId("track").dataset.phase, c.view.phase, c.name);
  }
});

test("render: Play, Retry and Repair follow the phase and canPlay", () => {
  const cases = [
    // phase, canPlay, play enabled, play text, repair enabled
    ["connecting", true, false, "Play", false],
    ["connecting", false, false, "Play", false],
    ["updating", true, false, "Play", false],
    ["updating", false, false, "Play", false],
    ["ready", true, true, "Play", true],
    ["ready", false, false, "Play", true],
    ["error", true, true, "Play", true],
    ["error", false, true, "Retry", true],
  ];
  const s = openScreen();
  for (const [phase, canPlay, enabled, text, repair] of cases) {
    const name = `${phase}, canPlay ${canPlay}`;
    s.render(view({ phase, canPlay }));
    const play = s.byId("play");
    assert.equal(play.disabled, !enabled, name);
    assert.equal(play.textContent, text, name);
    assert.equal(play.dataset.action, text.toLowerCase(), name);
    assert.equal(s.byId("repair").disabled, !repair, name);
  }
});

test("render: version line, notes heading and message", () => {
  const s = openScreen();
  s.render(view({ phase: "error", message: "The update server could not be reached.", notesFor: "1.3.0" }));
  assert.equal(s.text("version"), "Version 1.2.0 \u00b7 live \u00b7 Launcher 0.3.3");
  assert.equal(s.text("notes-version"), "Version 1.3.0");
  assert.equal(s.text("message"), "The update server could not be reached.");

  s.render(view({ installed: "", notesFor: "" }));
  assert.equal(s.text("version"), "Version \u2013 \u00b7 live \u00b7 Launcher 0.3.3");
  assert.equal(s.text("notes-version"), "");
});

test("render: server pill state and wording", () => {
  const cases = [
    [{ server: "online", players: 1 }, "online", "Server online \u00b7 1 player"],
    [{ server: "online", players: 1234 }, "online", "Server online \u00b7 1234 players"],
    [{ server: "online", players: 0 }, "online", "Server online \u00b7 0 players"],
    [{ server: "online", players: undefined }, "online", "Server online \u00b7 0 players"],
    [{ server: "offline", players: 7 }, "offline", "Server offline"],
    [{ server: "unknown" }, "unknown", "Server"],
    [{ server: "maintenance" }, "maintenance", "Server"],
  ];
  const s = openScreen();
  for (const [fields, state, wording] of cases) {
    s.render(view(fields));
    assert.equal(s.byId("server").dataset.state, state, wording);
    assert.equal(s.text("server-text"), wording);
  }
});
