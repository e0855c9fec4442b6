"use strict";
// The launcher screen's logic: applies every view the controller sends, builds the patch-notes
// panel from the release's plain notes text, and turns clicks into controller calls.
// Loaded by index.html as a classic script; Node's tests load it as a CommonJS module and give
// createScreen a DOM window of their own.

(function () {
  const DASH = "\u2013";

  // Shown when the page is opened outside the launcher's window, so it can be looked at.
  const PREVIEW = {
    phase: "updating",
    message: "Downloading update\u2026",
    progress: { stage: "download", done: 120400000, total: 340200000 },
    speed: 12300000,
    installed: "0.3.0",
    available: "0.4.0",
    channel: "dev",
    notes: [
      "Version 0.4.0",
      "",
      "New",
      "- Harbour district opens at dusk with three new merchants.",
      "- Lanterns can be carried between islands.",
      "Fixes",
      "- The tide no longer resets when a party member reconnects.",
      "This is a test build: characters and progress may be reset at any time.",
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500",
      "Version 0.3.1 (hotfix)",
      "Fixes",
      "- Fishing nets stay in the inventory after a server restart.",
    ].join("\n"),
    notesFor: "0.4.0",
    server: "online",
    players: 3,
    launcher: "dev",
    canPlay: false,
  };

  // Blocks of the notes text are separated by a line of three or more box-drawing rules; blank
  // lines and spaces around the rule belong to the separator.
  const RULE = /\n\s*\u2500{3,}\s*\n/;

  function megabytes(bytes) {
    return (bytes / 1e6).toFixed(bytes < 1e8 ? 1 : 0);
  }

  function remaining(view) {
    const p = view.progress;
    if (!p || p.stage !== "download" || !view.speed) return "";
    const seconds = Math.max(0, (p.total - p.done) / view.speed);
    if (seconds < 60) return Math.ceil(seconds) + " s left";
    let minutes = Math.floor(seconds / 60);
    let rest = Math.ceil(seconds % 60);
    if (rest === 60) {
      // 119.5 s reads "2 min 00 left", not "1 min 60 left"
      minutes += 1;
      rest = 0;
    }
    return minutes + " min " + String(rest).padStart(2, "0") + " left";
  }

  function createScreen(win) {
    const doc = win.document;
    let shownNotes = null;

    const byId = (id) => doc.getElementById(id);
    const controller = () => (win.embertide && win.embertide.app) || null;

    function element(tag, className, text) {
      const el = doc.createElement(tag);
      if (className) el.className = className;
      if (text !== undefined) el.textContent = text;
      return el;
    }

    function entry(lines, number) {
      const details = element("details", "release");
      details.open = number === 0;

      const hotfix = /\s*\(hotfix\)/i;
      const isHotfix = hotfix.test(lines[0]);
      const summary = element("summary");
      summary.append(lines[0].replace(hotfix, ""));
      if (number === 0) summary.append(element("span", "tag latest", "Latest"));
      if (isHotfix) summary.append(element("span", "tag hotfix", "Hotfix"));
      details.append(summary);

      let list = null;
      for (let i = 1; i < lines.length; i++) {
        const line = lines[i];
        if (line.startsWith("- ")) {
          if (!list) {
            list = element("ul");
            details.append(list);
          }
          list.append(element("li", "", line.slice(2)));
          continue;
        }
        list = null;
        const next = lines[i + 1];
        if (next !== undefined && next.startsWith("- ")) {
          details.append(element("h3", line.toLowerCase().replace(/[^a-z]/g, ""), line));
        } else {
          details.append(element("p", "", line));
        }
      }
      return details;
    }

    function renderNotes(text) {
      if (text === shownNotes) return;
      shownNotes = text;
      const panel = byId("notes");
      panel.replaceChildren();
      if (text === "") {
        panel.textContent = "No patch notes yet.";
        return;
      }
      text.split(RULE).forEach((block, number) => {
        const lines = block
          .split("\n")
          .map((line) => line.trim())
          .filter((line) => line !== "");
        if (lines.length > 0) panel.append(entry(lines, number));
      });
    }

    function render(view) {
      const phase = String(view.phase ?? "");
      doc.body.dataset.phase = phase;
      byId("track").dataset.phase = phase;
      byId("message").textContent = String(view.message ?? "");

      const installed = String(view.installed ?? "");
      const p = view.progress;
      let ratio = phase === "ready" ? 1 : 0;
      let detail = "";
      if (p && p.total > 0) {
        ratio = Math.min(1, p.done / p.total);
        if (p.stage === "download") {
          detail = megabytes(p.done) + " / " + megabytes(p.total) + " MB";
          if (view.speed > 0) {
            detail += " \u00b7 " + megabytes(view.speed) + " MB/s \u00b7 " + remaining(view);
          }
        } else {
          detail = Math.floor(ratio * 100) + "%";
        }
      } else if (phase === "ready" && installed !== "") {
        detail = "Version " + installed;
      }
      byId("detail").textContent = detail;
      const percent = (ratio * 100).toFixed(2) + "%";
      byId("fill").style.width = percent;
      byId("spark").style.left = percent;

      const busy = phase === "connecting" || phase === "updating";
      const play = byId("play");
      const retry = phase === "error" && !view.canPlay;
      play.disabled = busy || (phase !== "error" && !view.canPlay);
      play.textContent = retry ? "Retry" : "Play";
      play.dataset.action = retry ? "retry" : "play";
      byId("repair").disabled = busy;

      byId("version").textContent =
        "Version " + (installed || DASH) + " \u00b7 " + String(view.channel ?? "") +
        " \u00b7 Launcher " + String(view.launcher ?? "");
      const notesFor = String(view.notesFor ?? "");
      byId("notes-version").textContent = notesFor ? "Version " + notesFor : "";
      renderNotes(String(view.notes ?? ""));

      const server = String(view.server ?? "");
      byId("server").dataset.state = server;
      const players = Number(view.players) || 0;
      const wording = players === 1 ? "1 player" : players + " players";
      byId("server-text").textContent =
        server === "online" ? "Server online \u00b7 " + wording
          : server === "offline" ? "Server offline" : "Server";
    }

    // Calls a controller method; yields its result, or the failure as text. Never fails.
    async function call(name) {
      const app = controller();
      if (!app) return "";
      try {
        const value = await app[name]();
        return value ?? "";
      } catch (err) {
        return String(err);
      }
    }

    async function onPlay() {
      const play = byId("play");
      if (play.dataset.action === "retry") {
        call("Retry");
        return;
      }
      const result = String(await call("Play"));
      if (result !== "") {
        // The track keeps its phase: the message turns red while the bar keeps its look.
        doc.body.dataset.phase = "error";
        byId("message").textContent = result;
      } else {
        byId("message").textContent = "Starting the game\u2026";
        play.disabled = true;
      }
    }

    function start() {
      byId("play").addEventListener("click", onPlay);
      byId("repair").addEventListener("click", () => call("Repair"));
      byId("folder").addEventListener("click", () => call("OpenFolder"));
      byId("minimise").addEventListener("click", () => call("Minimise"));
      byId("close").addEventListener("click", () => call("Quit"));
      doc.addEventListener("contextmenu", (event) => event.preventDefault());

      const app = controller();
      if (!app) {
        render(PREVIEW);
        return;
      }
      // Subscribe first, then ask: a change between the two cannot be lost.
      win.embertide.on("view", render);
      // A failed first View leaves the markup as it is until the first view event.
      new Promise((resolve) => resolve(app.View())).then((view) => {
        if (view) render(view);
      }, () => {});
    }

    return { megabytes, remaining, renderNotes, render, call, start, onPlay };
  }

  if (typeof module === "object" && module && module.exports) {
    module.exports = { megabytes, remaining, createScreen, PREVIEW };
  } else {
    createScreen(window).start();
  }
})();
