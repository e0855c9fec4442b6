"use strict";
// The patch-notes panel built from the release's plain notes text.

const test = require("node:test");
const assert = require("node:assert/strict");
const { openScreen, view } = require("./screen.js");

const RULE = "\u2500\u2500\u2500";

// The panel as plain data: one object per entry.
function entries(s) {
  return [...s.byId("notes").children].map((d) => ({
    tag: d.tagName,
    className: d.className,
    open: d.open,
    title: d.querySelector("summary").firstChild.textContent,
    tags: [...d.querySelectorAll("summary .tag")].map((t) => `${t.className}:${t.textContent}`),
    body: [...d.children].slice(1).map((el) => {
      const name = el.tagName.toLowerCase();
      if (name === "ul") return "ul[" + [...el.children].map((li) => li.textContent).join("|") + "]";
      return `${name}.${el.className}:${el.textContent}`;
    }),
  }));
}

test("notes: a hotfix entry with a section, its list and a remark", () => {
  const s = openScreen();
  s.renderNotes("Version 1.2.0 (hotfix)\n\nFixes\n- One\n- Two\nA remark.");
  assert.deepEqual(entries(s), [{
    tag: "DETAILS",
    className: "release",
    open: true,
    title: "Version 1.2.0",
    tags: ["tag latest:Latest", "tag hotfix:Hotfix"],
    body: ["h3.fixes:Fixes", "ul[One|Two]", "p.:A remark."],
  }]);
});

test("notes: headings, remarks and lists line by line", () => {
  const cases = [
    ["blank lines inside a list", "T\nNew\n- a\n\n\n- b", ["h3.new:New", "ul[a|b]"]],
    ["a remark between two bullet groups", "T\n- a\nBy the way\n- b", ["ul[a]", "h3.bytheway:By the way", "ul[b]"]],
    ["a remark that ends a list", "T\n- a\nSee you.\nAnd more.", ["ul[a]", "p.:See you.", "p.:And more."]],
    ["any line followed by a bullet is a heading", "T\nKnown issues:\n- x", ["h3.knownissues:Known issues:", "ul[x]"]],
    ["a heading with no letters a to z", "T\n1.2 \u00e9\u00fc\n- x", ["h3.:1.2 \u00e9\u00fc", "ul[x]"]],
    ["mixed case section names", "T\nCHANGES\n- x", ["h3.changes:CHANGES", "ul[x]"]],
    ["lines are trimmed", "  T  \n   New  \n   - spaced  \n", ["h3.new:New", "ul[spaced]"]],
    ["a dash without a space is no bullet", "T\n-x\n--", ["p.:-x", "p.:--"]],
    ["a last line is a remark", "T\nNew", ["p.:New"]],
  ];
  const s = openScreen();
  for (const [name, text, body] of cases) {
    s.renderNotes(text);
    const got = entries(s);
    assert.equal(got.length, 1, name);
    assert.equal(got[0].title, "T", name);
    assert.deepEqual(got[0].body, body, name);
  }
});

test("notes: titles, hotfix marks and their tags", () => {
  const cases = [
    ["Version 2 (hotfix)", "Version 2", true],
    ["Version 2 (HotFix) for Linux", "Version 2 for Linux", true],
    ["Version 2\t(hotfix)(hotfix)", "Version 2(hotfix)", true],
    ["Version 2 hotfix", "Version 2 hotfix", false],
  ];
  const s = openScreen();
  for (const [line, title, hotfix] of cases) {
    s.renderNotes(`First\n${RULE}\n${line}`);
    const second = entries(s)[1];
    assert.equal(second.title, title, line);
    assert.equal(second.open, false, line);
    assert.deepEqual(second.tags, hotfix ? ["tag hotfix:Hotfix"] : [], line);
  }
});

test("notes: entries are separated by rules of three or more", () => {
  const r = RULE;
  const cases = [
    ["a two-character rule", "A\n\u2500\u2500\nB", ["A"]],
    ["a three-character rule", `A\n${r}\nB`, ["A", "B"]],
    ["a long rule", `A\n${r}${r}${r}\nB`, ["A", "B"]],
    ["blank lines and spaces around the rule", `A\n\n  \n \t${r}  \n\n\nB`, ["A", "B"]],
    ["a rule inside a line", `A ${r} x\nB\n${r} C`, [`A ${r} x`]],
    ["three entries", `A\n${r}\nB\n${r}\nC`, ["A", "B", "C"]],
  ];
  const s = openScreen();
  for (const [name, text, titles] of cases) {
    s.renderNotes(text);
    const got = entries(s);
    assert.deepEqual(got.map((e) => e.title), titles, name);
    assert.deepEqual(got.map((e) => e.open), titles.map((_, i) => i === 0), name);
  }
});

test("notes: an empty first block keeps its number, so nothing is open or Latest", () => {
  const s = openScreen();
  s.renderNotes(`\n${RULE}\nB\n${RULE}\nD`);
  assert.deepEqual(entries(s).map((e) => [e.title, e.open, e.tags.length]), [["B", false, 0], ["D", false, 0]]);
});

test("notes: the same text leaves the panel alone; another text rebuilds it", () => {
  const s = openScreen();
  const notes = `One\n- a\n${RULE}\nTwo\n- b`;
  s.render(view({ notes }));
  const panel = s.byId("notes");
  const [first, second] = panel.children;
  first.open = false;
  second.open = true;

  s.render(view({ notes, message: "again" }));
  assert.equal(panel.children[0], first, "entries are the same elements");
  assert.deepEqual([first.open, second.open], [false, true]);

  s.render(view({ notes: notes + "\n- c" }));
  assert.notEqual(panel.children[0], first);
  assert.deepEqual([...panel.children].map((d) => d.open), [true, false]);
});

test("notes: empty or absent notes read 'No patch notes yet.'", () => {
  const s = openScreen();
  for (const notes of ["", undefined, null]) {
    s.render(view({ notes: "Old\n- x" }));
    s.render(view({ notes }));
    assert.equal(s.byId("notes").children.length, 0, String(notes));
    assert.equal(s.text("notes"), "No patch notes yet.", String(notes));
  }
});

test("markup in the message, notes and version is shown as text", () => {
  const s = openScreen();
  const evil = '<img src=x onerror="window.hit=1"><b>bold</b>';
  s.render(view({
    phase: "error",
    message: evil,
    installed: evil,
    notesFor: evil,
    channel: evil,
    launcher: evil,
    notes: `${evil}\n${evil}\n- ${evil}\n${evil}`,
  }));
  assert.equal(s.doc.querySelectorAll("img, b").length, 0);
  assert.equal(s.text("message"), evil);
  assert.equal(s.text("version"), `Version ${evil} \u00b7 ${evil} \u00b7 Launcher ${evil}`);
  assert.equal(s.text("notes-version"), `Version ${evil}`);
  assert.deepEqual(entries(s)[0].body, [`h3.imgsrcxonerrorwindowhitbboldb:${evil}`, `ul[${evil}]`, `p.:${evil}`]);
  assert.equal(entries(s)[0].title, evil);
});
