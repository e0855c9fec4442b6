"use strict";
// What the page shows before and at start, and what the player's clicks call.

const test = require("node:test");
const assert = require("node:assert/strict");
const { openScreen, fakeHost, view, settle } = require("./screen.js");

test("before the script runs the markup reads as connecting", () => {
  const s = openScreen();
  assert.equal(s.text("message"), "Connecting to the update server\u2026");
  assert.equal(s.text("detail"), "");
  assert.equal(s.byId("track").dataset.phase, "connecting");
  assert.equal(s.byId("server").dataset.state, "unknown");
  assert.equal(s.text("server-text"), "Server");
  assert.equal(s.text("version"), "Version \u2013");
  assert.equal(s.text("notes"), "No patch notes yet.");
  assert.equal(s.byId("play").disabled, true);
  assert.equal(s.text("play"), "Play");
});

test("without a controller the page shows its preview and clicks call nothing", async () => {
  const s = openScreen();
  s.start();
  assert.equal(s.text("message"), "Downloading update\u2026");
  assert.equal(s.text("detail"), "120 / 340 MB \u00b7 12.3 MB/s \u00b7 18 s left");
  assert.equal(parseFloat(s.byId("fill").style.width), 35.39);
  assert.equal(s.byId("track").dataset.phase, "updating");
  assert.equal(s.byId("play").disabled, true);
  assert.equal(s.byId("repair").disabled, true);
  assert.equal(s.text("version"), "Version 0.3.0 \u00b7 dev \u00b7 Launcher dev");
  assert.equal(s.text("notes-version"), "Version 0.4.0");
  assert.equal(s.text("server-text"), "Server online \u00b7 3 players");
  const shown = [...s.byId("notes").children];
  assert.deepEqual(shown.map((d) => d.open), [true, false]);
  assert.deepEqual(shown.map((d) => [...d.querySelectorAll(".tag")].map((t) => t.textContent)), [["Latest"], ["Hotfix"]]);
  assert.deepEqual([...shown[0].querySelectorAll("h3")].map((h) => h.className), ["new", "fixes"]);
  assert.equal(shown[0].querySelectorAll("li").length, 3);
  assert.equal(shown[0].querySelectorAll("p").length, 1);

  assert.equal(await s.call("Play"), "");
  await s.onPlay();
  assert.equal(s.text("message"), "Starting the game\u2026");
  assert.equal(s.byId("play").disabled, true);
});

test("start subscribes to views before asking for the current one", async () => {
  const host = fakeHost({ View: view({ message: "Ready to play" }) });
  const s = openScreen(host.embertide);
  s.start();
  await settle();
  assert.deepEqual(host.calls, ["on:view", "View"]);
  assert.equal(s.text("message"), "Ready to play");

  host.emit("view", view({ phase: "updating", message: "Checking game files\u2026" }));
  assert.equal(s.text("message"), "Checking game files\u2026");
});

test("a failing View call leaves the markup until the first view event", async () => {
  const host = fakeHost({ View: () => Promise.reject(new Error("no host")) });
  const s = openScreen(host.embertide);
  s.start();
  await settle();
  assert.equal(s.text("message"), "Connecting to the update server\u2026");
  host.emit("view", view({ message: "Ready to play" }));
  assert.equal(s.text("message"), "Ready to play");
});

test("Play: a refusal turns the message red until the next view", async () => {
  const cases = [
    ["a refusal", () => Promise.resolve("The game is already running."), "The game is already running."],
    ["a failed call", () => Promise.reject(new Error("bridge closed")), "Error: bridge closed"],
    ["a failed call with a text", () => Promise.reject("bridge closed"), "bridge closed"],
  ];
  for (const [name, play, shown] of cases) {
    const host = fakeHost({ Play: play });
    const s = openScreen(host.embertide);
    s.start();
    s.render(view({ phase: "ready", canPlay: true }));
    s.byId("play").click();
    await settle();
    assert.deepEqual(host.calls, ["on:view", "View", "Play"], name);
    assert.equal(s.doc.body.dataset.phase, "error", name);
    assert.equal(s.byId("track").dataset.phase, "ready", name);
    assert.equal(s.text("message"), shown, name);

    s.render(view({ phase: "ready", message: "Ready to play" }));
    assert.equal(s.doc.body.dataset.phase, "ready", name);
    assert.equal(s.text("message"), "Ready to play", name);
  }
});

test("Play: an empty result means the game is starting", async () => {
  for (const result of ["", undefined, null]) {
    const host = fakeHost({ Play: result });
    const s = openScreen(host.embertide);
    s.start();
    s.render(view({ phase: "error", canPlay: true, message: "The update failed." }));
    s.byId("play").click();
    await settle();
    assert.equal(s.text("message"), "Starting the game\u2026");
    assert.equal(s.byId("play").disabled, true);
    assert.equal(s.doc.body.dataset.phase, "error");
  }
});

test("each button calls its controller method; Retry replaces Play after an error", async () => {
  const host = fakeHost();
  const s = openScreen(host.embertide);
  s.start();
  await settle();
  s.render(view({ phase: "error", canPlay: false, message: "The update server could not be reached." }));
  for (const id of ["play", "repair", "folder", "minimise", "close"]) s.byId(id).click();
  await settle();
  assert.deepEqual(host.calls, ["on:view", "View", "Retry", "Repair", "OpenFolder", "Minimise", "Quit"]);
  assert.equal(s.text("message"), "The update server could not be reached.");
});

test("no context menu opens anywhere, not even over the notes", () => {
  const s = openScreen();
  s.start();
  for (const target of [s.doc.body, s.byId("notes").querySelector("li"), s.byId("play")]) {
    const event = new s.window.MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    assert.equal(target.dispatchEvent(event), false);
  }
});
