// devipctl serve's page: polls the live list, has the server check a change
// (devipctl's own rules and words), asks before sending, queues it as a job
// and shows what came of it.
"use strict";

const TOKEN = document.querySelector('meta[name="devip-token"]').content;
const POLL_MS = 1000;
let devices = [];
let busy = [];
let chosen = null;  // the device the change form is for

// ---- Talking to devipctl serve ----

async function api(path, options = {}) {
  const headers = Object.assign({ "X-Devip-Token": TOKEN }, options.headers || {});
  return fetch(path, Object.assign({}, options, { headers, cache: "no-store" }));
}

function ago(ms) {
  if (ms < 1500) return "just now";
  const seconds = Math.round(ms / 1000);
  if (seconds < 120) return `${seconds} s ago`;
  return `${Math.round(seconds / 60)} min ago`;
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// What each conflict word means, for the row's hover and the lines under the table.
const CONFLICTS = {
  duplicate_ip: "another device announces the same IP address",
  local_address: "the device's IP address is one of this PC's own",
  no_local_subnet:
    "no interface of this PC shares the device's subnet; changes still reach it, ordinary IP traffic does not",
};

function conflictText(word) {
  return `${word}: ${CONFLICTS[word] || "see devipctl list"}`;
}

function showConflicts() {
  const seen = new Set(devices.flatMap((device) => device.conflicts || []));
  const list = document.getElementById("conflicts");
  list.replaceChildren();
  for (const word of seen) {
    const item = document.createElement("li");
    item.textContent = conflictText(word);
    list.append(item);
  }
  list.hidden = seen.size === 0;
}

function showDevices() {
  const body = document.querySelector("#devices tbody");
  body.replaceChildren();
  for (const device of devices) {
    const row = body.insertRow();
    row.dataset.uid = device.uid;
    if (busy.includes(device.uid)) row.classList.add("busy");
    if (device.heard_ms_ago > 10000) row.classList.add("stale");
    cell(row, device.uid, "uid");
    const conflicts = device.conflicts || [];
    const ip = cell(row, device.ip, "ip");
    if (conflicts.length) {
      row.classList.add("conflict");
      const mark = document.createElement("span");
      mark.className = "conflict-mark";
      mark.textContent = ` ! ${conflicts.join(", ")}`;
      ip.title = conflicts.map(conflictText).join("\n");
      ip.append(mark);
    }
    cell(row, device.mask, "mask");
    cell(row, device.interface);
    cell(row, busy.includes(device.uid) ? "being changed" : ago(device.heard_ms_ago), "heard");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "change-button";
    button.textContent = "Change";
    button.addEventListener("click", () => openChange(device.uid));
    row.insertCell().append(button);
  }
  document.getElementById("count").textContent = devices.length ? `(${devices.length})` : "";
  document.getElementById("empty").hidden = devices.length > 0;
  showConflicts();
  if (chosen) showChosen();
}

async function poll() {
  try {
    const response = await api("/api/devices");
    if (response.ok) {
      const list = await response.json();
      devices = list.devices;
      busy = list.busy;
      document.getElementById("listening").textContent = list.listening;
      showDevices();
    } else {
      document.getElementById("listening").textContent = `devipctl serve answered ${response.status}`;
    }
  } catch (failure) {
    document.getElementById("listening").textContent = "devipctl serve is not answering (has it ended?)";
  }
  setTimeout(poll, POLL_MS);
}

// ---- The change form, its confirmation and the outcome ----

function showChosen() {
  const device = devices.find((d) => d.uid === chosen);
  document.getElementById("change-uid").textContent = chosen;
  document.getElementById("change-now").textContent = device
    ? `Now ${device.ip}/${device.mask} on ${device.interface}.`
    : "Not in the list any more.";
}

function openChange(uid) {
  chosen = uid;
  document.getElementById("change").hidden = false;
  document.getElementById("form-error").textContent = "";
  document.getElementById("address").value = "";
  document.getElementById("mask").value = "";
  showChosen();
  document.getElementById("address").focus();
}

function showAddressFields() {
  const takesAddress = document.getElementById("action").value !== "dhcp-on";
  for (const label of document.querySelectorAll("#change-form .address")) label.hidden = !takesAddress;
}

// Posts a change as JSON; returns {status, body}.
async function postChange(path, change) {
  const response = await api(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(change),
  });
  return { status: response.status, body: await response.json() };
}

async function review(event) {
  event.preventDefault();
  const error = document.getElementById("form-error");
  const asked = {
    uid: chosen,
    action: document.getElementById("action").value,
    address: document.getElementById("address").value.trim(),
    mask: document.getElementById("mask").value.trim(),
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
  document.getElementById("confirm-text").textContent = checked.body.confirm;
  const dialog = document.getElementById("confirm");
  dialog.onclose = () => {
    if (dialog.returnValue === "send") send(checked.body.change, checked.body.confirm);
  };
  dialog.returnValue = "";
  dialog.showModal();
}

// How a finished change reads: devipctl's own words, coloured by its outcome.
function outcomeKind(change) {
  if (change.outcome === "done" || change.outcome === "unchanged") return "ok";
  if (change.outcome === "not_verified") return "warn";
  return "bad";
}

// A finished job in devipctl's words, with what was said on the way.
function outcomeText(job) {
  return job.message ? `${job.text} (${job.message})` : job.text;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for a job to end; returns it.
async function awaitJob(id) {
  for (;;) {
    const response = await api(`/api/jobs/${id}`);
    if (!response.ok) throw new Error(`job ${id}: devipctl serve answered ${response.status}`);
    const job = await response.json();
    if (job.state === "done") return job;
    await sleep(300);
  }
}

async function send(change, question) {
  const box = document.getElementById("outcome");
  box.className = "";
  box.textContent = `Sending: ${question.replace(/\?$/, "")}...`;
  try {
    const queued = await postChange("/api/change", change);
    if (queued.status !== 202) {
      box.className = "bad";
      box.textContent = `Refused (${queued.status}): ${queued.body.error}`;
      return;
    }
    const done = await awaitJob(queued.body.job);
    box.className = outcomeKind(done.change);
    box.textContent = outcomeText(done);
  } catch (failure) {
    box.className = "bad";
    box.textContent = `No answer from devipctl serve: ${failure}`;
  }
  showChanges();
}

function verifiedWords(change) {
  if (change.verified === true) return "yes";
  if (change.verified === false) return "no";
  return "-";
}

async function showChanges() {
  const response = await api("/api/changes");
  if (!response.ok) return;
  const body = document.querySelector("#changes tbody");
  body.replaceChildren();
  for (const job of (await response.json()).changes) {
    const change = job.change;
    const row = body.insertRow();
    cell(row, job.time);
    cell(row, job.uid, "uid");
    cell(row, change.action);
    cell(row, change.reason);
    cell(row, String(change.result));
    cell(row, verifiedWords(change));
  }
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

document.getElementById("change-form").addEventListener("submit", review);
document.getElementById("action").addEventListener("change", showAddressFields);
document.getElementById("close-change").addEventListener("click", () => {
  chosen = null;
  document.getElementById("change").hidden = true;
});
document.getElementById("download").addEventListener("click", download);
showAddressFields();
showChanges();
poll();
