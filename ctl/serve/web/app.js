// devipctl serve's page: polls the live list, checks a change with the same
// rules as devipctl set-ip, asks before sending, and shows what came of it.
"use strict";

const TOKEN = document.querySelector('meta[name="devip-token"]').content;
const POLL_MS = 1000;
let devices = [];
let busy = [];
let chosen = null;  // the device the change form is for

// ---- The rules of devipctl's input (ctl/core/input.cpp), message for message ----

function notAddress(what, text) {
  return `${what} "${text}" is not an IPv4 address (four numbers 0-255 joined by dots)`;
}

// An IPv4 address as one number, or null: four decimal numbers 0-255, no leading zeros.
function dotted(text) {
  const parts = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!parts) return null;
  let value = 0;
  for (const part of parts.slice(1)) {
    if ((part.length > 1 && part[0] === "0") || Number(part) > 255) return null;
    value = value * 256 + Number(part);
  }
  return value;
}

function quad(value) {
  return [24, 16, 8, 0].map((shift) => (value >>> shift) & 255).join(".");
}

function prefixMask(prefix) {
  return prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0;
}

function contiguous(mask) {
  const inverted = ~mask >>> 0;
  return ((inverted & (inverted + 1)) >>> 0) === 0;
}

// Checks ADDRESS with MASK, or A/P with MASK empty. Returns {address, mask} or {error}.
function checkAddress(addressText, maskText) {
  let address;
  let mask;
  const slash = addressText.indexOf("/");
  if (slash >= 0) {
    if (maskText !== "") {
      return { error: `"${addressText}" has a prefix length and a mask "${maskText}" follows: give only one of them` };
    }
    const prefix = addressText.slice(slash + 1);
    if (!/^[0-9]{1,2}$/.test(prefix) || Number(prefix) > 32) {
      return { error: `prefix length "${prefix}" in "${addressText}" is not 0 to 32` };
    }
    address = dotted(addressText.slice(0, slash));
    if (address === null) return { error: notAddress("address", addressText.slice(0, slash)) };
    mask = prefixMask(Number(prefix));
  } else {
    address = dotted(addressText);
    if (address === null) return { error: notAddress("address", addressText) };
    if (maskText === "") {
      return { error: `no mask for ${addressText}: give MASK or write ${addressText}/PREFIX` };
    }
    mask = dotted(maskText);
    if (mask === null) return { error: notAddress("mask", maskText) };
    if (!contiguous(mask)) return { error: `mask ${maskText} is not contiguous (ones, then zeros)` };
  }
  // A /31 or /32 has no network or broadcast address to avoid.
  const hostBits = ~mask >>> 0;
  if (hostBits > 1) {
    const host = (address & hostBits) >>> 0;
    if (host === 0 || host === hostBits) {
      const which = host === 0 ? "network" : "broadcast";
      return { error: `${quad(address)} is the ${which} address of mask ${quad(mask)}` };
    }
  }
  return { address: quad(address), mask: quad(mask) };
}

// The change the form describes, checked: {uid, action, address, mask} or {error}.
function checkChange(uid, action, addressText, maskText) {
  if (action === "dhcp-on") {
    return { uid, action, address: "", mask: "" };
  }
  const checked = checkAddress(addressText, maskText);
  if (checked.error) return checked;
  return { uid, action, address: addressText, mask: maskText };
}
window.devipCheckChange = checkChange;  // the browser test compares it with the server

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

function showDevices() {
  const body = document.querySelector("#devices tbody");
  body.replaceChildren();
  for (const device of devices) {
    const row = body.insertRow();
    row.dataset.uid = device.uid;
    if (busy.includes(device.uid)) row.classList.add("busy");
    if (device.heard_ms_ago > 10000) row.classList.add("stale");
    cell(row, device.uid, "uid");
    cell(row, device.ip, "ip");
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

const ACTION_WORDS = {
  "set-ip": "set the IP address to",
  "set-root-ip": "set the root IP address to",
  "dhcp-on": "switch DHCP on",
  "dhcp-off": "switch DHCP off and set the IP address to",
};

function describe(change) {
  const words = ACTION_WORDS[change.action];
  if (change.action === "dhcp-on") return words;
  const checked = checkAddress(change.address, change.mask);
  return `${words} ${checked.address}/${checked.mask}`;
}

function review(event) {
  event.preventDefault();
  const change = checkChange(chosen, document.getElementById("action").value,
                             document.getElementById("address").value.trim(),
                             document.getElementById("mask").value.trim());
  const error = document.getElementById("form-error");
  if (change.error) {
    error.textContent = change.error;  // nothing is sent
    return;
  }
  error.textContent = "";
  const device = devices.find((d) => d.uid === chosen);
  const now = device ? ` (now ${device.ip}/${device.mask})` : "";
  document.getElementById("confirm-text").textContent = `Device ${chosen}${now}: ${describe(change)}?`;
  const dialog = document.getElementById("confirm");
  dialog.onclose = () => {
    if (dialog.returnValue === "send") send(change);
  };
  dialog.returnValue = "";
  dialog.showModal();
}

function settings(value) {
  return value ? `${value.ip}/${value.mask}` : "?";
}

// The outcome in words, as devipctl prints it, with its code.
function outcomeWords(outcome) {
  const change = outcome.after && outcome.action !== "dhcp-on"
    ? `${outcome.action} ${settings(outcome.before)} -> ${settings(outcome.after)}`
    : outcome.action;
  let words;
  let kind = "bad";
  if (outcome.result === undefined) {
    words = `not sent: ${outcome.message}`;
  } else if (outcome.result !== 0) {
    words = `failed: ${outcome.reason}`;
  } else if (outcome.verified === true) {
    words = "done, verified";
    kind = "ok";
  } else if (outcome.verified === false) {
    words = `confirmed, but not verified: the device did not announce ${settings(outcome.after)}`;
    kind = "warn";
  } else {
    words = "done (not visible in announcements, so not verified)";
    kind = "ok";
  }
  const code = outcome.result === undefined ? "" : ` (code ${outcome.result})`;
  return { text: `${outcome.uid}: ${change}: ${words}${code}`, kind, words };
}

function verifiedWords(outcome) {
  if (outcome.verified === true) return "yes";
  if (outcome.verified === false) return "no";
  return "not visible";
}

async function send(change) {
  const box = document.getElementById("outcome");
  box.className = "";
  box.textContent = `Sending to ${change.uid}: ${describe(change)}...`;
  try {
    const response = await api("/api/change", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(change),
    });
    const answer = await response.json();
    if (!response.ok) {
      box.className = "bad";
      box.textContent = `Refused (${response.status}): ${answer.error}`;
      return;
    }
    const words = outcomeWords(answer);
    box.className = words.kind;
    box.textContent = words.text;
  } catch (failure) {
    box.className = "bad";
    box.textContent = `No answer from devipctl serve: ${failure}`;
  }
  showChanges();
}

async function showChanges() {
  const response = await api("/api/changes");
  if (!response.ok) return;
  const body = document.querySelector("#changes tbody");
  body.replaceChildren();
  for (const outcome of (await response.json()).changes) {
    const row = body.insertRow();
    const words = outcomeWords(outcome);
    cell(row, outcome.time);
    cell(row, outcome.uid, "uid");
    cell(row, outcome.after ? `${outcome.action} ${settings(outcome.after)}` : outcome.action);
    cell(row, words.words);
    cell(row, outcome.result === undefined ? "-" : String(outcome.result));
    cell(row, verifiedWords(outcome));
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
