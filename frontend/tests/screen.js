"use strict";
// A fresh copy of the page in jsdom, with the page script's functions bound to it.

const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");
const { createScreen } = require("../dist/app.js");
const { base } = require("../browser/views.js");

const html = fs.readFileSync(path.join(__dirname, "..", "dist", "index.html"), "utf8");

// embertide: what the window host would put on window.embertide (omitted: no controller).
function openScreen(embertide) {
  const dom = new JSDOM(html);
  if (embertide) dom.window.embertide = embertide;
  const doc = dom.window.document;
  const screen = createScreen(dom.window);
  return {
    ...screen,
    window: dom.window,
    doc,
    byId: (id) => doc.getElementById(id),
    text: (id) => doc.getElementById(id).textContent,
  };
}

// A controller that records calls and answers with the given results (functions or values).
function fakeHost(results = {}) {
  const calls = [];
  const listeners = {};
  const app = {};
  for (const name of ["View", "Play", "Retry", "Repair", "OpenFolder", "Minimise", "Quit"]) {
    app[name] = () => {
      calls.push(name);
      const r = results[name];
      return typeof r === "function" ? r() : Promise.resolve(r);
    };
  }
  const on = (name, listener) => {
    calls.push("on:" + name);
    (listeners[name] ??= []).push(listener);
  };
  const emit = (name, ...args) => (listeners[name] ?? []).forEach((l) => l(...args));
  return { embertide: { app, on }, calls, emit };
}

// A complete view in the host's JSON shape: ready to play 1.2.0, with the given fields replaced.
function view(fields = {}) {
  return {
    ...base,
    phase: "ready",
    message: "Ready to play",
    installed: "1.2.0",
    available: "1.2.0",
    canPlay: true,
    ...fields,
  };
}

// Lets pending promise callbacks run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

module.exports = { openScreen, fakeHost, view, settle };
