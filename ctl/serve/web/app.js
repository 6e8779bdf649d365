// devipctl serve's page: polls the live list and the jobs, updates the rows
// in place (keyed by UID, so focus and the open form survive), has the server
// check a change (devipctl's own rules and words), asks before sending,
// queues it as a job and shows each job's state as the job gives it. Its
// words are devipctl's: explanations, meanings, severities and advice from
// /api/vocabulary; the question, the problems, staleness, a plan's progress
// and counts from the records' fields, none kept here.
"use strict";

const TOKEN = document.querySelector('meta[name="devip-token"]').content;
const POLL_MS = 1000;
const ANSWER_MS = 1500;  // a poll without an answer by then: disconnected

const devices = new Map();  // uid -> the device as last listed, with heardAt (the page's clock)
const rows = new Map();     // uid -> its <tr>
let jobs = [];              // every job serve keeps, by id
let vocabulary = null;      // devipctl's words (the "version" record), once served
const sentWords = new Map();  // job id -> what the page asked, until the job says it
let connected = false;
let sort = { key: "uid", direction: 1 };
let chosen = null;  // the device the change form is for
let plans = [];  // the applied plans' progress, as serve counts it
const planTexts = new Map();  // plan id -> the text applied, for retrying its failed rows
const selected = new Set();  // the devices chosen for addresses from A up
const dismissed = new Set();  // job ids whose mark on their row was dismissed
const markRows = new Map();  // uid -> the row under the device's that marks its failed change

// The page's elements by id, taken once: the change form is out of the
// document while no row has it open, and getElementById would not find it.
const elements = new Map([...document.querySelectorAll("[id]")].map((element) => [element.id, element]));
const $ = (id) => elements.get(id);

// ---- Talking to devipctl serve ----

async function api(path, options = {}) {
  const headers = Object.assign({ "X-Devip-Token": TOKEN }, options.headers || {});
  return fetch(path, Object.assign({}, options, { headers, cache: "no-store" }));
}

// A GET that gives up after ANSWER_MS; returns the parsed JSON or throws.
async function getJson(path) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), ANSWER_MS);
  try {
    const response = await api(path, { signal: abort.signal });
    if (!response.ok) {
      const answer = await response.json().catch(() => ({}));
      throw Object.assign(new Error(`devipctl serve answered ${response.status}`), { restarted: answer.restarted });
    }
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

// Posts a body; returns {status, body}.
async function post(path, body, type) {
  const response = await api(path, { method: "POST", headers: { "Content-Type": type }, body });
  let answer = {};
  try {
    answer = await response.json();
  } catch (ignored) {
    answer = { error: `devipctl serve answered ${response.status}` };
  }
  return { status: response.status, body: answer };
}

const postChange = (path, change) => post(path, JSON.stringify(change), "application/json");

// ---- Freshness ----

function ago(ms) {
  if (ms < 1500) return "just now";
  const seconds = Math.round(ms / 1000);
  if (seconds < 120) return `${seconds} s ago`;
  return `${Math.round(seconds / 60)} min ago`;
}

function setConnected(now, words) {
  connected = now;
  document.body.classList.toggle("disconnected", !now);
  $("connection").textContent = now ? words : `disconnected: ${words}`;
  updateControls();
}

const inFlight = (job) => job.state === "queued" || job.state === "running";
// What the jobs list says of a job: a finished one that did not succeed is failed, not done.
const jobState = (job) => (job.state === "done" && job.status !== 0 ? "failed" : job.state);

// Busy: a job of the device queued or running, as the jobs say.
function busyJob(uid) {
  return jobs.find((job) => job.uid === uid && inFlight(job));
}

// Every control that sends something is off while serve cannot be reached;
// a device's Change is off while a job of it is in flight.
function updateControls() {
  for (const [uid, row] of rows) {
    const job = busyJob(uid);
    row.querySelector(".change-button").disabled = !connected || Boolean(job);
    row.classList.toggle("busy", Boolean(job));
    setText(row.querySelector(".job-state"), job ? job.state : "");
  }
  for (const id of ["review", "plan-check", "plan-apply", "confirm-send", "download", "bulk-plan", "retry-failed"]) {
    $(id).disabled = !connected;
  }
}

// The "last heard" of every row from the page's own clock: it keeps counting
// whatever runs, and after serve has gone.
function tick() {
  const now = performance.now();
  for (const [uid, row] of rows) {
    const device = devices.get(uid);
    const since = now - device.heardAt;
    setText(row.querySelector(".heard"), device.stale ? `${ago(since)}, stale` : ago(since));
  }
  if (sort.key === "heard") placeRows();
}

// ---- The list ----

// The entry of the vocabulary's `table` whose `key` is `word`, if served yet.
function vocabularyEntry(table, key, word) {
  return ((vocabulary && vocabulary[table]) || []).find((entry) => entry[key] === word);
}

// A conflict's severity: "problem" or "note"; a problem until the vocabulary says.
function severity(word) {
  const entry = vocabularyEntry("conflicts", "conflict", word);
  return (entry && entry.severity) || "problem";
}

const problemsOf = (device) => (device.conflicts || []).filter((word) => severity(word) === "problem");

// A conflict word with devipctl's explanation; the word alone until the vocabulary is in.
function conflictText(word) {
  const entry = vocabularyEntry("conflicts", "conflict", word);
  return entry ? `${word}: ${entry.explanation}` : word;
}

// Changes a node's text only when it differs, so that nothing is redrawn for nothing.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function addCell(row, className, label) {
  const td = row.insertCell();
  td.className = className;
  td.dataset.label = label;
  return td;
}

function makeRow(uid) {
  const row = document.createElement("tr");
  row.dataset.uid = uid;
  const box = document.createElement("input");
  box.type = "checkbox";
  box.className = "select-box";
  box.setAttribute("aria-label", `Choose device ${uid}`);
  box.addEventListener("change", () => choose(uid, box.checked));
  addCell(row, "select", "").append(box);
  addCell(row, "uid", "UID").textContent = uid;
  const ip = addCell(row, "ip", "IP address");
  ip.append(document.createElement("span"), document.createElement("span"), document.createElement("span"));
  ip.children[1].className = "conflict-mark";
  ip.children[2].className = "note-mark";
  addCell(row, "mask", "Mask");
  addCell(row, "interface", "Interface");
  addCell(row, "heard", "Last heard");
  const action = addCell(row, "action", "");
  const button = document.createElement("button");
  button.type = "button";
  button.className = "change-button";
  button.textContent = "Change";
  button.setAttribute("aria-label", `Change device ${uid}`);
  button.setAttribute("aria-expanded", "false");
  button.setAttribute("aria-controls", "change");
  button.addEventListener("click", () => openChange(uid));
  const state = document.createElement("span");
  state.className = "job-state";
  action.append(button, state);
  rows.set(uid, row);
  return row;
}

// A problem is marked loud on its row, a note quietly.
function fillRow(row, device) {
  const conflicts = device.conflicts || [];
  const problems = problemsOf(device);
  const notes = conflicts.filter((word) => !problems.includes(word));
  const ip = row.querySelector(".ip");
  setText(ip.children[0], device.ip);
  setText(ip.children[1], problems.length ? ` ! ${problems.join(", ")}` : "");
  setText(ip.children[2], notes.length ? ` (${notes.join(", ")})` : "");
  const explained = conflicts.map(conflictText).join("\n");
  if (ip.title !== explained) ip.title = explained;
  row.classList.toggle("problem", problems.length > 0);
  row.classList.toggle("stale", Boolean(device.stale));
  setText(row.querySelector(".mask"), device.mask);
  setText(row.querySelector(".interface"), device.interface);
}

function ipNumber(text) {
  return text.split(".").reduce((sum, part) => sum * 256 + Number(part), 0);
}

function compare(a, b) {
  switch (sort.key) {
    case "ip":
      return ipNumber(a.ip) - ipNumber(b.ip);
    case "mask":
      return ipNumber(a.mask) - ipNumber(b.mask);
    case "interface":
      return a.interface.localeCompare(b.interface) || a.uid.localeCompare(b.uid);
    case "heard":
      return b.heardAt - a.heardAt;
    default:
      return a.uid.localeCompare(b.uid);
  }
}

// The filter finds a device by its UID, address and interface, its conflicts
// by word and by severity, and "stale"; "problems only" keeps those with a problem.
function matches(device, filter) {
  if ($("problems-only").checked && !problemsOf(device).length) return false;
  if (!filter) return true;
  const conflicts = device.conflicts || [];
  const words = [device.uid, device.ip, device.interface, ...conflicts, ...conflicts.map(severity)];
  if (device.stale) words.push("stale");
  return words.some((text) => text.toLowerCase().includes(filter));
}

// Puts the rows in the chosen order, the form's row under its device, moving
// only what is out of place; the focused control keeps its focus.
function placeRows() {
  const body = document.querySelector("#devices tbody");
  const focused = document.activeElement;
  const order = [...devices.values()].sort((a, b) => sort.direction * compare(a, b) || a.uid.localeCompare(b.uid));
  const wanted = [];
  for (const device of order) {
    wanted.push(rows.get(device.uid));
    if (markRows.has(device.uid)) wanted.push(markRows.get(device.uid));
    if (device.uid === chosen) wanted.push(formRow());
  }
  let at = body.firstChild;
  for (const row of wanted) {
    if (row !== at) body.insertBefore(row, at);
    else at = at.nextSibling;
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
  if (focused && focused !== document.activeElement && focused.isConnected) focused.focus({ preventScroll: true });
}

function applyFilter() {
  const filter = $("filter").value.trim().toLowerCase();
  let shown = 0;
  for (const [uid, row] of rows) {
    const visible = matches(devices.get(uid), filter);
    row.hidden = !visible;
    if (markRows.has(uid)) markRows.get(uid).hidden = !visible;
    shown += visible ? 1 : 0;
  }
  setText($("count"), !devices.size ? "" : shown === devices.size ? `(${devices.size})` : `(${shown} of ${devices.size} shown)`);
  $("no-match").hidden = !devices.size || shown > 0;
  showChoice();
}

// The problems, above the list whatever its order: serve's words for each,
// and each device's UID a button that brings its row into view.
function showProblems(problems) {
  const list = $("problems");
  const key = JSON.stringify(problems);
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...problems.map((problem) => {
    const item = document.createElement("li");
    item.append(`${problem.text}: `);
    for (const uid of problem.uids) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "problem-uid";
      button.textContent = uid;
      button.setAttribute("aria-label", `Show device ${uid}`);
      button.addEventListener("click", () => reveal(uid));
      item.append(button, " ");
    }
    return item;
  }));
  list.hidden = problems.length === 0;
}

// Brings a device's row into view, clearing a filter that hides it.
function reveal(uid) {
  const row = rows.get(uid);
  if (!row) return;
  if (row.hidden) {
    $("filter").value = "";
    $("problems-only").checked = false;
    applyFilter();
  }
  row.scrollIntoView({ block: "center" });
  row.querySelector(".change-button").focus({ preventScroll: true });
}

// ---- Choosing devices for addresses from A up ----

function choose(uid, on) {
  if (on) selected.add(uid);
  else selected.delete(uid);
  showChoice();
}

function showChoice() {
  for (const uid of [...selected]) if (!devices.has(uid)) selected.delete(uid);
  for (const [uid, row] of rows) {
    const box = row.querySelector(".select-box");
    if (box.checked !== selected.has(uid)) box.checked = selected.has(uid);
  }
  $("bulk").hidden = selected.size === 0;
  setText($("bulk-count"), `${selected.size} chosen:`);
  const shown = [...rows].filter(([, row]) => !row.hidden).map(([uid]) => uid);
  const ticked = shown.filter((uid) => selected.has(uid)).length;
  $("select-all").checked = shown.length > 0 && ticked === shown.length;
  $("select-all").indeterminate = ticked > 0 && ticked < shown.length;
}

function chooseShown(on) {
  for (const [uid, row] of rows) if (!row.hidden) choose(uid, on);
}

// Has serve make the plan (its rules: the addresses others hold passed
// over), then shows its dry run in the plan's section, to apply from there.
async function bulkPlan(event) {
  event.preventDefault();
  const uids = [...document.querySelectorAll("#devices tbody tr[data-uid]")]
    .map((row) => row.dataset.uid).filter((uid) => selected.has(uid));
  const body = {
    uids,
    from: $("bulk-from").value.trim(),
    mask: $("bulk-mask").value.trim(),
    root_ip: $("bulk-root").value.trim(),
  };
  $("bulk-error").textContent = "";
  try {
    const response = await api("/api/plan/bulk", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    if (!response.ok) {
      $("bulk-error").textContent = (await response.json()).error;
      return;
    }
    await dryRun(await response.text());
    $("plan").scrollIntoView({ block: "start" });
  } catch (failure) {
    $("bulk-error").textContent = `No answer from devipctl serve: ${failure}`;
  }
}

function showConflicts() {
  const seen = new Set([...devices.values()].flatMap((device) => device.conflicts || []));
  const list = $("conflicts");
  const words = [...seen].map(conflictText);
  if ([...list.children].map((item) => item.textContent).join("\n") !== words.join("\n")) {
    list.replaceChildren(...words.map((text) => Object.assign(document.createElement("li"), { textContent: text })));
  }
  list.hidden = seen.size === 0;
}

function showDevices(list, fetchedAt) {
  const heard = new Set();
  for (const device of list.devices) {
    heard.add(device.uid);
    device.heardAt = fetchedAt - device.heard_ms_ago;
    devices.set(device.uid, device);
    fillRow(rows.get(device.uid) || makeRow(device.uid), device);
  }
  for (const uid of [...devices.keys()]) {
    if (!heard.has(uid)) {
      devices.delete(uid);
      rows.get(uid).remove();
      rows.delete(uid);
    }
  }
  placeRows();
  applyFilter();
  showConflicts();
  showProblems(list.problems || []);
  showChoice();
  showStatusLine($("forgotten"), list.forgotten_text || "");
  $("empty").hidden = devices.size > 0;
  if (chosen) showChosen();
  tick();
}

function sortBy(key) {
  sort = { key, direction: sort.key === key ? -sort.direction : 1 };
  for (const th of document.querySelectorAll("#devices th[data-key]")) {
    if (th.dataset.key === key) th.setAttribute("aria-sort", sort.direction > 0 ? "ascending" : "descending");
    else th.removeAttribute("aria-sort");
  }
  placeRows();
}

async function poll() {
  const fetchedAt = performance.now();
  try {
    const [list, kept, words] = await Promise.all([
      getJson("/api/devices"),
      getJson("/api/jobs"),
      vocabulary ? vocabulary : getJson("/api/vocabulary"),
    ]);
    vocabulary = words;
    jobs = kept.jobs;
    plans = kept.plans || [];
    showMarks();
    showDevices(list, fetchedAt);
    showJobs();
    setConnected(true, list.listening);
  } catch (failure) {
    setConnected(false, failure.restarted || "devipctl serve is not answering (has it ended?); the list is as last heard");
  }
  setTimeout(poll, Math.max(0, POLL_MS - (performance.now() - fetchedAt)));
}

// ---- The change form, under its row ----

let changeRow = null;  // the table row that holds the form, under its device's row

function formRow() {
  if (!changeRow) {
    changeRow = document.createElement("tr");
    changeRow.id = "change-row";
    const cell = changeRow.insertCell();
    cell.colSpan = 7;
    cell.append($("change"));
  }
  return changeRow;
}

function showChosen() {
  const device = devices.get(chosen);
  setText($("change-uid"), chosen);
  setText($("change-now"), device ? `Now ${device.ip}/${device.mask} on ${device.interface}, last heard ${ago(performance.now() - device.heardAt)}.` : "Not in the list any more.");
}

function markChosen() {
  for (const [uid, row] of rows) {
    row.classList.toggle("chosen", uid === chosen);
    row.querySelector(".change-button").setAttribute("aria-expanded", String(uid === chosen));
  }
}

function openChange(uid) {
  chosen = uid;
  $("change").hidden = false;
  $("form-error").textContent = "";
  $("address").value = "";
  $("mask").value = "";
  showChosen();
  markChosen();
  placeRows();
  $("address").focus();
}

function closeChange() {
  const uid = chosen;
  chosen = null;
  $("change").hidden = true;
  markChosen();
  placeRows();
  const button = uid && rows.get(uid) && rows.get(uid).querySelector(".change-button");
  if (button && !button.disabled) button.focus();
}

function showAddressFields() {
  const takesAddress = $("action").value !== "dhcp-on";
  for (const label of document.querySelectorAll("#change-form .address")) label.hidden = !takesAddress;
}

// The question, then `then` when the operator presses Send. Escape or Cancel sends nothing.
function confirmThen(question, then) {
  const dialog = $("confirm");
  $("confirm-text").textContent = question;
  dialog.onclose = () => {
    if (dialog.returnValue === "send") then();
  };
  dialog.returnValue = "";
  dialog.showModal();
  $("confirm-send").focus();
}

async function review(event) {
  event.preventDefault();
  const error = $("form-error");
  const asked = {
    uid: chosen,
    action: $("action").value,
    address: $("address").value.trim(),
    mask: $("mask").value.trim(),
  };
  let checked;
  try {
    checked = await postChange("/api/check", asked);
  } catch (failure) {
    error.textContent = `No answer from devipctl serve: ${failure}`;
    return;
  }
  if (checked.status !== 200) {
    error.textContent = checked.body.error;  // nothing is sent
    return;
  }
  error.textContent = "";
  confirmThen(checked.body.confirm, () => send(checked.body.change, checked.body.confirm_parts.words));
}

// Queues the change, `words` what it does until its job says; its job's line
// tells the rest. A refusal stays in the form.
async function send(change, words) {
  const error = $("form-error");
  try {
    const queued = await postChange("/api/change", change);
    if (queued.status !== 202) {
      error.textContent = `Not sent (${queued.status}): ${queued.body.error}`;
      return;
    }
    sentWords.set(queued.body.job, words);
    jobs.push(queued.body);
    showJobs();
    updateControls();
    closeChange();
  } catch (failure) {
    error.textContent = `No answer from devipctl serve: ${failure}`;
  }
}

// ---- The jobs ----

// How a finished change reads, coloured by its outcome: ok when devipctl
// would exit 0, a warning when the order was taken but never seen.
function outcomeKind(job) {
  if (inFlight(job)) return "";
  if (job.status === 0) return "ok";
  if (job.change.outcome === "not_verified") return "warn";
  return "bad";
}

// What to do next about a failure: the job's own advice, as devipctl gives it
// (it names the interface, the address), else the outcome's general one.
function advice(job) {
  if (!job.change) return "";
  if (job.change.advice) return job.change.advice;
  const entry = vocabularyEntry("outcomes", "outcome", job.change.outcome);
  return (entry && entry.advice) || "";
}

// What a finished job's outcome word means, in devipctl's words.
function outcomeMeaning(job) {
  if (inFlight(job)) return "";
  const entry = vocabularyEntry("outcomes", "outcome", job.change.outcome);
  return entry ? `${job.change.outcome}: ${entry.meaning}` : job.change.outcome;
}

// A job's change: what the question said it does (its words), or the plan's line.
function jobChange(job) {
  if (sentWords.has(job.job)) return sentWords.get(job.job);
  if (job.change) return job.change.line ? `plan line ${job.change.line}` : job.change.action;
  return "";
}

// A finished job in devipctl's words; what was said on the way only when it adds something.
function jobOutcome(job) {
  if (inFlight(job)) return "";
  return job.message && !job.text.includes(job.message) ? `${job.text} (${job.message})` : job.text;
}

function showJobs() {
  const body = document.querySelector("#jobs tbody");
  const known = new Map([...body.rows].map((row) => [Number(row.dataset.job), row]));
  for (const job of [...jobs].reverse()) {
    let row = known.get(job.job);
    if (!row) {
      row = document.createElement("tr");
      row.dataset.job = job.job;
      for (const label of ["Job", "Device", "Change", "State", "Outcome"]) {
        const td = row.insertCell();
        td.dataset.label = label;
      }
      row.cells[0].textContent = `#${job.job}`;
      row.cells[1].textContent = job.uid;
      row.cells[1].className = "uid";
      body.prepend(row);
      known.set(job.job, row);
    }
    setText(row.cells[2], jobChange(job));
    setText(row.cells[3], jobState(job));
    setText(row.cells[4], jobOutcome(job));
    const meaning = outcomeMeaning(job);
    if (row.cells[4].title !== meaning) row.cells[4].title = meaning;
    row.className = `${jobState(job)} ${outcomeKind(job)}`;
  }
  const order = [...jobs].sort((a, b) => b.job - a.job).map((job) => known.get(job.job));
  order.forEach((row, index) => {
    if (body.rows[index] !== row) body.insertBefore(row, body.rows[index] || null);
  });
  $("jobs").hidden = jobs.length === 0;
  $("jobs-empty").hidden = jobs.length > 0;
  showPlanStates();
  showStatus();
}

// ---- The marks of failed changes, each under its device's row ----

// A device's newest job marks its row when it failed or was not verified,
// until a newer job of the device replaces it or the mark is dismissed.
function showMarks() {
  const newest = new Map();
  for (const job of jobs) {
    if (!newest.has(job.uid) || newest.get(job.uid).job < job.job) newest.set(job.uid, job);
  }
  for (const [uid, markRow] of markRows) {
    const job = newest.get(uid);
    if (!job || String(job.job) !== markRow.dataset.job || dismissed.has(job.job)) {
      markRow.remove();
      markRows.delete(uid);
    }
  }
  for (const [uid, job] of newest) {
    if (markRows.has(uid) || dismissed.has(job.job) || !["bad", "warn"].includes(outcomeKind(job))) continue;
    const markRow = document.createElement("tr");
    markRow.className = `mark ${outcomeKind(job)}`;
    markRow.dataset.job = job.job;
    markRow.dataset.markFor = uid;
    const cell = markRow.insertCell();
    cell.colSpan = 7;
    const text = document.createElement("span");
    text.className = "mark-text";
    text.textContent = jobOutcome(job);
    const next = advice(job);
    const button = document.createElement("button");
    button.type = "button";
    button.className = "dismiss";
    button.textContent = "Dismiss";
    button.setAttribute("aria-label", `Dismiss the mark of device ${uid}`);
    button.addEventListener("click", () => {
      dismissed.add(job.job);
      showMarks();
      placeRows();
    });
    cell.append(text);
    if (next) cell.append(Object.assign(document.createElement("span"), { className: "advice", textContent: next }));
    cell.append(button);
    markRows.set(uid, markRow);
  }
}

// ---- The status area, in view however far the page scrolls ----

function showStatusLine(line, text) {
  setText(line, text);
  line.hidden = !text;
}

// Whatever scrolls into view (a row the keyboard reaches, a problem's device)
// stops below the sticky header, not under it.
function keepClearOfHeader() {
  const height = `${document.querySelector("header").offsetHeight + 8}px`;
  if (document.documentElement.style.scrollPaddingTop !== height) document.documentElement.style.scrollPaddingTop = height;
}

// The jobs in flight, and the newest plan's progress or, once ended, its tally.
function showStatus() {
  const flying = jobs.filter(inFlight);
  const named = flying.slice(0, 4).map((job) => `${job.uid} ${job.state}`).join(", ");
  showStatusLine($("in-flight"), flying.length ? `In flight (${flying.length}): ${named}${flying.length > 4 ? ", ..." : ""}` : "");
  const plan = plans[plans.length - 1];
  const line = $("plan-progress");
  line.hidden = !plan;
  keepClearOfHeader();
  if (!plan) return;
  setText($("plan-progress-text"), plan.ended ? `Plan ended: ${plan.tally_text}.` : `Plan: ${plan.progress}.`);
  line.className = plan.ended ? (plan.failed_lines.length ? "bad" : "ok") : "";
  $("retry-failed").hidden = !plan.ended || !plan.failed_lines.length || !planTexts.has(plan.plan);
  if (planJobs.size && plan.plan === appliedPlan) {
    setText($("plan-summary"), plan.ended ? `Result: ${plan.tally_text}.` : `Running: ${plan.progress}.`);
  }
}

// The failed rows of the newest plan, as a plan of their own (its header and
// those lines), shown as a dry run to apply again.
async function retryFailed() {
  const plan = plans[plans.length - 1];
  const lines = planTexts.get(plan.plan).replace(/^\uFEFF/, "").split("\n");
  const header = lines.find((line) => line.trim() && !line.trim().startsWith("#"));
  await dryRun([header, ...plan.failed_lines.map((number) => lines[number - 1])].join("\n") + "\n");
  $("plan").scrollIntoView({ block: "start" });
}

// ---- A plan, as devipctl apply takes it ----

let planText = null;  // the plan whose dry run is shown
let planAnswer = null;  // its dry run, as serve answered it
let planJobs = new Map();  // plan line -> job id, once applied
let appliedPlan = null;  // the id serve gave the plan shown, once applied

async function readPlan() {
  const file = $("plan-file").files[0];
  if (!file) throw new Error("choose a CSV file first");
  return file.text();
}

function showPlanError(answer) {
  const lines = answer.errors ? `\n${answer.errors.join("\n")}` : "";
  $("plan-error").textContent = `${answer.error}${lines}`;
}

function showPlan(answer) {
  const body = document.querySelector("#plan-rows tbody");
  body.replaceChildren();
  answer.rows.forEach((row, index) => {
    const tr = body.insertRow();
    tr.dataset.line = row.line;
    for (const [label, text] of [["Line", String(row.line)], ["Device", row.uid], ["Plan", answer.lines[index]], ["State", row.plan]]) {
      const td = tr.insertCell();
      td.dataset.label = label;
      td.textContent = text;
    }
    tr.cells[1].className = "uid";
    tr.cells[3].className = "plan-state";
  });
  planAnswer = answer;
  const plan = answer.summary.plan;
  $("plan-summary").textContent = `Dry run: ${answer.summary_text}.`;
  $("plan-apply").textContent = `Apply the plan (${plan.change} change${plan.change === 1 ? "" : "s"})`;
  $("plan-apply").hidden = plan.change === 0;
  $("plan-result").hidden = false;
}

function showPlanStates() {
  for (const tr of document.querySelectorAll("#plan-rows tbody tr")) {
    const id = planJobs.get(Number(tr.dataset.line));
    const job = id && jobs.find((each) => each.job === id);
    if (!job) continue;
    setText(tr.querySelector(".plan-state"), inFlight(job) ? job.state : job.text);
    tr.className = `${jobState(job)} ${outcomeKind(job)}`;
  }
}

// Shows the dry run of a plan's `text`, which Apply then sends.
async function dryRun(text) {
  $("plan-error").textContent = "";
  $("plan-result").hidden = true;
  planJobs = new Map();
  appliedPlan = null;
  planText = text;
  const answer = await post("/api/plan/check", planText, "text/csv");
  if (answer.status !== 200) {
    showPlanError(answer.body);
    return;
  }
  showPlan(answer.body);
}

async function checkPlan() {
  try {
    await dryRun(await readPlan());
  } catch (failure) {
    $("plan-error").textContent = `${failure.message || failure}`;
  }
}

function applyPlan() {
  confirmThen(`Apply the plan: ${planAnswer.summary_text}?`, async () => {
    $("plan-error").textContent = "";
    try {
      const answer = await post("/api/plan/apply", planText, "text/csv");
      if (answer.status !== 202) {
        showPlanError(answer.body);
        return;
      }
      showPlan(answer.body);
      $("plan-apply").hidden = true;
      if (answer.body.jobs.length) {
        appliedPlan = answer.body.jobs[0].plan;
        planTexts.set(appliedPlan, planText);
      }
      for (const job of answer.body.jobs) {
        const row = answer.body.rows.find((each) => each.uid === job.uid && each.plan === "change");
        if (row) {
          planJobs.set(row.line, job.job);
          sentWords.set(job.job, `plan line ${row.line}`);
        }
        jobs.push(job);
      }
      showJobs();
      updateControls();
    } catch (failure) {
      $("plan-error").textContent = `No answer from devipctl serve: ${failure}`;
    }
  });
}

async function download() {
  const response = await api("/api/devices.csv");
  if (!response.ok) return;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(await response.blob());
  link.download = "devices.csv";
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

$("change-form").addEventListener("submit", review);
$("change").addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    event.preventDefault();
    closeChange();
  }
});
$("action").addEventListener("change", showAddressFields);
$("close-change").addEventListener("click", closeChange);
$("download").addEventListener("click", download);
$("filter").addEventListener("input", applyFilter);
$("plan-check").addEventListener("click", checkPlan);
$("plan-apply").addEventListener("click", applyPlan);
$("problems-only").addEventListener("change", applyFilter);
$("select-all").addEventListener("change", (event) => chooseShown(event.target.checked));
$("bulk").addEventListener("submit", bulkPlan);
$("retry-failed").addEventListener("click", retryFailed);
for (const button of document.querySelectorAll("#devices .sort")) {
  button.addEventListener("click", () => sortBy(button.dataset.key));
}
showAddressFields();
window.addEventListener("resize", keepClearOfHeader);
setInterval(tick, 500);
poll();
