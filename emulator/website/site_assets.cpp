/*
 * Holds the stylesheet and the script as raw string literals, which WebsiteService's Stylesheet
 * and Script handlers copy into their responses. Both work only together with the markup of the
 * pages: they find elements by class, id and data attribute, so a name changed on one side has to
 * change on the other. The content security policy admits styles and scripts from the website
 * itself only, so inline ones in a page would not run. This include is needed for linking: a const
 * at namespace scope is local to its file unless an earlier declaration, here the header's, makes
 * it extern.
 */
#include "website/site_assets.h"

namespace nimbo::emulator {

// The literal ends at the first parenthesis followed by css and a quote, so the text may not
// contain that sequence. Order matters where selectors weigh the same: the status-… colours follow
// .status to override its grey, which stays for any status without a rule, and the narrow-screen
// block comes last to override main and h1. There the table head is hidden and a cell shows its
// data-label instead, so cells need that attribute. The grid fits as many 230px columns as it can:
// with a 16px rem, main's 1068px of content holds four (4 × 230 + 3 × 16 = 968).
const std::string_view kSiteStylesheet = R"css(:root {
  --ink: #1c2230; --muted: #5d6678; --line: #dde2ea; --page: #f5f6f9; --card: #fff;
  --accent: #2b56c8; --accent-ink: #fff; --danger: #b0281f; --ok: #17794a; --busy: #9a5a00;
  --code: #141925; --code-ink: #e4e8ef;
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body {
  margin: 0; color: var(--ink); background: var(--page);
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
}
a { color: var(--accent); }
header { background: var(--ink); color: #fff; }
.bar {
  max-width: 1100px; margin: 0 auto; padding: .7rem 1rem;
  display: flex; flex-wrap: wrap; align-items: center; gap: .4rem 1.2rem;
}
.brand { color: #fff; font-weight: 700; text-decoration: none; margin-right: auto; }
.bar nav { display: flex; flex-wrap: wrap; align-items: center; gap: .4rem 1rem; }
.bar nav a { color: #d6e0ff; text-decoration: none; }
.bar nav a:hover { text-decoration: underline; }
.who { color: #aab3c5; overflow-wrap: anywhere; }
.bar form { margin: 0; }
.bar button { padding: .25rem .7rem; font-weight: 500; background: transparent; border-color: #6f7a92; }
main { max-width: 1100px; margin: 0 auto; padding: 1.25rem 1rem 3rem; }
h1 { font-size: 1.6rem; line-height: 1.25; margin: .2rem 0 1rem; overflow-wrap: anywhere; }
h2 { font-size: 1.05rem; margin: 0 0 .6rem; }
.crumbs { margin: 0; color: var(--muted); font-size: .9rem; overflow-wrap: anywhere; }
.card {
  background: var(--card); border: 1px solid var(--line); border-radius: 10px;
  padding: 1rem 1.2rem; margin: 0 0 1rem; min-width: 0;
}
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(230px, 1fr)); gap: 0 1rem; }
.notice {
  padding: .6rem 1rem; margin: 0 0 1rem; border-radius: 8px;
  background: #e7eeff; border: 1px solid #c0d0fb; overflow-wrap: anywhere;
}
.notice.error { background: #fde4e1; border-color: #f1b8b1; }
.muted { color: var(--muted); }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: .6rem .5rem; border-bottom: 1px solid var(--line); vertical-align: middle; }
th { font-size: .78rem; font-weight: 600; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); }
tbody tr:last-child td { border-bottom: 0; }
td.name { font-weight: 600; overflow-wrap: anywhere; }
.status {
  display: inline-block; padding: .05rem .6rem; border-radius: 999px; white-space: nowrap;
  font-size: .8rem; font-weight: 600; background: #e6e9f0; color: #3b4357;
}
.status-LIVE { background: #d9f2e4; color: var(--ok); }
.status-DEPLOYING, .status-TEARING_DOWN { background: #fff0d4; color: var(--busy); }
.status-FAILED { background: #fde4e1; color: var(--danger); }
code, pre, textarea { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: .88rem; }
pre {
  margin: 0; padding: .75rem 1rem; border-radius: 8px; background: var(--code); color: var(--code-ink);
  overflow: auto; white-space: pre-wrap; overflow-wrap: anywhere;
}
pre.log { max-height: 26rem; min-height: 4rem; }
dl.facts { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: .3rem 1rem; margin: 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
button, .button {
  display: inline-block; font: inherit; font-weight: 600; line-height: 1.2; padding: .55rem 1.1rem;
  border-radius: 8px; border: 1px solid var(--accent); background: var(--accent); color: var(--accent-ink);
  text-decoration: none; cursor: pointer;
}
button.quiet { background: #fff; color: var(--accent); }
button.danger { background: #fff; color: var(--danger); border-color: var(--danger); }
button:disabled { opacity: .45; cursor: not-allowed; }
.actions { display: flex; flex-wrap: wrap; gap: .5rem; margin: 0 0 1rem; }
.actions form { margin: 0; }
label { display: block; font-weight: 600; margin: 0 0 .3rem; }
input[type=text], input[type=number], textarea {
  width: 100%; font-size: 1rem; padding: .5rem .6rem; border: 1px solid #b7c0cf; border-radius: 8px;
  background: #fff; color: var(--ink);
}
textarea { min-height: 7rem; resize: vertical; }
textarea.short { min-height: 2.6rem; }
label .muted { font-weight: 400; }
label.check { display: flex; gap: .5rem; align-items: center; }
fieldset { border: 0; margin: 0; padding: 0; min-width: 0; }
.field { margin: 0 0 1rem; }
.hint { color: var(--muted); font-size: .9rem; margin: .3rem 0 0; }
.answer { margin-top: 1rem; }
@media (max-width: 640px) {
  main { padding-top: 1rem; }
  h1 { font-size: 1.35rem; }
  table.models thead { display: none; }
  table.models tr { display: block; padding: .55rem 0; border-bottom: 1px solid var(--line); }
  table.models tbody tr:last-child { border-bottom: 0; }
  table.models td { display: flex; justify-content: space-between; gap: 1rem; padding: .15rem 0; border: 0; }
  table.models td::before { content: attr(data-label); color: var(--muted); font-weight: 400; font-size: .88rem; }
  table.models td.name { font-size: 1.05rem; }
  table.models td.name::before { content: none; }
  .card { padding: .85rem .9rem; }
}
)css";

// Both loops wait for one answer before asking again, so requests of a loop never overlap. The log
// position "after" moves only once an answer has been shown; a failed fetch asks again from the
// same place after 2 seconds. Whether the reader is at the end is measured before appending, since
// new text raises scrollHeight. Trimming starts above 131072 characters: at 140000 the cut falls
// at 74464, then moves past the next newline, and the page's leftOut text goes in front. The last
// lines look their elements up once, so the script must run after those are parsed.
const std::string_view kSiteScript = R"js("use strict";
// Statuses that change on their own: the listing is asked again soon while one is shown.
const moving = new Set(["DEPLOYING", "TEARING_DOWN"]);

function showStatus(element, status) {
  element.textContent = status;
  element.className = "status status-" + status;
}

async function fetchJson(url) {
  const answer = await fetch(url, { credentials: "same-origin", cache: "no-store" });
  if (!answer.ok) throw new Error(url + ": " + answer.status);
  return answer.json();
}

// The listing (/): rows are found by their model's name and tag. It is asked again every second
// while a model is deploying or tearing down, and every few seconds otherwise, so that a push
// from the command line shows too.
async function followListing(table) {
  const rows = Array.from(table.querySelectorAll("tbody tr"));
  for (;;) {
    const busy = rows.some((row) => moving.has(row.dataset.status));
    await new Promise((done) => setTimeout(done, busy ? 1000 : 5000));
    let models;
    try {
      models = await fetchJson(table.dataset.statuses);
    } catch (error) {
      continue;
    }
    for (const model of models) {
      const row = rows.find((r) => r.dataset.name === model.name && r.dataset.tag === model.tag);
      if (!row) continue;
      row.dataset.status = model.status;
      showStatus(row.querySelector(".status"), model.status);
      row.querySelector(".commit").textContent = model.commit || "—";
      row.querySelector(".changed").textContent = model.changed;
    }
  }
}

// A model's page: its status, commit and buttons, and its log as it grows. The page keeps the end
// of a long log: past this many characters, the older half goes.
const kShownLog = 128 * 1024;
async function followModel(main) {
  const log = document.getElementById("log");
  // A followed log opens at its end, where new lines come in.
  log.scrollTop = log.scrollHeight;
  let after = main.dataset.after;
  for (;;) {
    let update;
    try {
      update = await fetchJson(main.dataset.updates + "?after=" + encodeURIComponent(after));
    } catch (error) {
      if (String(error.message).endsWith(": 404")) return;  // the model is gone
      await new Promise((done) => setTimeout(done, 2000));
      continue;
    }
    showStatus(document.getElementById("status"), update.status);
    document.getElementById("commit").textContent = update.commit || "not pushed yet";
    document.getElementById("changed").textContent = update.changed;
    document.getElementById("deploy").disabled = !update.can_deploy;
    document.getElementById("teardown").disabled = !update.can_teardown;
    document.getElementById("predict-fields").disabled = update.status !== "LIVE";
    document.getElementById("predict-hint").hidden = update.status === "LIVE";
    if (update.log) {
      const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      if (log.dataset.empty) {
        log.textContent = "";
        delete log.dataset.empty;
      }
      log.append(update.log);
      if (log.textContent.length > kShownLog) {
        // The end of the log, from the start of a line, as a fresh page shows it.
        const text = log.textContent;
        let from = text.length - kShownLog / 2;
        const line = text.indexOf("\n", from);
        if (line >= 0) from = line + 1;
        log.textContent = log.dataset.leftOut + text.slice(from);
      }
      if (atEnd) log.scrollTop = log.scrollHeight;
    }
    after = update.after;
    await new Promise((done) => setTimeout(done, 1000));
  }
}

const listing = document.querySelector("table.models[data-statuses]");
if (listing) followListing(listing);
const modelPage = document.querySelector("main[data-updates]");
if (modelPage) followModel(modelPage);
)js";

}  // namespace nimbo::emulator
