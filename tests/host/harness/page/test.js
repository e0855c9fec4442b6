"use strict";
// Subscribes before the page has loaded, as the launcher's page does, and records what arrives.
window.ticks = [];
window.clicks = 0;
window.embertide.on("tick", (n, t) => window.ticks.push([n, t]));
document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("clicker").addEventListener("click", () => { window.clicks += 1; });
});
