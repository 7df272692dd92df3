// Development console for pemrox-agent: plain DOM, no framework, no build step.
// Everything shown that comes from the agent, the central server or the user is put into the page
// as text (textContent / createElement), never parsed as markup.
"use strict";

const FILTERS = [["전체", "All", "total_count"], ["예약", "Scheduled", "scheduled_count"],
                 ["수동", "Manual", "manual_count"]];
const DOWNLOAD_STEPS = { started: 10, extracting: 40, installing: 70, completed: 100 };
const SERIES = ["hourly", "daily", "weekly", "monthly"];
const ERROR_CODES = {
  NO_WORKER_AVAILABLE: "No free worker slot.",
  CENTRAL_SERVER_COMM_ERROR: "The central server could not be reached.",
  TOKEN_EXPIRED: "The sign-in has expired: sign in again.",
  TOKEN_LOST: "The sign-in was replaced by another one: sign in again.",
  WORKER_INFO_REFRESH_FAILED: "The worker list could not be refreshed: sign in again.",
  UNKNOWN_AUTH_ERROR: "The central server refused the run.",
};
const PAGE = 20;
// Runs that are not over: marked in the workflow list and the log, with a Stop button.
const LIVE = new Set(["run", "waiting_approval"]);
const LIVE_NAMES = { run: "running", waiting_approval: "waiting for approval" };
// The newest runs looked at for live marks and for the run a toast leads to.
const LIVE_PAGE = 100;
// Scheduled runs and peers' runs send no notification: while a view with live marks is open,
// they are looked for again this often (a notification looks at once).
const LIVE_POLL_MS = 5000;
// The output message of a run that the user stopped (a waiting run's rejection reason then).
const STOPPED_TEXT = "사용자가 실행을 중지했습니다.";
// Notifications about a run, and the statuses of the run each one leads to: the newest run of
// its workflow in one of them.
const RUN_NOTIFICATIONS = {
  workflow_start: ["run"], workflow_resume: ["run"], workflow_complete: ["success", "error"],
  workflow_rejected: ["rejected"], workflow_waiting_approval: ["waiting_approval"],
};

const state = {
  agent: "", central: "", online: true, retryTimer: null, ws: null, wsDelay: 1000,
  pingTimer: null, signedIn: false, view: "dashboard",
  notifications: new Map(), stored: new Set(), downloads: new Map(),
  filter: "전체", logOffset: 0, keyword: "", series: "daily", selectedLog: null, dir: null,
  reminderOffset: 0, peer: null, peerTab: "workflows", peerDir: "", found: null,
  live: [], liveTimer: null, liveGeneration: 0,
};

// ---------------------------------------------------------------------------------------------
// DOM helpers

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") node.textContent = String(v);
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(node.dataset, v);
    else node.setAttribute(k, v === true ? "" : String(v));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    node.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

function svg(tag, attrs, text) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function statusBadge(status) {
  return el("span", { class: `status ${String(status)}`, text: status });
}

function pretty(value) {
  return typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

function ms(value) {
  if (value === null || value === undefined) return "–";
  const n = Number(value);
  return n >= 1000 ? `${(n / 1000).toFixed(1)} s` : `${Math.round(n)} ms`;
}

function bytes(n) {
  if (n === null || n === undefined) return "";
  if (n < 1024) return `${n} B`;
  if (n < 1 << 20) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1 << 20)).toFixed(1)} MiB`;
}

// Every time the agent writes is Korean time text without a zone ("2024-05-06 07:08:09"; a peer
// link's time also "2024-05-06T07:08:09.123456"). The console shows every time in that one zone,
// its own clock's too, and labels each one with it.
const ZONE = "KST";
const ZONE_TITLE = "Korean time (UTC+9), the zone of every time in this console";
const KST_OFFSET_MS = 9 * 3600 * 1000;
const TIME_TEXT = /^(\d{4}-\d\d-\d\d)[ T](\d\d:\d\d:\d\d)(?:\.\d{1,9})?$/;

// The time as shown, "2024-05-06 07:08:09 KST"; text that is not a time is shown as it came.
function timeText(text) {
  const m = TIME_TEXT.exec(String(text));
  return m ? `${m[1]} ${m[2]} ${ZONE}` : String(text);
}

// A time as an element; `absent` stands for a missing one.
function when(text, absent = "–") {
  if (text === null || text === undefined || text === "") {
    return el("span", { class: "muted", text: absent });
  }
  const m = TIME_TEXT.exec(String(text));
  if (!m) return el("span", { text: String(text) });
  return el("time", { class: "kst", datetime: `${m[1]}T${m[2]}+09:00`, title: ZONE_TITLE,
    text: `${m[1]} ${m[2]} ${ZONE}` });
}

// The browser's clock now, as Korean time text.
function kstNow() {
  return new Date(Date.now() + KST_OFFSET_MS).toISOString().slice(0, 19).replace("T", " ");
}

const TOASTS_SHOWN = 3;

// A toast; with `open`, it has a link that calls open (it leads to the run it tells of). Only
// the link takes clicks: the rest of a toast lets them through to the page under it.
function toast(text, kind, open) {
  const box = document.getElementById("toasts");
  const t = el("div", { class: `toast ${kind || ""}${open ? " link" : ""}`, text });
  if (open) {
    t.append(" ", el("a", { class: "toast-open", href: "#runs", text: "Open run →",
      onclick: (e) => { e.preventDefault(); t.remove(); open(); } }));
  }
  box.appendChild(t);
  while (box.children.length > TOASTS_SHOWN) box.firstChild.remove();
  setTimeout(() => t.remove(), open ? 8000 : 5000);
}

// The text of an answer with `status` false: its message, else its error code explained, else
// its error (a peer that did not answer in time gives only that).
function refusal(answer) {
  if (answer && answer.message) return String(answer.message);
  if (answer && answer.error_code) {
    const code = String(answer.error_code);
    return `${code}: ${Object.hasOwn(ERROR_CODES, code) ? ERROR_CODES[code] : "refused"}`;
  }
  if (answer && answer.error) return String(answer.error);
  return "Refused: " + JSON.stringify(answer);
}

// ---------------------------------------------------------------------------------------------
// Talking to the agent

class ApiError extends Error {
  constructor(status, text) { super(text); this.status = status; }
}

function errorText(status, data, raw) {
  if (data && typeof data.detail === "string") return data.detail;
  if (data && data.detail !== undefined) return `HTTP ${status}: ${JSON.stringify(data.detail)}`;
  return `HTTP ${status}${raw ? ": " + raw.slice(0, 300) : ""}`;
}

function agentUrl(path, query) {
  const url = new URL(state.agent + path);
  for (const [k, v] of Object.entries(query || {})) {
    if (v !== undefined && v !== null) url.searchParams.set(k, String(v));
  }
  return url.toString();
}

async function api(method, path, options = {}) {
  const init = { method, headers: Object.assign({}, options.headers) };
  if (options.json !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(options.json);
  }
  let response;
  try {
    response = await fetch(agentUrl(path, options.query), init);
  } catch (e) {
    connectionLost();
    throw new ApiError(0, `The agent at ${state.agent} does not answer (${e.message}).`);
  }
  connectionBack();
  const raw = await response.text();
  let data = null;
  try { data = raw ? JSON.parse(raw) : null; } catch (e) { data = null; }
  if (!response.ok) throw new ApiError(response.status, errorText(response.status, data, raw));
  return data;
}

async function own(method, path, json) {
  const init = { method, headers: {} };
  if (json !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(json);
  }
  const response = await fetch(path, init);
  const data = await response.json();
  if (!response.ok) throw new ApiError(response.status, errorText(response.status, data, ""));
  return data;
}

function connectionLost() {
  if (!state.online) return;
  state.online = false;
  const banner = document.getElementById("banner");
  banner.hidden = false;
  banner.textContent = `Lost the connection to the agent at ${state.agent}. Retrying…`;
  scheduleRetry(1000);
}

function scheduleRetry(delay) {
  clearTimeout(state.retryTimer);
  state.retryTimer = setTimeout(async () => {
    try {
      await fetch(agentUrl("/"));
    } catch (e) {
      const banner = document.getElementById("banner");
      banner.textContent = `Lost the connection to the agent at ${state.agent}. ` +
        `Retrying every ${Math.round(Math.min(delay * 2, 10000) / 1000)} s…`;
      scheduleRetry(Math.min(delay * 2, 10000));
      return;
    }
    connectionBack();
  }, delay);
}

// The agent answers again (to the retry or to any other request): the view drawn meanwhile
// shows the failure, so it is drawn again.
function connectionBack() {
  if (state.online) return;
  state.online = true;
  clearTimeout(state.retryTimer);
  document.getElementById("banner").hidden = true;
  if (!state.ws) connectCore();
  render();
}

// ---------------------------------------------------------------------------------------------
// The core socket: notifications and download progress

function setLive(on, text) {
  const live = document.getElementById("live");
  live.className = on ? "pill" : "pill off";
  live.textContent = text;
}

function connectCore() {
  if (state.ws) return;
  const ws = new WebSocket(state.agent.replace(/^http/, "ws") + "/ws/core");
  state.ws = ws;
  ws.onopen = () => {
    state.wsDelay = 1000;
    setLive(true, "live: connected");
    clearInterval(state.pingTimer);
    state.pingTimer = setInterval(() => ws.send(JSON.stringify({ type: "ping" })), 25000);
  };
  ws.onmessage = (event) => {
    let message;
    try { message = JSON.parse(event.data); } catch (e) { return; }
    if (message.type === "notification") receiveNotification(message);
    else if (message.type === "workflow_download") receiveDownload(message);
    else if (message.status === false) toast(String(message.message), "error");
  };
  ws.onclose = () => {
    clearInterval(state.pingTimer);
    state.ws = null;
    const wait = state.wsDelay;
    state.wsDelay = Math.min(wait * 2, 10000);
    setLive(false, `live: reconnecting in ${Math.round(wait / 1000)} s`);
    setTimeout(connectCore, wait);
  };
}

function receiveNotification(m) {
  const known = state.notifications.get(m.notification_id);
  state.notifications.set(m.notification_id, {
    notification_id: m.notification_id, type: m.notification_type, message: m.message,
    action_type: m.action_type, action_target: m.action_target, created_at: m.created_at,
    is_read: known ? known.is_read : 0, read_at: known ? known.read_at : null,
  });
  const aboutRun = Object.hasOwn(RUN_NOTIFICATIONS, String(m.action_type)) &&
    m.action_target !== null && m.action_target !== undefined;
  if (!known) {
    toast(String(m.message), m.notification_type === "error" ? "error" : "",
      aboutRun ? () => openRunOf(String(m.action_type), String(m.action_target)) : null);
  }
  updateUnread();
  // The live marks and the log are brought up to date in place.
  if (aboutRun || m.action_type === "no_worker" || m.action_type === "workflow_error") {
    scheduleLive(0);
  }
  // Views that show what a notification changes are redrawn, unless the user is typing there.
  const typing = document.activeElement && document.activeElement.closest &&
    document.activeElement.closest("#view input, #view select");
  if (["notifications", "approvals", "dashboard"].includes(state.view) && !typing) {
    render();
  }
}

// The newest runs, newest first (for live marks and for the run a toast leads to).
async function newestRuns() {
  return listOf((await api("GET", "/log", { query: { limit: LIVE_PAGE, offset: 0 } })).data);
}

// Opens the run a notification tells of: the newest run of its workflow in the statuses it
// names (the one waiting at its approval for an approval's notification), else the newest one.
async function openRunOf(actionType, target) {
  try {
    let workflowId = target;
    if (actionType === "workflow_waiting_approval") {
      const pending = listOf((await api("GET", "/workflow/approval/pending")).data);
      const approval = pending.find((a) => String(a.approval_id) === target);
      if (!approval) { location.hash = "#approvals"; return; }
      workflowId = String(approval.workflow_id);
    }
    const runs = (await newestRuns()).filter((l) => String(l.workflow_id) === workflowId);
    const statuses = RUN_NOTIFICATIONS[actionType] || [];
    const run = runs.find((l) => statuses.includes(l.status)) || runs[0];
    if (!run) { toast(`No run of ${workflowId} among the newest ${LIVE_PAGE}.`, "error"); return; }
    openRun(Number(run.log_id));
  } catch (e) { toast(e.message, "error"); }
}

// The execution log with the run's record open.
function openRun(logId) {
  state.selectedLog = logId;
  state.logOffset = 0;
  state.keyword = "";
  if (location.hash === "#runs") render();
  else location.hash = "#runs";
}

// Live marks: while the workflow list or the log is open, it is brought up to date in place
// (no redraw of the view) when a notification tells of a run, and every LIVE_POLL_MS.
function liveViewOpen() {
  return state.signedIn && (state.view === "workflows" || state.view === "runs");
}

function scheduleLive(delay) {
  clearTimeout(state.liveTimer);
  state.liveTimer = null;
  if (liveViewOpen()) state.liveTimer = setTimeout(liveTick, delay);
}

async function liveTick() {
  state.liveTimer = null;
  if (!liveViewOpen()) return;
  if (!document.hidden) {
    const generation = ++state.liveGeneration;
    try {
      if (state.view === "workflows") await refreshWorkflowMarks(generation);
      else await refreshLogPage(generation);
    } catch (e) {
      // A lost agent is shown by the banner; the next look tries again.
    }
  }
  if (state.liveTimer === null) scheduleLive(LIVE_POLL_MS);  // unless a notification asked again
}

function receiveDownload(m) {
  state.downloads.set(m.workflow_id, m);
  const row = document.querySelector(`[data-download="${CSS.escape(m.workflow_id)}"]`);
  if (row) showProgress(row, m);
  if (m.status === "completed") toast(`${m.workflow_name}: ${m.message}`);
  if (m.status === "failed") toast(`${m.workflow_name}: ${m.message}`, "error");
}

function updateUnread() {
  const n = [...state.notifications.values()].filter((x) => !x.is_read).length;
  document.getElementById("unread").textContent = n ? String(n) : "";
}

// ---------------------------------------------------------------------------------------------
// Views

const VIEWS = {};

let renders = 0;

async function render() {
  const generation = ++renders;
  closeViewSocket();
  const main = document.getElementById("view");
  const name = state.signedIn ? state.view : "signin";
  for (const a of document.querySelectorAll("#nav a[data-view]")) {
    a.classList.toggle("active", a.dataset.view === name);
  }
  const fresh = el("div", { class: `view view-${name}` });
  try {
    await VIEWS[name](fresh);
  } catch (e) {
    fresh.appendChild(el("p", { class: "error view-error", text: e.message }));
  }
  if (generation !== renders) return;  // a later render supersedes this
  main.replaceChildren(fresh);
  scheduleLive(LIVE_POLL_MS);
}

// A live stream that belongs to the open view: drawing any view closes it, so a stream never
// outlives the view that shows it.
let viewSocket = null;

function closeViewSocket() {
  if (!viewSocket) return;
  const ws = viewSocket;
  viewSocket = null;
  ws.onclose = null;
  ws.close();
}

// Opens `path` on the agent; each message parsed as JSON goes to onMessage, and the socket's
// state is written into `status`.
function openViewSocket(path, status, onMessage) {
  closeViewSocket();
  const ws = new WebSocket(state.agent.replace(/^http/, "ws") + path);
  viewSocket = ws;
  status.className = "pill off";
  status.textContent = "connecting";
  ws.onopen = () => {
    status.className = "pill";
    status.textContent = "connected";
  };
  ws.onmessage = (event) => {
    let message;
    try { message = JSON.parse(event.data); } catch (e) { return; }
    if (message && typeof message === "object") onMessage(message);
  };
  ws.onclose = () => {
    if (viewSocket === ws) viewSocket = null;
    status.className = "pill off";
    status.textContent = "closed: choose the view again to reconnect";
  };
}

// A delete button asks once more: the first click arms it, the second one answers true.
function confirmedTwice(button) {
  if (button.dataset.armed === "1") return true;
  button.dataset.armed = "1";
  button.textContent = "Really delete?";
  return false;
}

function errorLine(container) {
  const line = el("p", { class: "error action-error" });
  container.appendChild(line);
  return (e) => { line.textContent = e ? (e.message || String(e)) : ""; };
}

VIEWS.signin = async (root) => {
  const user = el("input", { id: "signin-user", value: "demo", autocomplete: "username" });
  const message = el("p", { class: "error" });
  const submit = el("button", {
    id: "signin-submit", class: "primary", type: "submit", text: "Sign in",
  });
  const form = el("form", { class: "card signin" },
    el("h2", { text: "Sign in" }),
    el("p", { class: "muted", text: "The stand-in central server grants this computer's " +
      "worker slots to any user name; the agent keeps the sign-in." }),
    el("label", { for: "signin-user", text: "User name" }), user, el("div", { class: "row" },
      submit), message);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    submit.disabled = true;
    message.textContent = "";
    try {
      const login = await own("POST", "/central/login", { username: user.value });
      if (!login.status) throw new Error(refusal(login));
      const done = await api("POST", "/setting/init/worker", {
        headers: { Authorization: `Bearer ${login.token}` },
        json: { worker_data: login.workers },
      });
      if (!done || done.status !== true) throw new Error(refusal(done));
      await checkSignIn();
      render();
    } catch (e) {
      message.textContent = e.message;
    } finally {
      submit.disabled = false;
    }
  });
  root.appendChild(form);
};

VIEWS.dashboard = async (root) => {
  append(root, [el("h2", { text: "Dashboard" }), dashboardParts(await api("GET", "/dashboard"))]);
};

const DASHBOARD_COUNTS = [
  ["success_count", "Successful runs today"], ["error_count", "Failed runs today"],
  ["run_count", "Running now (today)"], ["waiting_approval_count", "Waiting for approval"],
  ["rejected_count", "Rejected today"], ["worker_count", "Worker slots"],
];
const DASHBOARD_DURATIONS = [["today_duration", "Run time today"],
  ["yesterday_duration", "Run time yesterday"], ["total_duration", "Run time in all"],
  ["avg_duration", "Average successful run"]];

// The figures and latest lists of a dashboard answer: this agent's own or a peer's.
function dashboardParts(d) {
  return [
    el("p", { class: "muted", text: d.is_cached ? "Figures from the last minute's cache." :
      "Figures computed just now." }),
    el("div", { class: "cards" },
      DASHBOARD_COUNTS.map(([k, label]) => figure(d[k], label, k)),
      DASHBOARD_DURATIONS.map(([k, label]) => figure(ms(d[k]), label, k))),
    el("h3", { text: "Latest workflows" }), table(["Workflow", "Last run"],
      listOf(d.workflows).map((w) => [w.name, when(w.last_runtime, "never")])),
    el("h3", { text: "Latest runs" }), table(["Run", "Workflow", "Started", "Status"],
      listOf(d.logs).map((l) => [`#${l.log_id}`, l.name, when(l.started_at),
        statusBadge(l.status)])),
  ];
}

// The objects of a list that came from outside (anything else in it, or a non-list, is dropped).
function listOf(value) {
  return Array.isArray(value) ? value.filter((x) => x && typeof x === "object") : [];
}

function figure(value, label, key) {
  return el("div", { class: "figure", dataset: { figure: key } },
    el("div", { class: "value", text: value }), el("div", { class: "label", text: label }));
}

function table(headings, rows, rowAttrs) {
  return el("table", {},
    el("thead", {}, el("tr", {}, headings.map((h) => el("th", { text: h })))),
    el("tbody", {}, rows.length ? rows.map((cells, i) =>
      el("tr", rowAttrs ? rowAttrs(i) : {}, cells.map((c) => el("td", {}, c))))
      : el("tr", {}, el("td", { colspan: headings.length, class: "muted", text: "Nothing yet." }))));
}

VIEWS.install = async (root) => {
  root.appendChild(el("h2", { text: "Install sample workflows" }));
  root.appendChild(el("p", { class: "muted", text: "Packages sealed from examples/ and served " +
    "by the stand-in central server. Progress arrives over the core socket." }));
  const catalogue = await own("GET", "/central/packages");
  const installed = await api("GET", "/workflow", { query: { limit: 1000 } });
  const have = new Set((installed.data || []).map((w) => w.workflow_id));
  for (const p of catalogue.packages) {
    const w = p.workflow;
    const fail = el("p", { class: "error" });
    const button = el("button", { class: "primary install", text: have.has(w.workflow_id) ?
      "Installed" : "Install", disabled: have.has(w.workflow_id) });
    const card = el("div", { class: "card package", dataset: { download: w.workflow_id } },
      el("strong", { text: w.name }), " ", el("span", { class: "muted", text: w.workflow_id }),
      el("p", { text: w.desc }),
      el("div", { class: "row" }, button, el("progress", { max: 100, value: 0 }),
        el("span", { class: "progress-text" })), fail);
    button.addEventListener("click", async () => {
      fail.textContent = "";
      button.disabled = true;
      try {
        const a = await api("POST", "/download", { json: { downloadUrl: p.downloadUrl,
          workflow: w } });
        if (!a.status) { fail.textContent = refusal(a); button.disabled = false; }
      } catch (e) {
        fail.textContent = e.message;
        button.disabled = false;
      }
    });
    if (state.downloads.has(w.workflow_id)) showProgress(card, state.downloads.get(w.workflow_id));
    root.appendChild(card);
  }
};

function showProgress(card, m) {
  const bar = card.querySelector("progress");
  const text = card.querySelector(".progress-text");
  const button = card.querySelector("button.install");
  if (m.status === "failed") {
    text.className = "progress-text error";
    text.textContent = `failed: ${m.message}`;
    if (button) { button.disabled = false; button.textContent = "Install"; }
    return;
  }
  const value = DOWNLOAD_STEPS[m.status] || 0;
  bar.value = value;
  text.className = "progress-text";
  text.textContent = `${value}% ${m.message}`;
  if (m.status === "completed" && button) button.textContent = "Installed";
}

function workflowList() {
  return api("GET", "/workflow", { query: { is_active: state.filter, limit: 100 } });
}

VIEWS.workflows = async (root) => {
  const [list, runs] = await Promise.all([workflowList(), newestRuns()]);
  state.live = runs.filter((l) => LIVE.has(l.status));
  root.appendChild(el("h2", { text: "Workflows" }));
  root.appendChild(el("div", { class: "tabs" }, FILTERS.map(([value, label, count]) =>
    el("button", { class: state.filter === value ? "active" : "", dataset: { filter: value },
      text: `${label} (${list[count]})`, onclick: () => { state.filter = value; render(); } }))));
  const fail = errorLine(root);
  const panel = el("div", { id: "workflow-panel" });
  root.appendChild(table(["Name", "Id", "Schedule", "Last run", "Now", ""], list.data.map((w) => [
    el("span", { class: "workflow-name", text: w.name }),
    el("span", { class: "muted", text: w.workflow_id }),
    w.schedule_active ? statusBadge("scheduled") : el("span", { class: "muted", text: "manual" }),
    el("span", { class: "last-run" }, when(w.last_runtime, "never")),
    el("div", { class: "live-runs" }),
    el("div", { class: "row" },
      el("button", { class: "primary run", text: "Run",
        onclick: () => runWorkflow(w.workflow_id, panel, fail) }),
      el("button", { class: "details", text: "Details",
        onclick: () => workflowDetail(w.workflow_id, panel, fail) })),
  ]), (i) => ({ dataset: { workflowId: list.data[i].workflow_id } })));
  root.appendChild(panel);
  paintWorkflowMarks(root, fail);
};

// What a live-marked element was last painted from (it is painted again only when that changes).
const paintedWith = new WeakMap();

// Each workflow row's runs that are not over (state.live), each leading to its run, with Stop.
function paintWorkflowMarks(root, fail) {
  for (const tr of root.querySelectorAll("tr[data-workflow-id]")) {
    const runs = state.live.filter((l) => String(l.workflow_id) === tr.dataset.workflowId);
    tr.classList.toggle("live", runs.length > 0);
    const cell = tr.querySelector(".live-runs");
    const painted = JSON.stringify(runs.map((l) => [l.log_id, l.status]));
    if (!cell || paintedWith.get(cell) === painted) continue;
    paintedWith.set(cell, painted);
    cell.replaceChildren(...runs.map((l) => el("div", { class: "row live-run",
      dataset: { logId: l.log_id, status: l.status } },
    el("a", { class: "open-run", href: "#runs", text: `#${l.log_id}`,
      onclick: (e) => { e.preventDefault(); openRun(Number(l.log_id)); } }),
    liveBadge(l.status), stopButton(Number(l.log_id), fail))));
  }
}

function liveBadge(status) {
  return el("span", { class: `status ${status} live-mark`, text: LIVE_NAMES[status] || status });
}

// Brings the open workflow list's live marks and "Last run" up to date.
async function refreshWorkflowMarks(generation) {
  const [list, runs] = await Promise.all([workflowList(), newestRuns()]);
  if (generation !== state.liveGeneration || state.view !== "workflows") return;
  state.live = runs.filter((l) => LIVE.has(l.status));
  const root = document.querySelector("#view .view-workflows");
  if (!root) return;
  for (const w of listOf(list.data)) {
    const cell = root.querySelector(`tr[data-workflow-id="${CSS.escape(String(w.workflow_id))}"] ` +
      ".last-run");
    const shown = when(w.last_runtime, "never");
    if (cell && cell.textContent !== shown.textContent) cell.replaceChildren(shown);
  }
  paintWorkflowMarks(root, viewFail(root));
}

// The error line of a drawn view (the first one), as errorLine gives it.
function viewFail(root) {
  const line = root.querySelector(".action-error");
  return (e) => { if (line) line.textContent = e ? (e.message || String(e)) : ""; };
}

// Stop for a run that is not over; the agent ends it (a waiting one as a rejection).
function stopButton(logId, fail) {
  const button = el("button", { class: "danger stop", text: "Stop", dataset: { logId } });
  button.addEventListener("click", async (event) => {
    event.stopPropagation();  // not a click on the row
    fail(null);
    button.disabled = true;
    try {
      const a = await api("POST", "/workflow/stop", { query: { log_id: logId } });
      if (a && a.status === true) toast(a.message);
      else fail(new Error(refusal(a)));
    } catch (e) {
      fail(e);
      button.disabled = false;
    }
    scheduleLive(0);
  });
  return button;
}

async function runWorkflow(workflowId, panel, fail) {
  fail(null);
  try {
    const a = await api("GET", "/workflow/action", { query: { workflow_id: workflowId } });
    if (a.status) { toast(a.message); return; }
    if (a.missing) { await parameterForm(workflowId, a, panel, fail); return; }
    fail(new Error(refusal(a)));
  } catch (e) { fail(e); }
}

async function parameterForm(workflowId, refused, panel, fail) {
  const r = await api("GET", "/workflow/requirements", { query: { workflow_id: workflowId } });
  const inputs = r.requirements.map((req) => {
    const value = req.value === null || req.value === undefined ? "" :
      (typeof req.value === "string" ? req.value : JSON.stringify(req.value));
    return [req, el("input", { name: req.key, value, placeholder: req.default === null ||
      req.default === undefined ? "" : `default: ${pretty(req.default)}` })];
  });
  const form = el("form", { class: "card params", id: "param-form" },
    el("h3", { text: `Parameters of ${workflowId}` }),
    el("p", { class: "error", text: `${refused.message} (${refused.missing.join(", ")})` }),
    inputs.map(([req, input]) => [
      el("label", { text: `${req.key}${req.optional ? " (optional)" : ""} · ${req.type}` }),
      req.description ? el("div", { class: "muted", text: req.description }) : null, input]),
    el("div", { class: "row" }, el("button", { class: "primary", type: "submit",
      text: "Save and run" })));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    fail(null);
    const requirements = inputs.map(([req, input]) => ({
      key: req.key, type: String(req.type ?? "string"), description: String(req.description ?? ""),
      value: input.value === "" ? null : input.value, optional: !!req.optional,
      default: req.default ?? null,
    }));
    try {
      const saved = await api("POST", "/workflow/requirements",
        { json: { workflow_id: workflowId, requirements } });
      if (!saved.status) { fail(new Error(refusal(saved))); return; }
      panel.replaceChildren();
      await runWorkflow(workflowId, panel, fail);
    } catch (e) { fail(e); }
  });
  panel.replaceChildren(form);
}

async function workflowDetail(workflowId, panel, fail) {
  fail(null);
  let d;
  try {
    d = (await api("GET", "/workflow/detail", { query: { workflow_id: workflowId } })).data;
  } catch (e) { fail(e); return; }
  const remove = el("button", { class: "danger", text: "Delete workflow" });
  remove.addEventListener("click", async () => {
    if (remove.dataset.armed !== "1") {
      remove.dataset.armed = "1";
      remove.textContent = "Delete it and its run history?";
      return;
    }
    try {
      const a = await api("GET", "/workflow/delete", { query: { workflow_id: workflowId } });
      toast(a.message);
      render();
    } catch (e) { fail(e); }
  });
  const card = el("div", { class: "card", id: "workflow-detail" },
    el("h3", { text: d.name }), el("p", { text: d.desc }),
    el("div", { text: `Steps: ${d.scripts.join(" → ") || "none"}` }),
    el("div", { text: `Tags: ${d.tag.join(", ")}` }),
    el("div", { text: `Runs: ${d.total_runs ?? 0} · success rate ${d.success_rate ?? 0}% · ` +
      `average ${ms(d.avg_runtime)}` }),
    d.params.length ? el("pre", { text: pretty(d.params) }) : null,
    await scheduleForm(workflowId, fail),
    el("div", { class: "row" }, remove));
  panel.replaceChildren(card);
}

const FREQUENCIES = [["daily", "every day"], ["weekly", "every week"],
  ["monthly", "every month"], ["cron", "crontab expression"]];
// The form's fields that each kind of schedule uses.
const FREQUENCY_FIELDS = { daily: ["time"], weekly: ["days", "time"], monthly: ["day", "time"],
  cron: ["cron"] };
const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];  // stored as 1 to 7

// The days of a stored weekly schedule as read back (the text "1,3,5", a number, or a list).
function storedDays(value) {
  const items = Array.isArray(value) ? value : String(value ?? "").split(",");
  return new Set(items.map((x) => Number(String(x).trim())).filter((n) => n >= 1 && n <= 7));
}

async function scheduleForm(workflowId, fail) {
  const [got, listed] = await Promise.all([
    api("GET", "/workflow/schedule", { query: { workflow_id: workflowId } }),
    api("GET", "/schedule")]);
  const s = got.status ? got.data : {};
  const frequency = el("select", { class: "frequency" }, FREQUENCIES.map(([f, label]) =>
    el("option", { value: f, text: label, selected: s.frequency === f })));
  const hour = el("input", { type: "number", min: 0, max: 23, value: s.run_hour ?? 9 });
  const minute = el("input", { type: "number", min: 0, max: 59, value: s.run_minute ?? 0 });
  const chosenDays = storedDays(s.day_of_week);
  // The days are toggle buttons: "the" checkbox of the form is the one that makes it active.
  const days = WEEKDAYS.map((name, i) => el("button", { type: "button", class: "weekday",
    text: name, "aria-pressed": chosenDays.has(i + 1) ? "true" : "false", dataset: { day: i + 1 },
    onclick: (e) => e.currentTarget.setAttribute("aria-pressed",
      e.currentTarget.getAttribute("aria-pressed") === "true" ? "false" : "true") }));
  const dom = el("input", { type: "number", min: 1, max: 31, placeholder: "day",
    value: s.day_of_month ?? 1 });
  const cron = el("input", { class: "cron", placeholder: "minute hour day month weekday",
    value: s.cron_expr ?? "" });
  const active = el("input", { type: "checkbox", checked: !!s.is_active });
  const save = el("button", { text: "Save schedule" });
  const fields = {
    time: el("span", { class: "field", dataset: { field: "time" } }, "at ", hour, ":", minute,
      ` ${ZONE}`),
    days: el("span", { class: "field", dataset: { field: "days" } }, "on ", days),
    day: el("span", { class: "field", dataset: { field: "day" } }, "on day ", dom),
    cron: el("span", { class: "field", dataset: { field: "cron" } }, cron, ` ${ZONE}`),
  };
  const showFields = () => {
    const shown = FREQUENCY_FIELDS[frequency.value] || [];
    for (const [name, node] of Object.entries(fields)) node.hidden = !shown.includes(name);
  };
  frequency.addEventListener("change", showFields);
  showFields();
  save.addEventListener("click", async () => {
    fail(null);
    const kind = frequency.value;
    const uses = FREQUENCY_FIELDS[kind];
    const chosen = days.filter((b) => b.getAttribute("aria-pressed") === "true")
      .map((b) => b.dataset.day);
    if (kind === "weekly" && !chosen.length) { fail(new Error("Choose at least one day.")); return; }
    if (kind === "cron" && !cron.value.trim()) {
      fail(new Error("Write a crontab expression.")); return;
    }
    // Only the chosen kind's fields are sent; the weekly days as the text "1,3,5".
    const body = { schedule_id: s.schedule_id || null, workflow_id: workflowId,
      is_active: active.checked, is_recover: false, frequency: kind,
      run_hour: uses.includes("time") ? Number(hour.value) : null,
      run_minute: uses.includes("time") ? Number(minute.value) : null,
      day_of_week: uses.includes("days") ? chosen.join(",") : null,
      day_of_month: uses.includes("day") ? Number(dom.value) : null,
      cron_expr: uses.includes("cron") ? cron.value.trim() : null };
    try {
      const a = await api("POST", "/workflow/schedule", { json: body });
      if (!a.status) { fail(new Error(refusal(a))); return; }
      toast(a.message);
      render();
    } catch (e) { fail(e); }
  });
  const mine = listOf(listed.schedules).find((x) => s.schedule_id !== undefined &&
    x.schedule_id === s.schedule_id);
  return el("div", { class: "schedule" }, el("h3", { text: "Schedule" }),
    el("div", { class: "row" }, frequency, Object.values(fields),
      el("label", {}, active, " active"), save),
    el("div", { class: "muted next-run" }, mine ? ["Next run: ", when(mine.next_run_time,
      "none (the rule could not be scheduled or has no time left)")]
      : s.schedule_id !== undefined ? "Not scheduled: the schedule is not active." :
        "No schedule yet."));
}

function logPage() {
  return api("GET", "/log", { query: { limit: PAGE, offset: state.logOffset,
    keyword: state.keyword } });
}

VIEWS.runs = async (root) => {
  const got = await logPage();
  root.append(el("h2", { text: "Execution log" }), el("div", { id: "log-figures" }));
  const keyword = el("input", { placeholder: "Search name or output", value: state.keyword });
  const search = el("form", { class: "row" }, keyword, el("button", { type: "submit",
    text: "Search" }),
  el("button", { type: "button", text: "← Newer", disabled: state.logOffset === 0,
    onclick: () => { state.logOffset = Math.max(0, state.logOffset - PAGE); render(); } }),
  el("button", { type: "button", text: "Older →", disabled: got.count < PAGE,
    onclick: () => { state.logOffset += PAGE; render(); } }));
  search.addEventListener("submit", (e) => {
    e.preventDefault();
    state.keyword = keyword.value;
    state.logOffset = 0;
    render();
  });
  root.appendChild(search);
  const fail = errorLine(root);
  root.append(el("div", { id: "log-table" }), el("div", { id: "log-detail" }));
  paintLogPage(root, got, fail);
  if (state.selectedLog !== null) await showRun(state.selectedLog, root.querySelector("#log-detail"));
};

// The page's figures and rows into the log view `root`; a page as painted already is left as it
// is (a row under the pointer stays the same element).
function paintLogPage(root, got, fail) {
  const painted = JSON.stringify([got.data, got.summary]);
  if (paintedWith.get(root) === painted) return;
  paintedWith.set(root, painted);
  const s = recordOf(got.summary);
  root.querySelector("#log-figures").replaceChildren(el("div", { class: "cards" },
    figure(s.today_total, "Runs today (this page)", "today_total"),
    figure(s.today_errors, "Not successful today", "today_errors"),
    figure(ms(s.today_avg_duration_ms), "Average duration today", "today_avg_duration_ms"),
    figure(`${s.today_success_rate_percent}%`, "Success rate today",
      "today_success_rate_percent")));
  const rows = listOf(got.data);
  const detail = root.querySelector("#log-detail");
  root.querySelector("#log-table").replaceChildren(logTable(rows,
    (i) => ({ class: "clickable" + (rows[i].log_id === state.selectedLog ? " selected" : "") +
      (LIVE.has(rows[i].status) ? " live" : ""),
    dataset: { logId: rows[i].log_id, status: rows[i].status },
    onclick: () => { state.selectedLog = rows[i].log_id; showRun(rows[i].log_id, detail); },
    }), (l) => LIVE.has(l.status) ?
    el("div", { class: "row" }, liveBadge(l.status), stopButton(Number(l.log_id), fail)) :
    el("button", { class: "rerun", text: "Re-run", title: "Run the workflow again",
      onclick: (e) => {
        e.stopPropagation();
        runWorkflow(String(l.workflow_id), detail, fail);
      } })));
}

// Brings the open log page up to date; the open run's record too when its status changed.
async function refreshLogPage(generation) {
  const got = await logPage();
  if (generation !== state.liveGeneration || state.view !== "runs") return;
  const root = document.querySelector("#view .view-runs");
  if (!root || !root.querySelector("#log-table")) return;  // not drawn (it failed)
  paintLogPage(root, got, viewFail(root));
  const shown = root.querySelector("#log-detail .run-detail");
  if (!shown) return;
  const row = listOf(got.data).find((l) => String(l.log_id) === shown.dataset.logId);
  if (row && row.status !== shown.dataset.status) {
    await showRun(Number(row.log_id), root.querySelector("#log-detail"));
  }
}

// Execution log rows as a table: this agent's own or a peer's; `action` gives a last cell.
function logTable(rows, rowAttrs, action) {
  return table(["Run", "Workflow", "Status", "Started", "Finished", "Duration"]
    .concat(action ? [""] : []),
  rows.map((l) => [`#${l.log_id}`, el("span", { class: "workflow-name", text:
      l.workflow_name }), statusBadge(l.status), when(l.started_at), when(l.finished_at),
  ms(l.duration_ms)].concat(action ? [action(l)] : [])), rowAttrs);
}

// A step's result as readable text: text as it is, any other JSON value indented.
function resultText(value) {
  return typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

// The message a run ended with when it was not a step's failure: stopped, rejected, interrupted.
function endMessage(output) {
  const o = recordOf(output);
  if (o.type !== "message" && o.type !== "rejected") return null;
  return { type: String(o.type), text: String(o.message ?? ""),
    stopped: String(o.message ?? "") === STOPPED_TEXT };
}

// The run's steps: its step records, or, for a run paused or closed at an approval point before
// it has records, the steps that ran before the point (known from its approvals), with each
// approval point in its place.
function stepItems(log, fail) {
  const records = Array.isArray(log.contents) ? log.contents : [];
  const approvals = listOf(log.approvals);
  const names = Array.isArray(log.scripts) ? log.scripts : [];
  const at = (i) => approvals.filter((a) => Number(a.step_index) === i);
  const items = [];
  const points = (i) => at(i).map((a) => approvalPoint(a, fail));
  items.push(...points(-1));
  const indexes = approvals.map((a) => Number(a.step_index)).filter(Number.isInteger);
  const ran = records.length ? records.length : Math.min(Math.max(-1, ...indexes) + 1, 1000);
  for (let i = 0; i < ran; i++) {
    const step = recordOf(records[i]);
    const kept = at(i).map((a) => recordOf(a.intermediate_data)).find((d) => d.result !== undefined);
    const name = names[i] ?? step.script ?? (at(i)[0] || {}).step_name ?? `step ${i + 1}`;
    if (records.length) {
      items.push(el("li", { class: "step", dataset: { status: step.status } },
        el("strong", { class: "step-description", text: resultText(name) }),
        " ", el("span", { class: "muted", text: `(${step.script})` }), " ",
        statusBadge(step.status), " ", el("span", { class: "muted", text: ms(step.duration_ms) }),
        step.error !== undefined ? el("pre", { class: "error", text: resultText(step.error) }) : null,
        step.traceback !== undefined ? el("details", { class: "traceback" },
          el("summary", { text: "Traceback" }), el("pre", { text: resultText(step.traceback) }))
          : null,
        step.output !== undefined ? el("pre", { class: "step-output",
          text: resultText(step.output) }) : null));
    } else {
      // It ran and succeeded, or the run would not have reached the point after it.
      const command = (at(i)[0] || {}).step_name;
      items.push(el("li", { class: "step from-approval", dataset: { status: "success" } },
        el("strong", { class: "step-description", text: resultText(name) }),
        command !== undefined ? [" ", el("span", { class: "muted", text: `(${command})` })] : null,
        " ", statusBadge("success"),
        kept ? [el("div", { class: "muted", text: "Its result, as kept at the approval point:" }),
          el("pre", { class: "step-output", text: resultText(kept.result) })] : null));
    }
    items.push(...points(i));
  }
  return items;
}

// An approval point of the run: its title, what became of it and, while pending, the answers.
function approvalPoint(a, fail) {
  const index = Number(a.step_index);
  const data = recordOf(a.intermediate_data);
  return el("li", { class: "approval-point", dataset: { approvalId: a.approval_id,
    status: a.status } },
  el("strong", { text: `Approval: ${a.title ?? ""}` }), " ",
  el("span", { class: "muted", text: index === -1 ? "before the first step" :
    `after step ${index + 1}` }), " ", statusBadge(a.status), " ",
  el("span", { class: "muted" }, "since ", when(a.created_at),
    a.responded_at ? [" · answered ", when(a.responded_at)] : null),
  a.status === "rejected" ? el("div", { class: "approval-reason",
    text: a.description ? `Reason: ${a.description}` : "No reason given." }) : null,
  data.params !== undefined ? [el("div", { class: "muted", text: "Parameters at the point:" }),
    el("pre", { text: pretty(data.params) })] : null,
  a.status === "pending" ? el("div", { class: "row" }, approvalButtons(a.approval_id, fail))
    : null);
}

async function showRun(logId, panel) {
  for (const tr of document.querySelectorAll("tr[data-log-id]")) {
    tr.classList.toggle("selected", Number(tr.dataset.logId) === logId);
  }
  let log;
  try {
    log = (await api("GET", "/log/detail", { query: { log_id: logId } })).log;
  } catch (e) {
    panel.replaceChildren(el("p", { class: "error", text: e.message }));
    return;
  }
  const output = log.output;
  const failed = output && typeof output === "object" && output.type === "error";
  const ended = endMessage(output);
  const approvals = listOf(log.approvals);
  const answered = approvals.filter((a) => a.status === "rejected").pop();
  const fail = (e) => { error.textContent = e ? (e.message || String(e)) : ""; };
  const error = el("p", { class: "error action-error" });
  const rerunPanel = el("div", { class: "rerun-panel" });
  const steps = stepItems(log, fail);
  // Where the run ended: its finish, the answer that rejected it, or not yet.
  const end = log.finished_at ? when(log.finished_at) : answered && log.status === "rejected" ?
    [when(answered.responded_at), " (rejected)"] : log.status === "waiting_approval" ?
      "waiting for approval" : log.status === "run" ? "running…" : "–";
  panel.replaceChildren(el("div", { class: "card run-detail",
    dataset: { logId, status: log.status } },
  el("h3", {}, `Run #${log.log_id} · `, el("span", { text: log.workflow_name }), " ",
    statusBadge(log.status), ended && ended.stopped ? [" ", statusBadge("stopped")] : null,
    LIVE.has(log.status) ? [" ", liveBadge(log.status)] : null),
  el("div", { class: "muted run-times" }, when(log.started_at), " → ",
    el("span", { class: "run-end" }, end), ` · ${ms(log.duration_ms)} · session ${log.session_id}`),
  failed ? el("p", { class: "error run-error", text: output.message }) : null,
  ended ? el("p", { class: `run-${ended.stopped ? "stopped" : ended.type}`, text:
    ended.stopped ? "Stopped by the user." : ended.type === "rejected" ?
      (ended.text ? `Rejected: ${ended.text}` : "Rejected without a reason.") : ended.text })
    : null,
  el("div", { class: "row" },
    LIVE.has(log.status) ? stopButton(Number(log.log_id), fail) : null,
    el("button", { class: "rerun", text: "Re-run", title: "Run the workflow again with its " +
      "parameters", onclick: () => runWorkflow(String(log.workflow_id), rerunPanel, fail) })),
  error, rerunPanel,
  el("h3", { text: "Steps" }),
  el("ol", { class: "steps" }, steps.length ? steps :
    el("li", { class: "muted", text: "No step has run." })),
  el("h3", { text: "Output" }), el("pre", { class: "run-output", text: pretty(output) }),
  log.params ? [el("h3", { text: "Parameters (as the workflow has them now)" }),
    el("pre", { text: pretty(log.params) })] : null));
}

VIEWS.chart = async (root) => {
  root.appendChild(el("h2", { text: "Runs over time" }));
  root.appendChild(el("div", { class: "tabs" }, SERIES.map((t) => el("button", {
    class: state.series === t ? "active" : "", dataset: { series: t }, text: t,
    onclick: () => { state.series = t; render(); } }))));
  const got = await api("GET", "/log/summary", { query: { type: state.series } });
  root.appendChild(barChart(got.summary_data));
};

function barChart(buckets) {
  const width = 760, height = 280, left = 40, bottom = 40, top = 16;
  const chart = svg("svg", { class: "chart", width, height, viewBox: `0 0 ${width} ${height}`,
    role: "img", "data-buckets": buckets.length });
  chart.appendChild(svg("title", {}, "Run counts"));
  const max = Math.max(1, ...buckets.map((b) => Number(b.count) || 0));
  const plotH = height - top - bottom, plotW = width - left - 10;
  for (let i = 0; i <= 4; i++) {
    const y = top + plotH - (plotH * i) / 4;
    chart.appendChild(svg("line", { class: "axis", x1: left, x2: width - 10, y1: y, y2: y }));
    chart.appendChild(svg("text", { x: left - 6, y: y + 4, "text-anchor": "end" },
      Math.round((max * i) / 4)));
  }
  const slot = plotW / Math.max(1, buckets.length);
  buckets.forEach((b, i) => {
    const h = (plotH * (Number(b.count) || 0)) / max;
    const x = left + i * slot + slot * 0.15;
    const bar = svg("rect", { class: "bar", x, y: top + plotH - h, width: slot * 0.7,
      height: h, "data-count": b.count });
    bar.appendChild(svg("title", {}, `${b.name}: ${b.count}`));
    chart.appendChild(bar);
    if (buckets.length <= 12 || i % 2 === 0) {
      chart.appendChild(svg("text", { x: left + i * slot + slot / 2, y: height - bottom + 16,
        "text-anchor": "middle" }, b.name));
    }
  });
  return chart;
}

VIEWS.notifications = async (root) => {
  const got = await api("GET", "/workflow/notification/all", { query: { limit: 200 } });
  state.stored = new Set(got.data.map((n) => n.notification_id));
  for (const n of got.data) state.notifications.set(n.notification_id, n);
  updateUnread();
  const fail = errorLine(root);
  const all = [...state.notifications.values()].sort((a, b) =>
    String(b.created_at).localeCompare(String(a.created_at)) || b.notification_id - a.notification_id);
  root.prepend(el("h2", { text: "Notifications" }), el("div", { class: "row" },
    el("button", { text: "Mark all read", onclick: async () => {
      try {
        const a = await api("POST", "/workflow/notification/read-all");
        for (const n of state.notifications.values()) n.is_read = 1;
        toast(a.message);
        render();
      } catch (e) { fail(e); }
    } }),
    el("button", { class: "danger", text: "Delete all", onclick: async () => {
      try {
        const a = await api("DELETE", "/notification");
        state.notifications.clear();
        toast(a.message);
        render();
      } catch (e) { fail(e); }
    } })));
  if (!all.length) root.appendChild(el("p", { class: "muted", text: "No notifications." }));
  for (const n of all) root.appendChild(notificationCard(n, fail));
};

function notificationCard(n, fail) {
  const stored = state.stored.has(n.notification_id);
  const card = el("div", { class: `card notification${n.is_read ? "" : " unread"}`,
    dataset: { notificationId: n.notification_id, action: n.action_type || "" } },
  el("div", {}, statusBadge(n.type), " ", el("span", { class: "message", text: n.message })),
  el("div", { class: "muted" }, when(n.created_at), n.is_read ? [" · read ", when(n.read_at, "")]
    : null, stored ? "" : " · delivered when the console connected"));
  const row = el("div", { class: "row" });
  if (n.action_type === "workflow_waiting_approval" && n.action_target) {
    row.append(...approvalButtons(n.action_target, fail));
  }
  if (!n.is_read) {
    row.appendChild(el("button", { class: "mark-read", text: "Mark read", onclick: async () => {
      try {
        if (stored) {
          const a = await api("POST", `/workflow/notification/${n.notification_id}/read`);
          toast(a.message);
        }
        n.is_read = 1;
        render();
      } catch (e) { fail(e); }
    } }));
  }
  row.appendChild(el("button", { class: "danger delete", text: "Delete", onclick: async () => {
    try {
      if (stored) await api("DELETE", `/workflow/notification/${n.notification_id}`);
      state.notifications.delete(n.notification_id);
      render();
    } catch (e) { fail(e); }
  } }));
  card.appendChild(row);
  return card;
}

function approvalButtons(approvalId, fail) {
  const reason = el("input", { class: "reason", placeholder: "reason for rejecting" });
  return [
    el("button", { class: "primary approve", text: "Approve", onclick: async () => {
      try {
        const a = await api("POST", `/workflow/approval/${encodeURIComponent(approvalId)}/approve`);
        toast(a.message);
        render();
      } catch (e) { fail(e); }
    } }),
    reason,
    el("button", { class: "danger reject", text: "Reject", onclick: async () => {
      try {
        const a = await api("POST", `/workflow/approval/${encodeURIComponent(approvalId)}/reject`,
          { query: { reason: reason.value } });
        toast(a.message);
        render();
      } catch (e) { fail(e); }
    } }),
  ];
}

VIEWS.approvals = async (root) => {
  const got = await api("GET", "/workflow/approval/pending");
  root.appendChild(el("h2", { text: `Pending approvals (${got.count})` }));
  const fail = errorLine(root);
  if (!got.data.length) root.appendChild(el("p", { class: "muted", text: "Nothing waits." }));
  for (const a of got.data) {
    root.appendChild(el("div", { class: "card approval", dataset: { approvalId: a.approval_id } },
      el("h3", {}, el("span", { text: a.title }), " · ",
        el("span", { class: "workflow-name", text: a.workflow_name ?? a.workflow_id })),
      el("p", { text: a.description }),
      el("div", { class: "muted" }, `after: ${a.step_name} · since `, when(a.created_at)),
      a.intermediate_data !== null ? el("pre", { text: pretty(a.intermediate_data) }) : null,
      el("div", { class: "row" }, approvalButtons(a.approval_id, fail))));
  }
};

VIEWS.schedules = async (root) => {
  const got = await api("GET", "/schedule");
  root.appendChild(el("h2", { text: "Active schedules" }));
  root.appendChild(el("p", { class: "muted", text: "Set a workflow's schedule from its " +
    "details in the Workflows view." }));
  const rows = listOf(got.schedules);
  root.appendChild(table(["Workflow", "When", "Next run", "Recover missed", "Updated"],
    rows.map((s) => [s.name ?? s.workflow_id, s.readable_frequency,
      el("span", { class: "next-run" }, when(s.next_run_time, "none")),
      s.is_recover ? "yes" : "no", when(s.updated_at ?? s.created_at, "")]),
    (i) => ({ dataset: { scheduleId: rows[i].schedule_id } })));
};

const TRIGGERS = [["both", "After any run"], ["success", "After a successful run"],
                  ["error", "After a failed run"]];

VIEWS.reminders = async (root) => {
  const rules = await api("GET", "/setting/reminder");
  const history = await api("GET", "/setting/reminder/history",
    { query: { limit: PAGE, offset: state.reminderOffset } });
  root.appendChild(el("h2", { text: "Reminders" }));
  root.appendChild(el("p", { class: "muted", text: "A rule sends a message through a linked " +
    "app some minutes after a workflow's run ends." }));
  const fail = errorLine(root);
  const answered = (a) => {
    if (!a || a.status !== true) throw new Error(refusal(a));
    toast(a.message);
    render();
  };
  const name = el("input", { id: "rule-name", placeholder: "rule name" });
  const trigger = el("select", { id: "rule-trigger" },
    TRIGGERS.map(([v, label]) => el("option", { value: v, text: label })));
  const app = el("select", { id: "rule-app" },
    ["gmail", "slack"].map((v) => el("option", { value: v, text: v })));
  const delay = el("input", { id: "rule-delay", type: "number", min: 0, value: 60,
    title: "minutes after the run" });
  const template = el("input", { id: "rule-template",
    placeholder: "message (empty: the default)" });
  const form = el("form", { class: "row", id: "rule-form" }, name, trigger, app, delay,
    el("span", { class: "muted", text: "min" }), template,
    el("button", { class: "primary", type: "submit", text: "Add rule" }));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    fail(null);
    try {
      answered(await api("POST", "/setting/reminder", { json: { name: name.value,
        trigger_on: trigger.value, app: app.value, delay_minutes: Number(delay.value),
        message_template: template.value } }));
    } catch (e) { fail(e); }
  });
  root.append(el("h3", { text: "Rules" }), form);
  const data = rules.data || [];
  root.appendChild(table(["Name", "When", "App", "Delay", "Message", "Active", ""],
    data.map((r) => [el("span", { class: "rule-name", text: r.name }),
      (TRIGGERS.find(([v]) => v === r.trigger_on) || [0, r.trigger_on])[1], r.app,
      `${r.delay_minutes} min`, r.message_template || el("span", { class: "muted",
        text: "(default)" }),
      el("button", { class: "toggle", text: r.is_active ? "On" : "Off", onclick: async () => {
        try {
          answered(await api("PUT", `/setting/reminder/${encodeURIComponent(r.rule_id)}`,
            { json: { is_active: !r.is_active } }));
        } catch (e) { fail(e); }
      } }),
      el("button", { class: "danger delete", text: "Delete", onclick: async (e) => {
        if (!confirmedTwice(e.target)) return;
        try {
          answered(await api("DELETE", `/setting/reminder/${encodeURIComponent(r.rule_id)}`));
        } catch (err) { fail(err); }
      } })]),
    (i) => ({ dataset: { ruleId: data[i].rule_id } })));
  root.append(el("h3", { text: "History" }), el("div", { class: "row" },
    el("button", { text: "← Newer", disabled: state.reminderOffset === 0,
      onclick: () => {
        state.reminderOffset = Math.max(0, state.reminderOffset - PAGE);
        render();
      } }),
    el("button", { text: "Older →", disabled: history.count < PAGE,
      onclick: () => { state.reminderOffset += PAGE; render(); } })));
  const sent = history.data || [];
  root.appendChild(table(["Rule", "Workflow", "Run", "App", "Due", "Sent", "Status", "Message"],
    sent.map((h) => [h.rule_name ?? el("span", { class: "muted", text: "(rule deleted)" }),
      h.workflow_name ?? h.workflow_id, `#${h.log_id}`, h.app, when(h.scheduled_at),
      when(h.sent_at),
      statusBadge(h.status), [el("div", { text: h.message }), h.error_message ?
        el("div", { class: "error", text: h.error_message }) : null]]),
    (i) => ({ dataset: { reminderId: sent[i].reminder_id } })));
};

const LOG_LINES_KEPT = 500;

VIEWS.log = async (root) => {
  const status = el("span", { class: "pill off", id: "log-state" });
  const lines = el("ol", { class: "log-lines", id: "log-lines" });
  const follow = el("input", { type: "checkbox", id: "log-follow", checked: true });
  root.append(el("h2", {}, "Agent log ", status),
    el("p", { class: "muted", text: "The last lines of app.log, then each line as the agent " +
      "writes it." }),
    el("div", { class: "row" }, el("label", {}, follow, " Follow the newest line"),
      el("button", { text: "Clear", onclick: () => lines.replaceChildren() })),
    lines);
  openViewSocket("/ws/log", status, (m) => {
    const kind = String(m.type ?? "log");
    lines.appendChild(el("li", { class: "log-line", dataset: { type: kind } },
      m.timestamp !== undefined ? el("span", { class: "muted" }, when(m.timestamp)) : null,
      " ", el("span", { class: `status ${kind.toLowerCase()}`, text: kind }), " ",
      el("span", { class: "log-message", text: String(m.message ?? "") })));
    while (lines.children.length > LOG_LINES_KEPT) lines.firstChild.remove();
    if (follow.checked) lines.scrollTop = lines.scrollHeight;
  });
};

VIEWS.metrics = async (root) => {
  const status = el("span", { class: "pill off", id: "metrics-state" });
  const sampled = el("p", { class: "muted", id: "metrics-when", text: "Waiting for the first " +
    "sample (one every few seconds)…" });
  const keys = [["cpu", "CPU (% of one core)"], ["ram_mb", "Memory"],
    ["folder_size", "Working folder"], ["locked_workers", "Worker slots in use"],
    ["unlocked_workers", "Worker slots free"]];
  const cards = el("div", { class: "cards" }, keys.map(([k, label]) => figure("–", label, k)));
  const workers = el("div", { id: "metrics-workers" });
  root.append(el("h2", {}, "Agent metrics ", status), sampled, cards,
    el("h3", { text: "Worker slots" }), workers);
  const shown = {
    cpu: (v) => `${Number(v).toFixed(1)}%`, ram_mb: (v) => `${Number(v).toFixed(1)} MiB`,
    folder_size: (v) => bytes(Number(v)), locked_workers: String, unlocked_workers: String,
  };
  openViewSocket("/ws/metrics", status, (m) => {
    if (m.status === false) { sampled.textContent = refusal(m); return; }
    for (const [k] of keys) {
      const value = cards.querySelector(`[data-figure="${k}"] .value`);
      value.textContent = m[k] === undefined || m[k] === null ? "–" : shown[k](m[k]);
    }
    sampled.textContent = `Sample of ${timeText(kstNow())} (the browser's clock).`;
    workers.replaceChildren(table(["Worker", "Type", "State", "Session"],
      (Array.isArray(m.workers) ? m.workers : []).map((w) => [w.worker_id, w.type,
        w.is_locked ? "in use" : "free", w.lock_session ?? "–"])));
  });
};

VIEWS.library = async (root) => {
  const got = await api("GET", "/library/file/browse",
    { query: state.dir ? { directory: state.dir } : {} });
  root.appendChild(el("h2", { text: "File library" }));
  if (!got.status) {
    state.dir = null;
    root.appendChild(el("p", { class: "error", text: refusal(got) }));
    return;
  }
  const here = got.current_path;
  const fail = errorLine(root);
  const go = (dir) => { state.dir = dir; render(); };
  const file = el("input", { type: "file", id: "upload-file" });
  const bar = el("progress", { id: "upload-progress", max: 100, value: 0 });
  const barText = el("span", { id: "upload-text" });
  const folderName = el("input", { placeholder: "new folder name" });
  root.append(el("div", { class: "crumbs", id: "library-path", text: here }),
    el("div", { class: "row" },
      el("button", { text: "↑ Up", disabled: !got.parent_path, onclick: () => go(got.parent_path) }),
      folderName, el("button", { text: "Create folder", onclick: async () => {
        try {
          const a = await api("POST", "/library/folder/create",
            { query: { path: here, folder_name: folderName.value } });
          toast(a.message);
          render();
        } catch (e) { fail(e); }
      } })),
    el("div", { class: "row" }, file, el("button", { class: "primary", id: "upload-start",
      text: "Upload", onclick: () => upload(here, file, bar, barText, fail) }), bar, barText));
  root.appendChild(table(["Name", "Size", ""], got.items.map((item) => {
    const actions = el("div", { class: "row" });
    if (!item.is_directory) {
      actions.appendChild(el("a", { class: "download", href: agentUrl("/library/file/download",
        { path: item.path }), text: "Download" }));
    }
    const rename = el("input", { class: "new-name", value: item.name, hidden: true });
    actions.append(rename, el("button", { class: "rename", text: "Rename", onclick: async (e) => {
      if (rename.hidden) { rename.hidden = false; e.target.textContent = "Save name"; return; }
      const kind = item.is_directory ? "folder" : "file";
      try {
        const a = await api("POST", `/library/${kind}/rename`,
          { query: { path: item.path, new_name: rename.value } });
        toast(a.message);
        render();
      } catch (err) { fail(err); }
    } }), el("button", { class: "danger delete", text: "Delete", onclick: async (e) => {
      if (!confirmedTwice(e.target)) return;
      const kind = item.is_directory ? "folder" : "file";
      try {
        const a = await api("DELETE", `/library/${kind}/delete`, { query: { path: item.path } });
        toast(a.message);
        render();
      } catch (err) { fail(err); }
    } }));
    const name = item.is_directory ? el("a", { class: "folder", href: "#library", text:
      `📁 ${item.name}`, onclick: (e) => { e.preventDefault(); go(item.path); } })
      : el("span", { class: "file", text: item.name });
    return [name, item.is_directory ? "" : bytes(item.size), actions];
  }), (i) => ({ dataset: { name: got.items[i].name } })));
};

function upload(directory, input, bar, text, fail) {
  fail(null);
  const chosen = input.files[0];
  if (!chosen) { fail(new Error("Choose a file first.")); return; }
  const form = new FormData();
  form.append("file", chosen, chosen.name);
  const xhr = new XMLHttpRequest();
  xhr.open("POST", agentUrl("/library/file/upload", { directory, filename: chosen.name }));
  xhr.upload.onprogress = (e) => {
    if (!e.lengthComputable) return;
    bar.value = Math.round((100 * e.loaded) / e.total);
    text.textContent = `${bar.value}%`;
  };
  xhr.onload = () => {
    let data = null;
    try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
    if (xhr.status < 200 || xhr.status >= 300) {
      fail(new Error(errorText(xhr.status, data, xhr.responseText)));
      return;
    }
    bar.value = 100;
    text.textContent = "100% " + (data && data.message ? data.message : "");
    toast(data && data.message ? data.message : "Uploaded");
    setTimeout(render, 600);
  };
  xhr.onerror = () => { connectionLost(); fail(new Error(`The agent at ${state.agent} does not answer.`)); };
  xhr.send(form);
}

// ---------------------------------------------------------------------------------------------
// Peers: sharing on the local network, the links to other agents and what a linked peer offers.
// Whatever a peer answers is a stranger's input: it is shown as text, and lists and records in
// it are checked for their shape before they are used.

const PEER_TABS = [["workflows", "Workflows"], ["dashboard", "Dashboard"], ["log", "Log"],
  ["storage", "Storage"], ["request", "Request"]];

function peerPath(peer, rest) {
  return `/share/peer/${encodeURIComponent(peer)}${rest}`;
}

// One request through the link to `peer`; the peer's answer as it came.
function peerRequest(peer, path, method, body) {
  return api("POST", peerPath(peer, "/request"), { json: { path, method, body } });
}

function recordOf(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

// A peer's answer with `status` true, or an error carrying its refusal.
function accepted(answer) {
  if (!answer || answer.status !== true) throw new Error(refusal(answer));
  return answer;
}

// Runs `call` with `button` disabled and a waiting line in `out`; a peer may take seconds.
async function waitingFor(button, out, call) {
  button.disabled = true;
  out.replaceChildren(el("p", { class: "muted", text: "Waiting for the peer…" }));
  try {
    await call();
  } catch (e) {
    out.replaceChildren(el("p", { class: "error", text: e.message }));
  } finally {
    button.disabled = false;
  }
}

VIEWS.peers = async (root) => {
  const [status, links] = await Promise.all([api("GET", "/share/status"),
    api("GET", "/share/peer")]);
  const own = recordOf(status && status.data);
  const linked = listOf(links && links.peers);
  const names = linked.map((p) => String(p.name));
  if (state.peer !== null && !names.includes(state.peer)) state.peer = null;
  root.appendChild(el("h2", { text: "Peers" }));
  const fail = errorLine(root);
  root.append(sharingCard(own, fail), foundCard(names, fail), linkedCard(linked, fail),
    sharedWorkers(linked));
  if (state.peer !== null) {
    const panel = el("div", { class: "card", id: "peer-panel", dataset: { peer: state.peer } });
    root.appendChild(panel);
    await showPeer(state.peer, panel);
  }
};

function sharingCard(own, fail) {
  const running = own.is_running === true;
  const name = el("input", { id: "share-name", placeholder: "service name on the network",
    value: own.service_name ?? "" });
  const start = el("button", { class: "primary", id: "share-start", text: "Start sharing",
    disabled: running });
  start.addEventListener("click", async () => {
    fail(null);
    start.disabled = true;
    try {
      const a = await api("GET", "/share/start", { query: { service_name: name.value } });
      if (!a || a.status !== true) { fail(new Error(refusal(a))); start.disabled = false; return; }
      toast(a.message);
      render();
    } catch (e) { fail(e); start.disabled = false; }
  });
  const stop = el("button", { class: "danger", id: "share-stop", text: "Stop sharing",
    onclick: async () => {
      fail(null);
      try {
        const a = await api("GET", "/share/stop");
        if (a && a.status === true) toast(a.message);
        else fail(new Error(refusal(a)));
        state.peer = null;
        render();
      } catch (e) { fail(e); }
    } });
  const props = recordOf(own.properties);
  return el("div", { class: "card", id: "share-card" },
    el("h3", {}, "Sharing ", el("span", { class: running ? "pill" : "pill off", id: "share-state",
      text: running ? "sharing" : "not sharing" })),
    own.service_name !== undefined ? el("div", { class: "muted", id: "share-info",
      text: `${running ? "Announced" : "Last announced"} as “${own.service_name}” on ` +
        `${own.address}:${own.port} · version ${props.version ?? "?"} · host ` +
        `${props.host ?? "?"}` }) : null,
    el("div", { class: "row" }, name, start, stop));
}

function foundCard(linkedNames, fail) {
  const box = el("div", { id: "share-found" });
  const find = el("button", { id: "share-find", text: "Find peers" });
  find.addEventListener("click", async () => {
    fail(null);
    find.disabled = true;
    box.replaceChildren(el("p", { class: "muted", text: "Listening on the network…" }));
    try {
      const a = await api("GET", "/share/find");
      state.found = { at: kstNow(), peers: listOf(a && a.peers) };
      render();
    } catch (e) {
      box.replaceChildren();
      fail(e);
      find.disabled = false;
    }
  });
  if (state.found) {
    const peers = state.found.peers;
    box.append(el("p", { class: "muted" }, "Found at ", when(state.found.at), "."),
      table(["Name", "Address", "Version", "Host", ""], peers.map((p) => {
        const props = recordOf(p.properties);
        const name = String(p.name);
        const linked = linkedNames.includes(name) || p.is_connected === true;
        return [el("span", { class: "peer-name", text: name }), `${p.address}:${p.port}`,
          props.version ?? "", props.host ?? "", linked ? statusBadge("linked") :
            el("button", { class: "primary connect", text: "Connect", onclick: async (e) => {
              fail(null);
              e.target.disabled = true;
              try {
                const a = await api("GET", "/share/connect", { query: { service_name: name } });
                if (!a || a.status !== true) {
                  fail(new Error(refusal(a)));
                  e.target.disabled = false;
                  return;
                }
                toast(a.message);
                state.peer = name;
                render();
              } catch (err) { fail(err); e.target.disabled = false; }
            } })];
      }), (i) => ({ dataset: { peerName: String(peers[i].name) } })));
  }
  return el("div", { class: "card" }, el("h3", { text: "On the network" }),
    el("div", { class: "row" }, find, el("span", { class: "muted", text: "Agents that share " +
      "announce themselves; a search listens for one second." })), box);
}

function linkedCard(linked, fail) {
  return el("div", { class: "card", id: "share-linked" }, el("h3", { text: "Linked peers" }),
    table(["Name", "Address", "Linked since", "Version", "Host", ""], linked.map((p) => {
      const name = String(p.name);
      const props = recordOf(p.properties);
      return [el("span", { class: "peer-name", text: name }), `${p.ip}:${p.port}`,
        when(p.connected_at, ""), props.version ?? "", props.host ?? "",
        el("div", { class: "row" },
          el("button", { class: "open", text: "Open", onclick: () => {
            state.peer = name;
            state.peerDir = "";
            render();
          } }),
          el("button", { class: "danger disconnect", text: "Disconnect", onclick: async () => {
            fail(null);
            try {
              const a = await api("GET", "/share/disconnect", { query: { service_name: name } });
              toast(a.message);
              if (state.peer === name) state.peer = null;
              render();
            } catch (e) { fail(e); }
          } }))];
    }), (i) => ({ class: String(linked[i].name) === state.peer ? "selected" : "",
      dataset: { peerName: String(linked[i].name) } })));
}

// The worker slots the linked peers report; filled in when they have answered.
function sharedWorkers(linked) {
  const box = el("div", { id: "share-workers" });
  if (!linked.length) {
    box.appendChild(el("p", { class: "muted", text: "No linked peer, so no shared worker." }));
  } else {
    box.appendChild(el("p", { class: "muted", text: "Asking the linked peers…" }));
    api("GET", "/share/workers").then((a) => {
      box.replaceChildren(table(["Peer", "Peer address", "Worker", "Name", "Type", "State"],
        listOf(a && a.workers).map((w) => [w.peer_name, w.peer_ip, w.worker_id, w.name ?? "",
          w.type ?? "", w.is_locked ? "in use" : "free"])));
    }, (e) => box.replaceChildren(el("p", { class: "error", text: e.message })));
  }
  return el("div", { class: "card" }, el("h3", { text: "Shared workers" }), box);
}

// The open peer: tabs over what it serves, drawn into `panel`.
async function showPeer(peer, panel) {
  const body = el("div", { id: "peer-body" });
  panel.replaceChildren(el("h3", {}, "Linked peer ", el("span", { class: "peer-name",
    text: peer })), el("div", { class: "tabs" }, PEER_TABS.map(([tab, label]) => el("button", {
    class: state.peerTab === tab ? "active" : "", dataset: { peerTab: tab }, text: label,
    onclick: () => { state.peerTab = tab; showPeer(peer, panel); } }))), body);
  try {
    await PEER_VIEWS[state.peerTab](peer, body);
  } catch (e) {
    body.appendChild(el("p", { class: "error peer-error", text: e.message }));
  }
}

const PEER_VIEWS = {};

PEER_VIEWS.workflows = async (peer, root) => {
  const a = accepted(await peerRequest(peer, "/workflow", "GET", {}));
  const rows = listOf(a.data);
  const out = el("div", { id: "peer-result" });
  const run = (button, call) => waitingFor(button, out, call);
  root.append(el("p", { class: "muted", text: `${rows.length} of ${a.total_count ?? rows.length}` +
    " workflows of the peer." }),
  table(["Name", "Id", "Last run", ""], rows.map((w) => [
    el("span", { class: "workflow-name", text: w.name }),
    el("span", { class: "muted", text: w.workflow_id }), when(w.last_runtime, "never"),
    el("div", { class: "row" },
      el("button", { class: "primary run-mine", text: "Run with my worker",
        onclick: (e) => run(e.target, () => runWithMyWorker(peer, w.workflow_id, out)) }),
      el("button", { class: "run-theirs", text: "Run with its workers",
        onclick: (e) => run(e.target, () => runWithItsWorkers(peer, w.workflow_id, out)) })),
  ]), (i) => ({ dataset: { workflowId: String(rows[i].workflow_id) } })), out);
};

// Lends one of this agent's worker slots: the peer runs its workflow and answers when done.
async function runWithMyWorker(peer, workflowId, out) {
  const a = accepted(await api("POST", "/share/execute",
    { json: { peer_name: peer, workflow_id: workflowId } }));
  const theirs = recordOf(a.peer_response);
  out.replaceChildren(el("div", { class: "card execute-result" },
    el("div", { class: "ok", text: a.message }),
    el("div", { text: `Duration: ${ms(a.duration_ms)}` }),
    theirs.status === true ? null : el("p", { class: "error", text: refusal(theirs) }),
    el("h3", { text: "The peer's answer" }), el("pre", { text: pretty(a.peer_response) })));
}

// Asks the peer to run its workflow with its own worker slots.
async function runWithItsWorkers(peer, workflowId, out) {
  const a = accepted(await api("POST", peerPath(peer, "/workflow/action"),
    { json: { workflow_id: workflowId, force: false } }));
  out.replaceChildren(el("p", { class: "ok action-result", text: a.message }));
}

PEER_VIEWS.dashboard = async (peer, root) => {
  append(root, dashboardParts(accepted(await peerRequest(peer, "/dashboard", "GET", {}))));
};

PEER_VIEWS.log = async (peer, root) => {
  root.append(logTable(listOf(accepted(await peerRequest(peer, "/log", "GET", {})).data)));
};

function parentOf(dir) {
  return dir.split("/").slice(0, -1).join("/");
}

function childOf(dir, name) {
  return dir ? `${dir}/${name}` : name;
}

PEER_VIEWS.storage = async (peer, root) => {
  const dir = state.peerDir;
  const storage = (what, json) => api("POST", peerPath(peer, `/storage/${what}`), { json });
  const a = accepted(await storage("browse", { path: dir }));
  const out = el("div", { id: "peer-storage-result" });
  const go = (path) => { state.peerDir = path; showPeer(peer, root.parentNode); };
  const file = el("input", { type: "file", id: "peer-upload-file" });
  const send = el("button", { class: "primary", id: "peer-upload-start", text: "Upload here" });
  send.addEventListener("click", () => waitingFor(send, out, async () => {
    const chosen = file.files[0];
    if (!chosen) throw new Error("Choose a file first.");
    const data = await base64Of(chosen);
    const done = accepted(await storage("upload", { path: childOf(dir, chosen.name), data }));
    toast(done.message);
    go(dir);
  }));
  const items = listOf(a.data);
  const rows = dir ? [["..", el("a", { class: "folder up", href: "#peers", text: "📁 ..",
    onclick: (e) => { e.preventDefault(); go(parentOf(dir)); } }), "", ""]] : [];
  for (const item of items) {
    const name = String(item.name);
    const path = childOf(dir, name);
    rows.push(item.type === "directory" ? [name, el("a", { class: "folder", href: "#peers",
      text: `📁 ${name}`, onclick: (e) => { e.preventDefault(); go(path); } }), "", ""]
      : [name, el("span", { class: "file", text: name }), bytes(Number(item.size) || 0),
        el("button", { class: "download", text: "Download", onclick: (e) =>
          waitingFor(e.target, out, async () => {
            const got = accepted(await storage("download", { path }));
            saveBlob(bytesOf(String(got.data ?? "")), String(got.filename || name));
            out.replaceChildren();
          }) })]);
  }
  root.append(el("div", { class: "crumbs", id: "peer-path", text: `/${dir}` }),
    el("div", { class: "row" }, file, send, el("span", { class: "muted", text: "A file travels " +
      "whole in one message." })),
    table(["Name", "Size", ""], rows.map((r) => r.slice(1)),
      (i) => ({ dataset: { name: rows[i][0] } })), out);
};

function base64Of(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^[^,]*,/, ""));
    reader.onerror = () => reject(new Error(`Could not read ${file.name}: ${reader.error}`));
    reader.readAsDataURL(file);
  });
}

function bytesOf(base64) {
  let raw;
  try {
    raw = atob(base64);
  } catch (e) {
    throw new Error("The peer sent a file that is not Base64.");
  }
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// Offers `data` to the browser as a download named `filename`.
function saveBlob(data, filename) {
  const url = URL.createObjectURL(new Blob([data], { type: "application/octet-stream" }));
  const link = el("a", { href: url, download: filename, hidden: true });
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

PEER_VIEWS.request = async (peer, root) => {
  const path = el("input", { id: "peer-req-path", value: "/dashboard" });
  const method = el("select", { id: "peer-req-method" },
    ["GET", "POST", "DELETE"].map((m) => el("option", { value: m, text: m })));
  const body = el("textarea", { id: "peer-req-body", rows: 4, spellcheck: "false" });
  body.value = "{}";
  const send = el("button", { class: "primary", type: "submit", id: "peer-req-send",
    text: "Send" });
  const out = el("div", { id: "peer-req-out" });
  const form = el("form", { class: "peer-request", id: "peer-req-form" },
    el("div", { class: "row" }, path, method, send),
    el("label", { for: "peer-req-body", text: "Body (JSON)" }), body);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    waitingFor(send, out, async () => {
      let parsed;
      try {
        parsed = JSON.parse(body.value || "{}");
      } catch (e) {
        throw new Error(`The body is not JSON: ${e.message}`);
      }
      const answer = await peerRequest(peer, path.value, method.value, parsed);
      out.replaceChildren(el("pre", { id: "peer-req-answer", text: pretty(answer) }));
    });
  });
  root.append(el("p", { class: "muted", text: "Any request the peer serves; its answer is " +
    "shown as it came." }), form, out);
};

// ---------------------------------------------------------------------------------------------
// Start

async function checkSignIn() {
  const login = await api("GET", "/setting/init/login");
  state.signedIn = !!(login && login.status);
  document.getElementById("nav").hidden = !state.signedIn;
  document.getElementById("signout").hidden = !state.signedIn;
  document.getElementById("who").textContent = state.signedIn ? "signed in" : "";
}

function route() {
  const name = location.hash.replace(/^#/, "");
  state.view = VIEWS[name] && name !== "signin" ? name : "dashboard";
  render();
}

async function start() {
  const config = await own("GET", "/config.json");
  state.agent = config.agent;
  state.central = config.central;
  const events = document.getElementById("central-events");
  events.href = `${config.central}/events`;
  document.getElementById("signout").addEventListener("click", async () => {
    try {
      await api("GET", "/setting/init/logout");
      await checkSignIn();
      render();
    } catch (e) { toast(e.message, "error"); }
  });
  const clock = document.getElementById("clock");
  const tick = () => { clock.textContent = timeText(kstNow()); };
  tick();
  setInterval(tick, 1000);
  window.addEventListener("hashchange", route);
  for (const a of document.querySelectorAll("#nav a[data-view]")) {
    // Choosing the view that is open already reloads it.
    a.addEventListener("click", () => { if (location.hash === `#${a.dataset.view}`) render(); });
  }
  connectCore();
  for (;;) {
    try {
      await checkSignIn();
      break;
    } catch (e) {
      document.getElementById("view").replaceChildren(el("p", { class: "error", text: e.message }));
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
  }
  route();
}

start();
