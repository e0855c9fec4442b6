"use strict";
// The background art: its JPEG shape, and that it is the picture its committed script draws.

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

const root = path.join(__dirname, "..");
const jpeg = fs.readFileSync(path.join(root, "dist", "key-art.jpg"));
const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// The JPEG's markers up to the first scan: [{ marker, body }].
function segments(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, "starts with SOI");
  const found = [];
  let at = 2;
  while (at + 4 <= bytes.length) {
    assert.equal(bytes[at], 0xff, `marker at ${at}`);
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    found.push({ marker, body: bytes.subarray(at + 4, at + 2 + length) });
    if (marker === 0xda) break;
    at += 2 + length;
  }
  return found;
}

test("key art is a progressive 1280 x 720 JFIF JPEG in YCbCr 4:2:0 of about 274,600 bytes", () => {
  const found = segments(jpeg);
  const app0 = found[0];
  assert.equal(app0.marker, 0xe0);
  assert.equal(app0.body.subarray(0, 5).toString("latin1"), "JFIF\0");

  const frames = found.filter((s) => s.marker >= 0xc0 && s.marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(s.marker));
  assert.equal(frames.length, 1);
  const sof = frames[0];
  assert.equal(sof.marker, 0xc2, "progressive, Huffman-coded");
  assert.equal(sof.body[0], 8, "8 bits a sample");
  assert.equal(sof.body.readUInt16BE(1), 720);
  assert.equal(sof.body.readUInt16BE(3), 1280);
  assert.equal(sof.body[5], 3, "three components");
  const sampling = [0, 1, 2].map((i) => sof.body[6 + 3 * i + 1]);
  assert.deepEqual(sampling, [0x22, 0x11, 0x11], "chroma halved both ways");

  assert.ok(Math.abs(jpeg.length - 274600) / 274600 < 0.03, `${jpeg.length} bytes`);
});

test("key art was drawn by the committed script in its current form", () => {
  const recorded = Object.fromEntries(
    fs.readFileSync(path.join(root, "art", "key-art.recorded"), "utf8")
      .trim().split("\n").map((line) => line.split(" ")));
  const script = sha256(fs.readFileSync(path.join(root, "art", "make-key-art")));
  assert.equal(script, recorded.script, "the script changed: run frontend/art/make-key-art and commit its output");
  assert.equal(sha256(jpeg), recorded.image, "key-art.jpg is not the picture the script drew");
});
