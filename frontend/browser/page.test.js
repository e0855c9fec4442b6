"use strict";
// The page in Debian's Chromium: the preview screen, then every phase driven through a stand-in
// for the window host's controller, read as the player reads them. A screenshot of each state
// is kept (build/frontend/screenshots unless EMBERTIDE_SCREENSHOTS says otherwise).

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { serveDist, launchChromium, openPage, screenshot } = require("./harness.js");
const views = require("./views.js");

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.close();
});

// Runs in the page before its script: window.embertide as the window host provides it, with
// window.fakeHost to drive it from the test.
function installFakeHost(initialView) {
  const listeners = {};
  const calls = [];
  const results = { View: initialView };
  const app = {};
  for (const name of ["View", "Play", "Retry", "Repair", "OpenFolder", "Minimise", "Quit"]) {
    app[name] = () => {
      calls.push(name);
      return Promise.resolve(results[name] ?? null);
    };
  }
  window.embertide = {
    app,
    on(name, listener) {
      (listeners[name] ??= []).push(listener);
    },
  };
  window.fakeHost = {
    calls,
    results,
    emit: (name, ...args) => (listeners[name] ?? []).forEach((l) => l(...args)),
  };
}

// What the player reads and what decides how it looks.
function read(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const style = (el) => getComputedStyle(el);
    return {
      message: $("message").textContent,
      messageColour: style($("message")).color,
      detail: $("detail").textContent,
      version: $("version").textContent,
      notesVersion: $("notes-version").textContent,
      server: $("server-text").textContent,
      dot: style($("server").querySelector("i")).backgroundColor,
      play: $("play").textContent,
      playShown: style($("play")).textTransform,
      playDisabled: $("play").disabled,
      repairDisabled: $("repair").disabled,
      fillStyle: $("fill").getAttribute("style"),
      fillWidth: $("fill").getBoundingClientRect().width,
      trackWidth: $("track").clientWidth,
      sparkVisible: style($("spark")).visibility === "visible",
      entries: [...$("notes").children].map((d) => ({
        open: d.open,
        tags: [...d.querySelectorAll(".tag")].map((t) => t.textContent),
      })),
    };
  });
}

// Waits until the bar, after its 0.25 s transition, is drawn at the given part of the track.
// Waits until the bar's width transition has ended at the given ratio, so a
// read that follows sees the resting width, not a frame of the slide.
function barAt(page, ratio) {
  return page.waitForFunction((ratio) => {
    const element = document.getElementById("fill");
    if (element.getAnimations().some((a) => a instanceof CSSTransition)) return false;
    const fill = element.getBoundingClientRect().width;
    return Math.abs(fill - ratio * document.getElementById("track").clientWidth) < 1;
  }, ratio);
}

const DANGER = "rgb(242, 144, 126)";
const TEXT = "rgb(236, 232, 222)";

test("preview: the page opened outside the launcher reads as a download in progress", async () => {
  const { page, problems, close } = await openPage(browser, server.url);
  const got = await read(page);
  assert.equal(got.message, "Downloading update\u2026");
  assert.equal(got.detail, "120 / 340 MB \u00b7 12.3 MB/s \u00b7 18 s left");
  assert.equal(got.fillStyle, "width: 35.39%;");
  assert.ok(got.sparkVisible, "the spark pulses while updating");
  assert.deepEqual([got.play, got.playDisabled, got.repairDisabled], ["Play", true, true]);
  assert.equal(got.version, "Version 0.3.0 \u00b7 dev \u00b7 Launcher dev");
  assert.equal(got.notesVersion, "Version 0.4.0");
  assert.deepEqual(got.entries, [{ open: true, tags: ["Latest"] }, { open: false, tags: ["Hotfix"] }]);
  assert.equal(got.server, "Server online \u00b7 3 players");
  assert.equal(got.dot, "rgb(127, 211, 138)");

  // layout of the 960 x 600 window: fixed columns, nothing scrolls but the notes
  const layout = await page.evaluate(() => ({
    hero: document.querySelector(".hero").getBoundingClientRect().width,
    notes: document.querySelector(".notes").getBoundingClientRect().width,
    scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
    drag: ["brand", "server", "minimise", "close"].map((c) => {
      const el = document.getElementById(c) ?? document.querySelector("." + c);
      return getComputedStyle(el).getPropertyValue("--embertide-drag").trim();
    }),
    selectable: [".notes-body li", ".tagline", "#message"].map(
      (q) => getComputedStyle(document.querySelector(q)).userSelect),
  }));
  assert.equal(layout.hero, 460);
  assert.equal(layout.notes, 400);
  assert.deepEqual(layout.scroll, [960, 600]);
  assert.deepEqual(layout.drag, ["drag", "no-drag", "no-drag", "no-drag"]);
  assert.deepEqual(layout.selectable, ["text", "none", "none"]);

  // the page's own faces come from its files (a missing file or a refused load would leave the
  // machine's fonts to each engine, which draw different letters)
  const faces = await page.evaluate(() => Promise.all([...document.fonts].map((f) =>
    f.load().then(() => `${f.family} ${f.weight} ${f.style}`, () => `${f.family} ${f.weight} failed`))));
  assert.deepEqual(faces.sort(), [
    "EmberTide Sans 400 italic", "EmberTide Sans 400 normal", "EmberTide Sans 600 normal",
    "EmberTide Sans 700 normal", "EmberTide Title 700 normal"]);

  await screenshot(page, "preview");
  assert.deepEqual(problems, []);
  await close();
});

test("phases: connecting, updating, ready, error with Play, error with Retry, a Play refusal", async () => {
  const { page, problems, close } = await openPage(browser, server.url, [
    installFakeHost.toString(),
    `installFakeHost(${JSON.stringify(views.connecting)});`,
  ].join("\n"));
  const show = (v) => page.evaluate((v) => window.fakeHost.emit("view", v), v);

  let got = await read(page);
  assert.equal(got.message, "Connecting to the update server\u2026");
  assert.equal(got.detail, "");
  assert.equal(got.fillWidth, got.trackWidth, "the sweeping band covers the whole track");
  assert.equal(got.sparkVisible, false);
  assert.deepEqual([got.play, got.playDisabled, got.repairDisabled], ["Play", true, true]);
  assert.equal(got.version, "Version \u2013 \u00b7 live \u00b7 Launcher 0.3.3");
  assert.equal(got.server, "Server");
  assert.equal(got.dot, "rgb(108, 114, 128)");
  assert.deepEqual(got.entries, []);
  await screenshot(page, "connecting");

  await show(views.updating);
  await barAt(page, 0.3654);
  got = await read(page);
  assert.equal(got.message, "Downloading update\u2026");
  assert.equal(got.detail, "48.2 / 132 MB \u00b7 9.6 MB/s \u00b7 9 s left");
  assert.equal(got.fillStyle, "width: 36.54%;");
  assert.ok(got.sparkVisible);
  assert.deepEqual([got.playDisabled, got.repairDisabled], [true, true]);
  assert.equal(got.server, "Server online \u00b7 128 players");
  await screenshot(page, "updating");

  await show(views.ready);
  await barAt(page, 1);
  got = await read(page);
  assert.equal(got.message, "Ready to play");
  assert.equal(got.messageColour, TEXT);
  assert.equal(got.detail, "Version 1.2.0");
  assert.equal(got.fillWidth, got.trackWidth);
  assert.equal(got.sparkVisible, false);
  assert.deepEqual([got.play, got.playShown, got.playDisabled, got.repairDisabled], ["Play", "uppercase", false, false]);
  assert.equal(got.version, "Version 1.2.0 \u00b7 live \u00b7 Launcher 0.3.3");
  assert.equal(got.notesVersion, "Version 1.2.0");
  assert.deepEqual(got.entries, [{ open: true, tags: ["Latest"] }, { open: false, tags: ["Hotfix"] }]);
  await screenshot(page, "ready");

  await show(views.errorWithPlay);
  got = await read(page);
  assert.equal(got.message, "Cannot reach the update server. Click Retry.");
  assert.equal(got.messageColour, DANGER);
  assert.deepEqual([got.play, got.playDisabled], ["Play", false]);
  await screenshot(page, "error-play");

  await show(views.errorWithRetry);
  got = await read(page);
  assert.deepEqual([got.play, got.playDisabled, got.server], ["Retry", false, "Server offline"]);
  assert.equal(got.dot, DANGER);
  await screenshot(page, "error-retry");
  await page.click("#play");
  await page.click("#repair");
  await page.click("#folder");
  assert.deepEqual(await page.evaluate(() => window.fakeHost.calls), ["View", "Retry", "Repair", "OpenFolder"]);

  await show(views.ready);
  await barAt(page, 1);
  await page.evaluate(() => { window.fakeHost.results.Play = "Please wait for the update to finish."; });
  await page.click("#play");
  await page.waitForFunction(() => document.body.dataset.phase === "error");
  got = await read(page);
  assert.equal(got.message, "Please wait for the update to finish.");
  assert.equal(got.messageColour, DANGER);
  assert.equal(got.fillWidth, got.trackWidth, "the bar keeps its look");
  await screenshot(page, "play-refused");

  await show(views.ready);
  got = await read(page);
  assert.deepEqual([got.message, got.messageColour], ["Ready to play", TEXT]);

  await show({ ...views.error, message: "x".repeat(300), notes: views.NOTES.repeat(6) });
  const line = await page.evaluate(() => {
    const m = document.getElementById("message");
    const play = document.getElementById("play").getBoundingClientRect();
    const notes = document.getElementById("notes");
    return {
      cut: m.scrollWidth > m.clientWidth,
      height: m.getBoundingClientRect().height,
      playRight: play.right,
      notesScroll: notes.scrollHeight > notes.clientHeight && getComputedStyle(notes).overflowY === "auto",
      notesBottom: notes.getBoundingClientRect().bottom,
      page: document.scrollingElement.scrollHeight,
    };
  });
  assert.ok(line.cut && line.height < 25, `a long message stays on one line: ${JSON.stringify(line)}`);
  assert.equal(line.playRight, 960 - 36, "and leaves Play in its place");
  assert.ok(line.notesScroll && line.notesBottom < 480 && line.page === 600, `long notes scroll inside their panel: ${JSON.stringify(line)}`);
  assert.deepEqual(problems, []);
  await close();
});
