"use strict";
// Serves frontend/dist from 127.0.0.1 under the same strict content policy as the launcher's
// window, and starts Debian's Chromium headless through playwright-core.

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { chromium } = require("playwright-core");

const DIST = path.join(__dirname, "..", "dist");
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".jpg": "image/jpeg",
};
// Only the page's own files: no inline script or style, nothing from elsewhere.
const POLICY = "default-src 'self'; object-src 'none'; base-uri 'none'";

const SCREENSHOTS = process.env.EMBERTIDE_SCREENSHOTS ||
  path.join(__dirname, "..", "..", "build", "frontend", "screenshots");

function serveDist() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/$/, "/index.html");
    const file = path.join(DIST, path.normalize(name));
    if (name === "/favicon.ico") {
      // Chromium asks for one on its own; the launcher's window does not.
      res.writeHead(204).end();
      return;
    }
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] || "application/octet-stream",
      "Content-Security-Policy": POLICY,
    });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() });
    });
  });
}

function launchChromium() {
  const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: process.env.EMBERTIDE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Chromium refuses its sandbox as root; anywhere else it keeps it.
    chromiumSandbox: !asRoot,
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    timeout: 60_000,
  });
}

// A page of the launcher's size whose console errors, failed requests and script errors are
// collected in `problems`.
async function openPage(browser, url, initScript) {
  const context = await browser.newContext({ viewport: { width: 960, height: 600 } });
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("requestfailed", (r) => problems.push(`failed: ${r.url()}`));
  page.on("request", (r) => { if (!r.url().startsWith(url)) problems.push(`outside request: ${r.url()}`); });
  if (initScript) await page.addInitScript(initScript);
  await page.goto(url, { waitUntil: "load" });
  return { page, problems, close: () => context.close() };
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, name + ".png");
  // Animations stopped so that the same state gives the same picture.
  await page.screenshot({ path: file, animations: "disabled" });
  return file;
}

module.exports = { serveDist, launchChromium, openPage, screenshot, SCREENSHOTS };
