"use strict";
// node render-view.js VIEW.json OUT.png
// Shows one view on the page in headless Chromium, as the launcher's controller would send it,
// and saves a 960 x 600 screenshot: the reference for the real window's picture of that view.

const fs = require("node:fs");
const path = require("node:path");
const { serveDist, launchChromium, openPage } = require("./harness.js");

// Runs in the page before its script: a controller whose View answers with the given view.
function controllerShowing(view) {
  const nothing = () => Promise.resolve(null);
  window.embertide = {
    app: {
      View: () => Promise.resolve(view),
      Play: () => Promise.resolve(""),
      Retry: nothing,
      Repair: nothing,
      OpenFolder: nothing,
      Minimise: nothing,
      Quit: nothing,
    },
    on() {},
  };
}

async function main() {
  const [viewFile, out] = process.argv.slice(2);
  if (!viewFile || !out) {
    console.error("usage: node render-view.js VIEW.json OUT.png");
    process.exit(2);
  }
  const view = JSON.parse(fs.readFileSync(viewFile, "utf8"));
  const server = await serveDist();
  const browser = await launchChromium();
  try {
    const { page, problems } = await openPage(browser, server.url,
      `(${controllerShowing})(${JSON.stringify(view)});`);
    await page.waitForFunction((m) => document.getElementById("message").textContent === m, view.message);
    await page.waitForTimeout(400); // the bar's width transition
    fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
    await page.screenshot({ path: out, animations: "disabled" });
    if (problems.length) throw new Error(problems.join("\n"));
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((err) => {
  console.error(String(err));
  process.exit(1);
});
