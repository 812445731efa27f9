// Varnel console: a single-page application over the admin API, in German.
//
// Everything the page shows comes from the last load of the catalog (three
// admin listings); every change goes to the API and is followed by a full
// reload. The page runs under a strict Content-Security-Policy, so all
// handlers are attached here and all markup carries classes, never styles.
// Server texts reach markup only through escapeHTML; names in data-
// attributes are URI-component encoded.
"use strict";

// ---------------------------------------------------------------------------
// State and fixed tables

const state = {
  csrf: "",
  version: "dev",
  policies: [],
  profiles: [],
  clients: [],
  route: "dashboard",
  policyFilter: "",
  clientFilter: "",
  clientStatus: "all",
  clientProfile: "all",
  loading: false,
  // A named administrator's name and role; the built-in one has no name.
  name: "",
  role: "admin",
  auditAvailable: false,
  audit: [],
  auditActor: "",
  auditAction: "",
  auditLoading: false,
};

// primary: the page action the main button runs (the role rules hide it).
const routeMeta = {
  dashboard: { title: "Übersicht", eyebrow: "Verwaltung", action: "" },
  policies: {
    title: "Richtlinien",
    eyebrow: "Policy Repository",
    action: "Richtlinie hochladen",
    primary: "upload-policy",
  },
  profiles: {
    title: "Profile",
    eyebrow: "Zuweisungen",
    action: "Profil erstellen",
    primary: "create-profile",
  },
  clients: { title: "Clients", eyebrow: "Agent-Status", action: "" },
  audit: { title: "Protokoll", eyebrow: "Änderungen und Anmeldungen", action: "" },
};

const ROLE_LABELS = { viewer: "Lesezugriff", operator: "Betrieb", admin: "Administration" };
// The lowest role that may run a page action; the others are open to all.
const ACTION_ROLES = {
  "upload-policy": "operator",
  "upload-to-policy": "operator",
  "create-profile": "operator",
  "edit-profile": "operator",
  "delete-client": "operator",
  "delete-policy": "admin",
  "delete-version": "admin",
  "delete-profile": "admin",
};
const ROLE_RANKS = { viewer: 0, operator: 1, admin: 2 };

const AUDIT_ACTIONS = {
  upload: "Hochladen",
  profile_set: "Profil gespeichert",
  profile_delete: "Profil gelöscht",
  version_delete: "Version gelöscht",
  policy_delete: "Richtlinie gelöscht",
  client_delete: "Client entfernt",
  login: "Anmeldung",
  login_failed: "Fehlgeschlagene Anmeldung",
  logout: "Abmeldung",
};
const AUDIT_LIMIT = 500;

const SESSION_PATH = "/ui/api/session";
const ADMIN_API = "/api/v1/admin";
const SAFE_METHODS = new Set(["GET", "HEAD", "OPTIONS"]);
const LOGIN_ERRORS = {
  "invalid credentials": "Das Admin-Token ist ungültig.",
  "too many failed attempts":
    "Zu viele fehlgeschlagene Anmeldungen von dieser Adresse. Bitte später erneut versuchen.",
};
const SESSION_EXPIRED = "Die Sitzung ist abgelaufen. Bitte erneut anmelden.";
const LOADING_TEXT = "Verwaltungsdaten werden geladen …";
// The server's name rule. Browsers compile pattern attributes with the v
// flag, where a bare "-" at the end of a class is an error, so it is escaped.
const NAME_PATTERN = "[A-Za-z0-9][A-Za-z0-9._\\-]{0,63}";
const DAY_MS = 24 * 60 * 60 * 1000;
const TOAST_MS = 6000;
// Long lists show their first entries at once and append the rest in slices
// between frames, so thousands of reports never block the page.
const FIRST_CLIENT_ROWS = 150;
const CLIENT_ROW_SLICE = 250;
const FIRST_POLICY_CARDS = 20;
const POLICY_CARD_SLICE = 40;

const STATUS_BADGES = {
  success: ["green", "Erfolgreich"],
  error: ["red", "Fehler"],
  drift: ["amber", "Abweichung"],
  stale: ["amber", "Veraltet"],
};

// A drifted machine is a failure with a badge of its own: it counts, and is
// filtered, under "Fehler" too.
const COUNTED_AS = { drift: "error" };

function countedAs(status) {
  return COUNTED_AS[status] || status;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
  'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIRST_FIELD =
  'input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  "textarea:not([disabled]), button:not([disabled])";

const byId = (id) => document.getElementById(id);
const el = {
  loginView: byId("login-view"),
  loginForm: byId("login-form"),
  adminToken: byId("admin-token"),
  toggleToken: byId("toggle-token"),
  loginError: byId("login-error"),
  appView: byId("app-view"),
  serverVersion: byId("server-version"),
  navItems: document.querySelectorAll(".nav-item"),
  navPolicyCount: byId("nav-policy-count"),
  navProfileCount: byId("nav-profile-count"),
  navClientCount: byId("nav-client-count"),
  navAudit: byId("nav-audit"),
  sessionIdentity: byId("session-identity"),
  logoutButton: byId("logout-button"),
  pageEyebrow: byId("page-eyebrow"),
  pageTitle: byId("page-title"),
  lastRefresh: byId("last-refresh"),
  refreshButton: byId("refresh-button"),
  primaryAction: byId("primary-action"),
  pageContent: byId("page-content"),
  modalBackdrop: byId("modal-backdrop"),
  modal: byId("modal"),
  modalEyebrow: byId("modal-eyebrow"),
  modalTitle: byId("modal-title"),
  modalClose: byId("modal-close"),
  modalContent: byId("modal-content"),
  confirmBackdrop: byId("confirm-backdrop"),
  confirmTitle: byId("confirm-title"),
  confirmMessage: byId("confirm-message"),
  confirmCancel: byId("confirm-cancel"),
  confirmSubmit: byId("confirm-submit"),
  toastRegion: byId("toast-region"),
};

// ---------------------------------------------------------------------------
// Formatting

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#039;" };
const dateFormat = new Intl.DateTimeFormat("de-DE", { dateStyle: "medium", timeStyle: "short" });
const dateSecondsFormat = new Intl.DateTimeFormat("de-DE", {
  dateStyle: "medium",
  timeStyle: "medium",
});
const clockFormat = new Intl.DateTimeFormat("de-DE", { timeStyle: "short" });
const relativeFormat = new Intl.RelativeTimeFormat("de-DE", { numeric: "auto" });
const integerFormat = new Intl.NumberFormat("de-DE");
const bytesFormatSmall = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 2 });
const bytesFormatLarge = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 1 });
const BYTE_UNITS = ["KiB", "MiB", "GiB", "TiB"];

function escapeHTML(value) {
  if (value === undefined || value === null) return "";
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function encoded(value) {
  return encodeURIComponent(value ?? "");
}

function decoded(value) {
  return decodeURIComponent(value ?? "");
}

function timeOf(value) {
  return value ? Date.parse(value) : NaN;
}

function formatDate(value, withSeconds) {
  const time = timeOf(value);
  if (!Number.isFinite(time)) return "—";
  return (withSeconds ? dateSecondsFormat : dateFormat).format(time);
}

function relativeDate(value) {
  if (!value) return "nie";
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return "—";
  const seconds = Math.round((time - Date.now()) / 1000);
  const distance = Math.abs(seconds);
  if (distance < 60) return relativeFormat.format(seconds, "second");
  if (distance < 3600) return relativeFormat.format(Math.round(seconds / 60), "minute");
  if (distance < 86400) return relativeFormat.format(Math.round(seconds / 3600), "hour");
  return relativeFormat.format(Math.round(seconds / 86400), "day");
}

function formatBytes(bytes) {
  let value = Number(bytes) || 0;
  if (value < 1024) return `${Math.round(value)} B`;
  let unit = -1;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const format = value >= 10 ? bytesFormatLarge : bytesFormatSmall;
  return `${format.format(value)} ${BYTE_UNITS[unit]}`;
}

function shortHash(value, length = 12) {
  if (!value) return "—";
  return `${String(value).slice(0, length)}…`;
}

// A report without a readable time counts as stale, like one without a time.
function isStale(client, now = Date.now()) {
  const time = timeOf(client && client.reported_at);
  return !Number.isFinite(time) || now - time > DAY_MS;
}

function count(n) {
  return integerFormat.format(n);
}

// ---------------------------------------------------------------------------
// API client

async function request(path, options = {}) {
  const method = (options.method || "GET").toUpperCase();
  const headers = new Headers(options.headers || {});
  if (!SAFE_METHODS.has(method) && state.csrf) headers.set("X-CSRF-Token", state.csrf);
  let body = options.body;
  if (options.json !== undefined) {
    headers.set("Content-Type", "application/json");
    body = JSON.stringify(options.json);
  }
  const response = await fetch(path, { method, headers, body, credentials: "same-origin" });
  const isLogin = method === "POST" && path === SESSION_PATH;
  if (response.status === 401 && !isLogin) {
    showLogin();
    throw new Error(SESSION_EXPIRED);
  }
  if (!response.ok) throw new Error(await failureText(response));
  if (response.status === 204) return null;
  if ((response.headers.get("Content-Type") || "").includes("application/json")) {
    return response.json();
  }
  return response;
}

async function failureText(response) {
  try {
    const data = await response.json();
    if (data && typeof data.error === "string" && data.error) return data.error;
  } catch {
    // Not JSON: the status has to do.
  }
  return `HTTP ${response.status}`;
}

// Disables a button and shows text on it while work runs; the returned
// function restores it, and gives the focus back when disabling had dropped it.
function markBusy(button, text) {
  const idle = button.textContent;
  const focused = document.activeElement === button;
  button.disabled = true;
  button.textContent = text;
  return () => {
    button.disabled = false;
    button.textContent = idle;
    const lost = !document.activeElement || document.activeElement === document.body;
    if (focused && lost && button.isConnected) button.focus({ preventScroll: true });
  };
}

// ---------------------------------------------------------------------------
// Session, login and logout

function startSession(session) {
  state.csrf = (session && session.csrf_token) || "";
  state.version = (session && session.version) || "dev";
  state.name = (session && session.name) || "";
  state.role = (session && ROLE_RANKS[session.role] !== undefined && session.role) || "admin";
}

// Whether the signed-in role may run a page action.
function may(action) {
  const least = ACTION_ROLES[action];
  return !least || ROLE_RANKS[state.role] >= ROLE_RANKS[least];
}

// The audit log exists only where the server keeps named administrators.
async function detectAudit() {
  try {
    const response = await fetch(`${ADMIN_API}/audit?limit=1`, { credentials: "same-origin" });
    state.auditAvailable = response.ok;
  } catch {
    state.auditAvailable = false;
  }
}

async function bootstrap() {
  attachHandlers();
  try {
    startSession(await request(SESSION_PATH));
  } catch {
    showLogin();
    return;
  }
  await detectAudit();
  showApp();
  loadAll(false);
}

async function handleLogin(event) {
  event.preventDefault();
  el.loginError.textContent = "";
  const done = markBusy(el.loginForm.querySelector('[type="submit"]'), "Anmeldung läuft …");
  try {
    startSession(
      await request(SESSION_PATH, { method: "POST", json: { token: el.adminToken.value } }),
    );
    el.adminToken.value = "";
    setTokenVisible(false);
    await detectAudit();
    showApp();
    loadAll(false);
  } catch (error) {
    el.loginError.textContent = LOGIN_ERRORS[error.message] || error.message;
  } finally {
    done();
  }
}

function setTokenVisible(visible) {
  el.adminToken.type = visible ? "text" : "password";
  el.toggleToken.textContent = visible ? "Verbergen" : "Anzeigen";
  el.toggleToken.setAttribute("aria-pressed", String(visible));
}

async function logout() {
  try {
    await request(SESSION_PATH, { method: "DELETE" });
  } catch {
    // A session the server no longer knows still ends here.
  }
  state.csrf = "";
  state.policies = [];
  state.profiles = [];
  state.clients = [];
  state.audit = [];
  // Nothing of the catalog stays in the page for the next person at the screen.
  el.pageContent.replaceChildren();
  showLogin();
}

function showLogin() {
  closeModal();
  settleConfirm(false);
  el.appView.hidden = true;
  el.loginView.hidden = false;
  el.loginError.textContent = "";
  setTimeout(() => el.adminToken.focus(), 0);
}

function showApp() {
  el.loginView.hidden = true;
  el.appView.hidden = false;
  el.serverVersion.textContent = `Backend ${state.version}`;
  el.appView.dataset.role = state.role;
  el.sessionIdentity.hidden = !state.name;
  el.sessionIdentity.replaceChildren();
  if (state.name) {
    const role = document.createElement("span");
    role.className = "role";
    role.textContent = ROLE_LABELS[state.role];
    el.sessionIdentity.append(state.name, role);
  }
  el.navAudit.hidden = !state.auditAvailable;
  setRoute(routeFromHash() || "dashboard", false);
}

// ---------------------------------------------------------------------------
// Routing

const renderers = {
  dashboard: renderDashboard,
  policies: renderPolicies,
  profiles: renderProfiles,
  clients: renderClients,
  audit: renderAudit,
};

function isRoute(name) {
  return Object.hasOwn(routeMeta, name) && (name !== "audit" || state.auditAvailable);
}

// The route named by the address fragment (#clients or #/clients), or "".
function routeFromHash() {
  const name = location.hash.replace(/^#\/?/, "");
  return isRoute(name) ? name : "";
}

function navigate(route) {
  if (!isRoute(route)) return;
  setRoute(route, true);
}

function setRoute(route, updateHash) {
  const changed = state.route !== route;
  state.route = route;
  if (updateHash && routeFromHash() !== route) history.pushState(null, "", `#${route}`);
  const meta = routeMeta[route];
  for (const item of el.navItems) {
    const active = item.dataset.route === route;
    item.classList.toggle("active", active);
    if (active) {
      item.setAttribute("aria-current", "page");
    } else {
      item.removeAttribute("aria-current");
    }
  }
  el.pageTitle.textContent = meta.title;
  el.pageEyebrow.textContent = meta.eyebrow;
  el.primaryAction.textContent = meta.action;
  el.primaryAction.hidden = !meta.action || !may(meta.primary);
  renderRoute();
  if (route === "audit") loadAudit();
  if (changed) window.scrollTo(0, 0);
  el.pageContent.focus({ preventScroll: true });
}

function renderRoute() {
  if (el.appView.hidden) return;
  const hadFocus = el.pageContent.contains(document.activeElement);
  renderers[state.route]();
  // The focused button may have gone with the old markup.
  if (hadFocus && !el.pageContent.contains(document.activeElement)) {
    el.pageContent.focus({ preventScroll: true });
  }
}

function handleHashChange() {
  const route = routeFromHash();
  if (route) setRoute(route, false);
}

function runPrimaryAction() {
  if (!may(routeMeta[state.route].primary)) return;
  if (state.route === "policies") openUploadDialog(null);
  if (state.route === "profiles") openProfileEditor(null);
}

// ---------------------------------------------------------------------------
// Loading the catalog

function catalogIsEmpty() {
  return !state.policies.length && !state.profiles.length && !state.clients.length;
}

async function loadAll(notify) {
  if (state.loading) return;
  state.loading = true;
  const done = markBusy(el.refreshButton, "Lädt …");
  if (catalogIsEmpty()) el.pageContent.innerHTML = loadingMarkup(LOADING_TEXT);
  try {
    const [policies, profiles, clients] = await Promise.all([
      request(`${ADMIN_API}/policies`),
      request(`${ADMIN_API}/profiles`),
      request(`${ADMIN_API}/clients`),
    ]);
    state.policies = Array.isArray(policies) ? policies : [];
    state.profiles = Array.isArray(profiles) ? profiles : [];
    state.clients = Array.isArray(clients) ? clients : [];
    el.navPolicyCount.textContent = count(state.policies.length);
    el.navProfileCount.textContent = count(state.profiles.length);
    el.navClientCount.textContent = count(state.clients.length);
    if (state.route === "audit") {
      await loadAudit();
    } else {
      renderRoute();
    }
    el.lastRefresh.textContent = `Stand ${clockFormat.format(new Date())}`;
    if (notify) {
      toast("success", "Aktualisiert", "Die Verwaltungsdaten sind auf dem neuesten Stand.");
    }
  } catch (error) {
    el.pageContent.innerHTML = errorState(error.message);
    if (notify) toast("error", "Aktualisierung fehlgeschlagen", error.message);
  } finally {
    state.loading = false;
    done();
  }
}

// ---------------------------------------------------------------------------
// Dialog, confirmation, focus

let modalReturnFocus = null;
let modalPressedOutside = false;
let settleOpenConfirm = null;

function restoreFocus(target) {
  if (target && target.isConnected && !target.closest("[hidden]")) {
    target.focus({ preventScroll: true });
  } else if (!el.appView.hidden) {
    el.pageContent.focus({ preventScroll: true });
  }
}

// While a dialog is open, everything behind it is inert: no focus, no clicks.
function updateInert() {
  const confirmOpen = !el.confirmBackdrop.hidden;
  const blocked = confirmOpen || !el.modalBackdrop.hidden;
  el.appView.inert = blocked;
  el.loginView.inert = blocked;
  el.modalBackdrop.inert = confirmOpen;
  document.body.classList.toggle("modal-open", blocked);
}

function openModal(eyebrow, title, content, wide) {
  if (el.modalBackdrop.hidden) modalReturnFocus = document.activeElement;
  el.modalEyebrow.textContent = eyebrow;
  el.modalTitle.textContent = title;
  el.modalContent.innerHTML = content;
  el.modal.classList.toggle("wide", Boolean(wide));
  el.modalBackdrop.hidden = false;
  el.modal.scrollTop = 0;
  updateInert();
  setTimeout(() => {
    const first = el.modalContent.querySelector(FIRST_FIELD);
    if (first && !el.modalBackdrop.hidden) first.focus();
  }, 0);
  return el.modalContent;
}

function closeModal() {
  if (el.modalBackdrop.hidden) return;
  el.modalBackdrop.hidden = true;
  el.modal.classList.remove("wide");
  el.modalContent.replaceChildren();
  updateInert();
  restoreFocus(modalReturnFocus);
  modalReturnFocus = null;
}

function confirmAction(title, message, submitLabel) {
  settleConfirm(false);
  const returnFocus = document.activeElement;
  el.confirmTitle.textContent = title;
  el.confirmMessage.textContent = message;
  el.confirmSubmit.textContent = submitLabel;
  el.confirmBackdrop.hidden = false;
  updateInert();
  el.confirmCancel.focus();
  return new Promise((resolve) => {
    const onSubmit = () => finish(true);
    const onCancel = () => finish(false);
    const onBackdrop = (event) => {
      if (event.target === el.confirmBackdrop) finish(false);
    };
    function finish(answer) {
      el.confirmSubmit.removeEventListener("click", onSubmit);
      el.confirmCancel.removeEventListener("click", onCancel);
      el.confirmBackdrop.removeEventListener("click", onBackdrop);
      settleOpenConfirm = null;
      el.confirmBackdrop.hidden = true;
      updateInert();
      restoreFocus(returnFocus);
      resolve(answer);
    }
    el.confirmSubmit.addEventListener("click", onSubmit);
    el.confirmCancel.addEventListener("click", onCancel);
    el.confirmBackdrop.addEventListener("click", onBackdrop);
    settleOpenConfirm = finish;
  });
}

function settleConfirm(answer) {
  if (settleOpenConfirm) settleOpenConfirm(answer);
}

function focusablesIn(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((e) => e.getClientRects().length > 0);
}

// Tab and Shift+Tab cycle inside the open dialog.
function trapFocus(event, container) {
  const items = focusablesIn(container);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  let target = null;
  if (!container.contains(active)) target = event.shiftKey ? last : first;
  else if (event.shiftKey && active === first) target = last;
  else if (!event.shiftKey && active === last) target = first;
  if (target) {
    event.preventDefault();
    target.focus();
  }
}

// Escape closes the dialog but never the confirmation, which needs an answer.
function handleKeydown(event) {
  if (!el.confirmBackdrop.hidden) {
    if (event.key === "Tab") trapFocus(event, el.confirmBackdrop);
    return;
  }
  if (el.modalBackdrop.hidden) return;
  if (event.key === "Escape") {
    event.preventDefault();
    closeModal();
  } else if (event.key === "Tab") {
    trapFocus(event, el.modal);
  }
}

// ---------------------------------------------------------------------------
// Toasts and state blocks

function toast(type, title, message) {
  const item = document.createElement("div");
  item.className = `toast ${type === "error" ? "error" : "success"}`;
  item.innerHTML =
    '<span class="toast-bar" aria-hidden="true"></span>' +
    '<div class="toast-body"><strong class="toast-title"></strong><p class="toast-message"></p></div>' +
    '<button class="icon-button" type="button" aria-label="Meldung schließen">×</button>';
  item.querySelector(".toast-title").textContent = title;
  item.querySelector(".toast-message").textContent = message || "";
  const timer = setTimeout(() => item.remove(), TOAST_MS);
  item.querySelector("button").addEventListener("click", () => {
    clearTimeout(timer);
    item.remove();
  });
  el.toastRegion.append(item);
}

function loadingMarkup(message) {
  return `<div class="state-block loading"><span class="spinner" aria-hidden="true"></span><p>${escapeHTML(message)}</p></div>`;
}

function emptyState(icon, title, message, action, tone = "") {
  return `<div class="state-block ${tone}">
    <div class="state-icon" aria-hidden="true">${escapeHTML(icon)}</div>
    <h2>${escapeHTML(title)}</h2><p>${escapeHTML(message)}</p>${action || ""}</div>`;
}

function emptyInline(message) {
  return `<p class="empty-inline">${escapeHTML(message)}</p>`;
}

function errorState(message) {
  const retry = actionButton("retry", "Erneut versuchen", "primary");
  return emptyState("!", "Daten konnten nicht geladen werden", message, retry, "error");
}

// A button of the content region; attrs maps data- names to raw values,
// which are encoded here.
function actionButton(action, label, kind, attrs = {}, extra = "") {
  const data = Object.entries(attrs)
    .map(([name, value]) => ` data-${name}="${encoded(value)}"`)
    .join("");
  return `<button class="button ${kind}" type="button" data-action="${action}"${data}${extra}>${escapeHTML(label)}</button>`;
}

// ---------------------------------------------------------------------------
// Views

function clientStatus(client, now) {
  if (isStale(client, now)) return "stale";
  if (client.success) return "success";
  return client.compliance === "drift" ? "drift" : "error";
}

function statusBadge(status) {
  const [tone, label] = STATUS_BADGES[status];
  return `<span class="badge status ${tone}">${label}</span>`;
}

function statCard(label, value, detail, warn) {
  return `<article class="card stat-card${warn ? " warn" : ""}">
    <p class="stat-label">${escapeHTML(label)}</p>
    <p class="stat-value">${escapeHTML(value)}</p>
    <p class="stat-detail">${escapeHTML(detail)}</p></article>`;
}

function panel(id, title, action, body, extraClass = "") {
  return `<section class="panel ${extraClass}" aria-labelledby="${id}">
    <header class="panel-header"><h2 id="${id}">${escapeHTML(title)}</h2>${action}</header>
    ${body}</section>`;
}

function renderDashboard() {
  const now = Date.now();
  const versionCount = state.policies.reduce((n, p) => n + (p.versions || []).length, 0);
  const counts = { success: 0, error: 0, stale: 0 };
  for (const client of state.clients) counts[countedAs(clientStatus(client, now))] += 1;
  const total = state.clients.length;
  const health = total ? Math.round((counts.success / total) * 100) : 0;
  const attention = counts.error + counts.stale;
  const stats = [
    statCard(
      "Richtlinienobjekte",
      count(state.policies.length),
      `${count(versionCount)} unveränderliche Versionen`,
    ),
    statCard("Profile", count(state.profiles.length), "Geordnete Richtliniensätze"),
    statCard("Gemeldete Clients", count(total), `${count(counts.success)} aktuell erfolgreich`),
    statCard(
      "Handlungsbedarf",
      count(attention),
      `${count(counts.error)} Fehler · ${count(counts.stale)} länger als 24 h still`,
      attention > 0,
    ),
  ];
  const recent = byNewest(state.clients, "reported_at").slice(0, 6);
  el.pageContent.innerHTML = `
    <section class="stats" aria-label="Kennzahlen">${stats.join("")}</section>
    <div class="dashboard-panels">
      ${panel(
        "recent-versions-title",
        "Letzte Richtlinienversionen",
        actionButton("go-policies", "Alle anzeigen", "ghost small"),
        recentVersionsTable(),
      )}
      ${panel(
        "client-health-title",
        "Client-Gesundheit",
        actionButton("go-clients", "Details", "ghost small"),
        healthChart(health, counts),
      )}
    </div>
    ${panel(
      "recent-clients-title",
      "Zuletzt gemeldete Clients",
      "",
      recent.length
        ? clientTable(recent, false)
        : emptyInline("Noch kein Agent hat einen Status gemeldet."),
      "dashboard-clients",
    )}`;
}

// A copy of items sorted by the time in key, newest first.
function byNewest(items, key) {
  return items
    .map((item) => ({ item, time: timeOf(item[key]) || 0 }))
    .sort((a, b) => b.time - a.time)
    .map((entry) => entry.item);
}

function recentVersionsTable() {
  const versions = [];
  for (const policy of state.policies) {
    for (const version of policy.versions || []) versions.push({ ...version, policy: policy.name });
  }
  if (!versions.length) return emptyInline("Noch keine Richtlinienversion vorhanden.");
  const rows = byNewest(versions, "created_at")
    .slice(0, 7)
    .map(
      (v) => `<tr>
        <td class="strong">${escapeHTML(v.policy)}</td>
        <td><code>${escapeHTML(v.version)}</code></td>
        <td class="nowrap" title="${escapeHTML(formatDate(v.created_at, true))}">${escapeHTML(relativeDate(v.created_at))}</td>
        <td class="numeric">${escapeHTML(formatBytes(v.size))}</td></tr>`,
    )
    .join("");
  return `<div class="table-wrap"><table class="data-table">
    <thead><tr><th scope="col">Richtlinie</th><th scope="col">Version</th><th scope="col">Zeitpunkt</th><th scope="col" class="numeric">Größe</th></tr></thead>
    <tbody>${rows}</tbody></table></div>`;
}

// A ring whose circumference is 100 units, so the arc's dash is the percentage.
function healthChart(percent, counts) {
  const circle = 'cx="21" cy="21" r="15.9155" fill="none" stroke-width="4.2"';
  // A round cap would draw a dot for an empty arc.
  const arc = percent
    ? `<circle class="ring-value" ${circle} stroke-linecap="round" stroke-dasharray="${percent} ${100 - percent}" stroke-dashoffset="25"/>`
    : "";
  const legend = ["success", "error", "stale"]
    .map((status) => `<li>${statusBadge(status)}<strong>${count(counts[status])}</strong></li>`)
    .join("");
  return `<div class="health">
    <div class="ring-chart">
      <svg viewBox="0 0 42 42" aria-hidden="true"><circle class="ring-track" ${circle}/>${arc}</svg>
      <div class="ring-centre"><span class="ring-percent">${percent}%</span><span class="ring-caption">aktuell erfolgreich</span></div>
    </div>
    <ul class="legend">${legend}</ul></div>`;
}

function renderPolicies() {
  el.pageContent.innerHTML = `
    <div class="toolbar" role="search">
      <input id="policy-search" class="input search" type="search" autocomplete="off"
        placeholder="Richtlinien durchsuchen" aria-label="Richtlinien durchsuchen"
        value="${escapeHTML(state.policyFilter)}">
      <span class="toolbar-count">${count(state.policies.length)} Objekte</span>
    </div>
    <div id="policy-list" class="policy-list"></div>`;
  updatePolicyList();
}

function updatePolicyList() {
  const list = byId("policy-list");
  const query = state.policyFilter.trim().toLowerCase();
  const shown = state.policies.filter((p) => p.name.toLowerCase().includes(query));
  if (!state.policies.length) {
    list.innerHTML = emptyState(
      "▤",
      "Noch keine Richtlinie",
      "Lade die erste Microsoft-GPO-Sicherung als ZIP hoch.",
      actionButton("upload-policy", "Richtlinie hochladen", "primary"),
    );
  } else if (!shown.length) {
    list.innerHTML = emptyState("⌕", "Keine Richtlinie gefunden", "Passe den Suchbegriff an.", "");
  } else {
    list.innerHTML = policyCards(shown.slice(0, FIRST_POLICY_CARDS));
    appendInSlices(list, shown, policyCards, FIRST_POLICY_CARDS, POLICY_CARD_SLICE);
  }
}

function policyCards(policies) {
  return policies.map(policyCard).join("");
}

function policyCard(policy) {
  const versions = policy.versions || [];
  const current = versions[versions.length - 1];
  const name = { policy: policy.name };
  const meta = current
    ? `<span>Aktuell: <code>${escapeHTML(current.version)}</code></span>
       <span>Geändert: <span title="${escapeHTML(formatDate(current.created_at, true))}">${escapeHTML(relativeDate(current.created_at))}</span></span>
       <span>${escapeHTML(formatBytes(current.size))}</span>`
    : "";
  const rows = versions
    .slice()
    .reverse()
    .map((version, index) => versionRow(policy.name, version, index === 0, versions.length === 1))
    .join("");
  return `<article class="card policy-card">
    <header class="policy-head">
      <div>
        <div class="policy-title"><h2>${escapeHTML(policy.name)}</h2>
          <span class="badge blue">${count(versions.length)} ${versions.length === 1 ? "Version" : "Versionen"}</span></div>
        <p class="policy-meta">${meta}</p>
      </div>
      <div class="card-actions">
        ${actionButton("upload-to-policy", "Neue Version", "secondary small", name)}
        ${actionButton("delete-policy", "Löschen", "danger small", name)}
      </div>
    </header>
    <ol class="versions">${rows}</ol></article>`;
}

function versionRow(policyName, version, latest, onlyOne) {
  const ids = { policy: policyName, version: version.version };
  const hash = version.semantic_sha256;
  const lastVersion = onlyOne ? ' disabled title="Letzte Version: Richtlinie vollständig löschen"' : "";
  const note = version.note
    ? `<p class="version-note">${escapeHTML(version.note)}</p>`
    : '<p class="version-note muted">Keine Notiz</p>';
  return `<li class="version-row">
    <div>
      <div class="version-name"><code>${escapeHTML(version.version)}</code></div>
      <p class="version-date">${latest ? '<span class="badge green">latest</span>' : ""}<span title="${escapeHTML(formatDate(version.created_at, true))}">${escapeHTML(formatDate(version.created_at))}</span></p>
    </div>
    ${note}
    <div>
      <div class="version-hash"><span class="hash-label">Semantik</span>
        <code title="${escapeHTML(hash)}">${escapeHTML(shortHash(hash, 18))}</code>
        <button class="button ghost small" type="button" data-action="copy" data-copy="${escapeHTML(hash)}">Kopieren</button></div>
      <p class="version-files">${count(version.policy_file_count || 0)} Policy-Dateien · ${count(version.file_count || 0)} gesamt · ${escapeHTML(formatBytes(version.size))}</p>
    </div>
    <div class="version-actions">
      ${actionButton("version-settings", "Einstellungen", "secondary small", ids)}
      ${actionButton("compare-version", "Vergleichen", "secondary small", ids, onlyOne ? " disabled" : "")}
      ${actionButton("download-version", "ZIP", "secondary small", ids)}
      ${actionButton("delete-version", "Löschen", "danger small", ids, lastVersion)}
    </div></li>`;
}

function renderProfiles() {
  if (!state.profiles.length) {
    const disabled = state.policies.length ? "" : " disabled";
    el.pageContent.innerHTML = emptyState(
      "◫",
      "Noch kein Profil",
      "Ein Profil definiert die Reihenfolge und Versionen, die ein Client anwenden soll.",
      actionButton("create-profile", "Profil erstellen", "primary", {}, disabled),
    );
    return;
  }
  el.pageContent.innerHTML = `
    <div class="section-head"><h2>Richtlinienzuweisungen</h2>
      <p>Die Reihenfolge bestimmt, in welcher Reihenfolge LGPO die Sicherungen importiert.</p></div>
    <div class="profile-grid">${state.profiles.map(profileCard).join("")}</div>`;
}

function profileCard(profile) {
  const entries = profile.policies || [];
  const name = { profile: profile.name };
  const items = entries
    .map((entry, index) => {
      const latest = entry.version === "latest";
      return `<li class="profile-entry"><span class="position">${index + 1}</span>
        <span class="entry-name">${escapeHTML(entry.policy)}</span>
        <span class="badge mono${latest ? " blue" : ""}">${escapeHTML(entry.version)}</span></li>`;
    })
    .join("");
  return `<article class="card profile-card">
    <header class="profile-head">
      <div><h2>${escapeHTML(profile.name)}</h2>
        <p class="profile-updated">Aktualisiert <span title="${escapeHTML(formatDate(profile.updated_at, true))}">${escapeHTML(relativeDate(profile.updated_at))}</span></p></div>
      <span class="badge blue">${count(entries.length)} Richtlinien</span>
    </header>
    <ol class="profile-entries">${items}</ol>
    ${profile.rollout ? rolloutSection(profile.rollout, name) : ""}
    <footer class="profile-foot"><span>${escapeHTML(formatDate(profile.updated_at))}</span>
      <div class="card-actions">
        ${actionButton("edit-profile", "Bearbeiten", "secondary small", name)}
        ${actionButton("delete-profile", "Löschen", "danger small", name)}
      </div></footer></article>`;
}

// An option of a filter's select, chosen when value is current.
function selectOption(value, label, current) {
  return `<option value="${escapeHTML(value)}"${value === current ? " selected" : ""}>${escapeHTML(label)}</option>`;
}

function renderClients() {
  const profiles = [...new Set(state.clients.map((c) => c.profile).filter(Boolean))].sort();
  // A profile whose last report is gone can no longer be chosen.
  if (!profiles.includes(state.clientProfile)) state.clientProfile = "all";
  // "Abweichung" is offered only while a report shows it.
  const now = Date.now();
  const drifted = state.clients.some((c) => clientStatus(c, now) === "drift");
  if (!drifted && state.clientStatus === "drift") state.clientStatus = "all";
  const statusOptions = [
    ["all", "Alle Status"],
    ["success", "Erfolgreich"],
    ["error", "Fehler"],
    ["stale", "Veraltet"],
    ...(drifted ? [["drift", "Abweichung"]] : []),
  ]
    .map(([value, label]) => selectOption(value, label, state.clientStatus))
    .join("");
  const profileOptions = [["all", "Alle Profile"], ...profiles.map((p) => [p, p])]
    .map(([value, label]) => selectOption(value, label, state.clientProfile))
    .join("");
  el.pageContent.innerHTML = `
    <div class="toolbar" role="search">
      <input id="client-search" class="input search" type="search" autocomplete="off"
        placeholder="Client, Hostname oder Meldung" aria-label="Clients durchsuchen"
        value="${escapeHTML(state.clientFilter)}">
      <select id="client-status" class="select" aria-label="Status filtern">${statusOptions}</select>
      <select id="client-profile" class="select" aria-label="Profil filtern">${profileOptions}</select>
      <span id="client-count" class="toolbar-count"></span>
    </div>
    <section id="client-results" class="panel" aria-label="Clients"></section>`;
  updateClientResults();
}

const searchTexts = new WeakMap();

// The lower-cased text a client search looks in, made once per report.
function searchText(client) {
  let text = searchTexts.get(client);
  if (text === undefined) {
    text = [client.client_id, client.hostname, client.profile, client.message, client.operating_system]
      .map((value) => value ?? "")
      .join(" ")
      .toLowerCase();
    searchTexts.set(client, text);
  }
  return text;
}

function filteredClients() {
  const query = state.clientFilter.trim().toLowerCase();
  const { clientProfile, clientStatus: status } = state;
  const now = Date.now();
  return state.clients.filter((client) => {
    if (query && !searchText(client).includes(query)) return false;
    if (clientProfile !== "all" && client.profile !== clientProfile) return false;
    const shown = clientStatus(client, now);
    return status === "all" || shown === status || countedAs(shown) === status;
  });
}

function updateClientResults() {
  const shown = filteredClients();
  byId("client-count").textContent = `${count(shown.length)} von ${count(state.clients.length)}`;
  const results = byId("client-results");
  if (!shown.length) {
    results.innerHTML = emptyInline(
      state.clients.length
        ? "Keine Clients entsprechen dem Filter."
        : "Noch kein Agent hat einen Status gemeldet.",
    );
    return;
  }
  results.innerHTML = clientTable(shown.slice(0, FIRST_CLIENT_ROWS), true);
  const rows = (slice) => clientRows(slice, true, Date.now());
  appendInSlices(results.querySelector("tbody"), shown, rows, FIRST_CLIENT_ROWS, CLIENT_ROW_SLICE);
}

// Appends the markup of items from start on to container, size items per
// task, until all are in or the container has been replaced by a newer
// rendering.
function appendInSlices(container, items, markup, start, size) {
  if (start >= items.length) return;
  setTimeout(() => {
    if (!container.isConnected) return;
    container.insertAdjacentHTML("beforeend", markup(items.slice(start, start + size)));
    appendInSlices(container, items, markup, start + size, size);
  }, 0);
}

const CLIENT_COLUMNS = ["Client", "Status", "Profil", "Generation", "Letzte Meldung", "System"];

// The rows are laid out as grids (see the style sheet), so the table states
// its roles itself.
function clientTable(clients, withActions) {
  const heads = CLIENT_COLUMNS.map((label) => `<th role="columnheader">${label}</th>`);
  if (withActions) heads.push('<th role="columnheader"><span class="sr-only">Aktion</span></th>');
  return `<div class="table-wrap"><table class="data-table client-table${withActions ? "" : " compact"}" role="table">
    <thead role="rowgroup"><tr role="row">${heads.join("")}</tr></thead>
    <tbody role="rowgroup">${clientRows(clients, withActions, Date.now())}</tbody></table></div>`;
}

function clientRows(clients, withActions, now) {
  let html = "";
  for (const client of clients) html += clientRow(client, withActions, now);
  return html;
}

function clientRow(client, withActions, now) {
  const status = clientStatus(client, now);
  const message = client.message
    ? `<span class="client-message" title="${escapeHTML(client.message)}">${escapeHTML(client.message)}</span>`
    : "";
  const profile = client.profile
    ? `<span class="badge"><span class="badge-text">${escapeHTML(client.profile)}</span></span>`
    : "—";
  const generation = client.generation
    ? `<code title="${escapeHTML(client.generation)}">${escapeHTML(shortHash(client.generation, 10))}</code>`
    : "—";
  const action = withActions
    ? `<td role="cell">${actionButton("delete-client", "Entfernen", "danger small", { client: client.client_id })}</td>`
    : "";
  return `<tr role="row"${status === "stale" ? ' class="stale"' : ""}>
    <td role="cell"><span class="client-name">${escapeHTML(client.hostname || client.client_id)}</span><span class="client-id">${escapeHTML(client.client_id)}</span>${message}</td>
    <td role="cell">${statusBadge(status)}</td>
    <td role="cell">${profile}</td>
    <td role="cell">${generation}</td>
    <td role="cell"><span title="${escapeHTML(formatDate(client.reported_at, true))}">${escapeHTML(relativeDate(client.reported_at))}</span></td>
    <td role="cell">${escapeHTML(client.operating_system || "—")}<span class="client-sub">Agent ${escapeHTML(client.agent_version || "—")}</span></td>
    ${action}</tr>`;
}

// The audit query with the view's filters.
function auditPath(extra = {}) {
  const query = new URLSearchParams();
  if (state.auditActor.trim()) query.set("actor", state.auditActor.trim());
  if (state.auditAction) query.set("action", state.auditAction);
  for (const [key, value] of Object.entries(extra)) query.set(key, value);
  return `${ADMIN_API}/audit?${query}`;
}

function renderAudit() {
  const actions = [["", "Alle Aktionen"], ...Object.entries(AUDIT_ACTIONS)]
    .map(([value, label]) => selectOption(value, label, state.auditAction))
    .join("");
  el.pageContent.innerHTML = `
    <div class="toolbar" role="search">
      <input id="audit-actor" class="input search" type="search" autocomplete="off"
        placeholder="Administrator" aria-label="Nach Administrator filtern"
        value="${escapeHTML(state.auditActor)}">
      <select id="audit-action" class="select" aria-label="Aktion filtern">${actions}</select>
      <span id="audit-count" class="toolbar-count"></span>
      ${actionButton("audit-csv", "CSV herunterladen", "secondary")}
    </div>
    <section id="audit-results" class="panel" aria-label="Protokoll"></section>`;
  updateAuditResults();
}

// Loads the entries for the current filters; a newer load wins.
let auditGeneration = 0;
async function loadAudit() {
  const generation = ++auditGeneration;
  try {
    const answer = await request(auditPath({ limit: String(AUDIT_LIMIT) }));
    if (generation !== auditGeneration) return;
    state.audit = (answer && Array.isArray(answer.entries) && answer.entries) || [];
    if (state.route === "audit" && !byId("audit-results")) renderAudit();
    updateAuditResults();
  } catch (error) {
    if (generation !== auditGeneration || state.route !== "audit") return;
    const results = byId("audit-results");
    if (results) results.innerHTML = errorState(error.message);
  }
}

function updateAuditResults() {
  const results = byId("audit-results");
  if (!results) return;
  const count = byId("audit-count");
  count.textContent =
    state.audit.length === 1 ? "1 Eintrag" : `${integerFormat.format(state.audit.length)} Einträge`;
  if (!state.audit.length) {
    results.innerHTML = emptyInline("Keine Einträge für diese Auswahl.");
    return;
  }
  const heads = ["Zeit", "Administrator", "Aktion", "Ziel", "Status", "Adresse"]
    .map((label) => `<th role="columnheader">${label}</th>`)
    .join("");
  const rows = state.audit.map(auditRow).join("");
  results.innerHTML = `<div class="table-wrap"><table class="data-table audit-table" role="table">
    <thead role="rowgroup"><tr role="row">${heads}</tr></thead>
    <tbody role="rowgroup">${rows}</tbody></table></div>`;
}

function auditRow(entry) {
  const failed = entry.status >= 400;
  const status = entry.status
    ? `<span class="badge ${failed ? "red" : "green"}">${escapeHTML(String(entry.status))}</span>`
    : "—";
  const count = entry.detail && entry.detail.count > 1 ? ` (${integerFormat.format(entry.detail.count)}×)` : "";
  return `<tr role="row">
    <td role="cell" class="nowrap">${escapeHTML(formatDate(entry.time, true))}</td>
    <td role="cell">${escapeHTML(entry.actor || "—")}</td>
    <td role="cell" title="${escapeHTML(entry.action)}">${escapeHTML((AUDIT_ACTIONS[entry.action] || entry.action) + count)}</td>
    <td role="cell"><code>${escapeHTML(entry.target || "—")}</code></td>
    <td role="cell">${status}</td>
    <td role="cell">${escapeHTML(entry.remote || "—")}</td></tr>`;
}

// The filters of the policies and clients views: each control's state key
// and the part of the view it re-renders (never the controls themselves).
const FILTERS = {
  "policy-search": ["policyFilter", updatePolicyList],
  "client-search": ["clientFilter", updateClientResults],
  "client-status": ["clientStatus", updateClientResults],
  "client-profile": ["clientProfile", updateClientResults],
  "audit-actor": ["auditActor", () => loadAudit()],
  "audit-action": ["auditAction", () => loadAudit()],
};

function handlePageInput(event) {
  const filter = FILTERS[event.target.id];
  if (!filter) return;
  const [key, update] = filter;
  // A selection fires both input and change; one rendering is enough.
  if (state[key] === event.target.value) return;
  state[key] = event.target.value;
  update();
}

// ---------------------------------------------------------------------------
// A running rollout: its share, a halt in red with the server's reason, and
// the three ways on.
function rolloutSection(rollout, name) {
  const halted = rollout.halted === true;
  const reason = halted && rollout.halted_reason
    ? `<p class="rollout-reason">${escapeHTML(rollout.halted_reason)}</p>`
    : "";
  return `<section class="profile-rollout${halted ? " halted" : ""}" data-rollout>
      <div class="rollout-state">
        <span class="badge status ${halted ? "red" : "amber"}">Rollout ${escapeHTML(String(rollout.percent))} %</span>
        ${halted ? '<span class="rollout-halted">Angehalten</span>' : ""}
      </div>
      ${reason}
      <div class="card-actions">
        ${actionButton("extend-rollout", "Erweitern", "secondary small", name)}
        ${actionButton("finish-rollout", "Abschließen", "primary small", name)}
        ${actionButton("abort-rollout", "Abbrechen", "danger small", name)}
      </div></section>`;
}

// Page actions

const pageActions = {
  retry: () => loadAll(true),
  "go-policies": () => navigate("policies"),
  "go-clients": () => navigate("clients"),
  "upload-policy": () => openUploadDialog(null),
  "create-profile": () => openProfileEditor(null),
  "upload-to-policy": (button) => openUploadDialog(decoded(button.dataset.policy)),
  "edit-profile": (button) => {
    const name = decoded(button.dataset.profile);
    const profile = state.profiles.find((p) => p.name === name);
    if (profile) openProfileEditor(profile);
  },
  "delete-policy": (button) => deletePolicy(decoded(button.dataset.policy)),
  "delete-version": (button) =>
    deleteVersion(decoded(button.dataset.policy), decoded(button.dataset.version)),
  "download-version": (button) =>
    downloadVersion(decoded(button.dataset.policy), decoded(button.dataset.version), button),
  "version-settings": (button) =>
    openSettingsDialog(decoded(button.dataset.policy), decoded(button.dataset.version)),
  "compare-version": (button) =>
    openCompareDialog(decoded(button.dataset.policy), decoded(button.dataset.version)),
  "delete-profile": (button) => deleteProfile(decoded(button.dataset.profile)),
  "delete-client": (button) => deleteClient(decoded(button.dataset.client)),
  "audit-csv": (button) => downloadAudit(button),
  "extend-rollout": (button) => {
    const name = decoded(button.dataset.profile);
    const profile = state.profiles.find((p) => p.name === name);
    if (profile?.rollout) openRolloutDialog(profile);
  },
  "finish-rollout": (button) => finishRollout(decoded(button.dataset.profile)),
  "abort-rollout": (button) => abortRollout(decoded(button.dataset.profile)),
  copy: (button) => copyText(button.dataset.copy || ""),
};

async function handlePageClick(event) {
  const target = event.target.closest("[data-action]");
  if (!target || !el.pageContent.contains(target) || !may(target.dataset.action)) return;
  const action = Object.hasOwn(pageActions, target.dataset.action)
    ? pageActions[target.dataset.action]
    : null;
  if (action) await action(target);
}

function policyPath(policy) {
  return `${ADMIN_API}/policies/${encodeURIComponent(policy)}`;
}

function versionPath(policy, version) {
  return `${policyPath(policy)}/versions/${encodeURIComponent(version)}`;
}

function formError(form) {
  return form.querySelector("[data-form-error]");
}

// A name input under the name rule; with a fixed value it is filled in and
// disabled.
function nameField(id, name, label, fixedValue, help) {
  const value = fixedValue ? ` value="${escapeHTML(fixedValue)}" disabled` : "";
  const described = help ? ` aria-describedby="${id}-help"` : "";
  return `<div class="field">
    <label class="field-label" for="${id}">${label}</label>
    <input id="${id}" class="input mono" name="${name}" pattern="${NAME_PATTERN}" maxlength="64"
      required autocomplete="off" spellcheck="false"${described}${value}>
    ${help ? `<p id="${id}-help" class="field-help">${help}</p>` : ""}</div>`;
}

function openUploadDialog(fixedPolicy) {
  const fixed = typeof fixedPolicy === "string" && fixedPolicy !== "";
  const body = openModal(
    "Policy Repository",
    fixed ? "Neue Richtlinienversion" : "Richtlinie hochladen",
    `<form class="modal-form">
      <div class="form-grid">
        ${nameField(
          "upload-policy",
          "policy",
          "Richtlinienname",
          fixed ? fixedPolicy : "",
          "Buchstaben, Zahlen, Punkt, Unterstrich und Bindestrich.",
        )}
        <div class="field">
          <label class="field-label" for="upload-bundle">Microsoft-GPO-Sicherung</label>
          <input id="upload-bundle" class="input" type="file" name="bundle"
            accept=".zip,application/zip" required aria-describedby="upload-bundle-help">
          <p id="upload-bundle-help" class="field-help">ZIP mit backup.xml und DomainSysvol/GPO.</p>
        </div>
        <div class="field span-2">
          <label class="field-label" for="upload-note">Änderungsnotiz</label>
          <textarea id="upload-note" class="textarea" name="note" maxlength="4096"
            placeholder="Zum Beispiel Change-ID und kurze Beschreibung"></textarea>
        </div>
        <label class="check span-2"><input type="checkbox" name="force">
          <span>Neue Version auch bei identischem semantischem Hash erzwingen</span></label>
      </div>
      <p class="form-error" role="alert" data-form-error></p>
      <div class="progress" hidden data-progress><span class="progress-bar"></span></div>
      <div class="form-actions">
        <button class="button secondary" type="button" data-close>Abbrechen</button>
        <button class="button primary" type="submit">Prüfen und hochladen</button>
      </div>
    </form>`,
  );
  const form = body.querySelector("form");
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submitUpload(form, fixed ? fixedPolicy : form.elements.policy.value.trim());
  });
}

async function submitUpload(form, policy) {
  const errorLine = formError(form);
  const progress = form.querySelector("[data-progress]");
  errorLine.textContent = "";
  const done = markBusy(form.querySelector('[type="submit"]'), "Upload läuft …");
  progress.hidden = false;
  const data = new FormData();
  data.append("bundle", form.elements.bundle.files[0]);
  data.append("note", form.elements.note.value);
  data.append("force", form.elements.force.checked ? "true" : "false");
  try {
    const answer = await request(`${policyPath(policy)}/versions`, { method: "POST", body: data });
    closeModal();
    await loadAll(false);
    navigate("policies");
    if (answer.created) {
      toast("success", "Version angelegt", `${policy} · ${answer.version.version}`);
    } else {
      toast(
        "success",
        "Keine Änderung erkannt",
        `Der semantische Inhalt entspricht bereits ${answer.version.version}.`,
      );
    }
  } catch (error) {
    errorLine.textContent = error.message;
  } finally {
    done();
    progress.hidden = true;
  }
}

function openProfileEditor(profile) {
  if (!state.policies.length) {
    toast("error", "Keine Richtlinien vorhanden", "Lade zuerst mindestens eine Richtlinie hoch.");
    return;
  }
  const editing = Boolean(profile);
  // The working copy: changed freely, sent only on save.
  const rows = editing
    ? (profile.policies || []).map((entry) => ({ policy: entry.policy, version: entry.version }))
    : [{ policy: state.policies[0].name, version: "latest" }];
  const body = openModal(
    "Zuweisungen",
    editing ? "Profil bearbeiten" : "Profil erstellen",
    `<form class="modal-form">
      ${nameField("profile-name", "name", "Profilname", editing ? profile.name : "", "")}
      <div class="editor-section">
        <div><h3>Reihenfolge</h3>
          <p>Später importierte Richtlinien können frühere Einstellungen überschreiben.</p></div>
        <button class="button secondary small" type="button" data-add-row>Richtlinie hinzufügen</button>
      </div>
      <ol class="editor-rows" data-rows></ol>
      <p class="form-error" role="alert" data-form-error></p>
      <div class="form-actions">
        <button class="button secondary" type="button" data-close>Abbrechen</button>
        <button class="button primary" type="submit">Profil speichern</button>
      </div>
    </form>`,
    true,
  );
  const form = body.querySelector("form");
  const list = form.querySelector("[data-rows]");
  const render = (focusSelector) => {
    list.innerHTML = rows.map((row, index) => editorRow(row, index, rows.length)).join("");
    const target = focusSelector && list.querySelector(focusSelector);
    if (target) target.focus();
  };
  list.addEventListener("change", (event) => {
    const index = Number(event.target.dataset.index);
    if (event.target.matches("[data-row-policy]")) {
      rows[index] = { policy: event.target.value, version: "latest" };
      render(`[data-row-policy][data-index="${index}"]`);
    } else if (event.target.matches("[data-row-version]")) {
      rows[index].version = event.target.value;
      render(`[data-row-version][data-index="${index}"]`);
    }
  });
  list.addEventListener("click", (event) => {
    const button = event.target.closest("[data-row-move], [data-row-remove]");
    if (!button) return;
    const index = Number(button.dataset.index);
    if (button.matches("[data-row-remove]")) {
      if (rows.length < 2) return;
      rows.splice(index, 1);
      const next = Math.min(index, rows.length - 1);
      render(rows.length > 1 ? `[data-row-remove][data-index="${next}"]` : "[data-row-policy]");
      return;
    }
    const to = index + Number(button.dataset.rowMove);
    if (to < 0 || to >= rows.length) return;
    [rows[index], rows[to]] = [rows[to], rows[index]];
    // The focus follows the moved row; at an end, to its other arrow.
    render(`[data-row-move="${button.dataset.rowMove}"][data-index="${to}"]:not(:disabled)`);
    if (!list.contains(document.activeElement)) {
      const other = list.querySelector(`[data-row-move][data-index="${to}"]:not(:disabled)`);
      if (other) other.focus();
    }
  });
  form.querySelector("[data-add-row]").addEventListener("click", () => {
    const used = new Set(rows.map((row) => row.policy));
    const free = state.policies.find((p) => !used.has(p.name));
    if (!free) {
      toast("error", "Keine weitere Richtlinie", "Jede Richtlinie darf pro Profil nur einmal vorkommen.");
      return;
    }
    rows.push({ policy: free.name, version: "latest" });
    render(`[data-row-policy][data-index="${rows.length - 1}"]`);
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submitProfile(form, editing ? profile.name : form.elements.name.value.trim(), rows, editing);
  });
  render("");
}

// One editor row; the row is first brought in line with the catalog: a
// policy that is gone becomes the first one, a version that is gone latest.
function editorRow(row, index, total) {
  let policy = state.policies.find((p) => p.name === row.policy);
  if (!policy) {
    policy = state.policies[0];
    row.policy = policy.name;
  }
  const versions = (policy.versions || []).slice().reverse();
  if (row.version !== "latest" && !versions.some((v) => v.version === row.version)) {
    row.version = "latest";
  }
  const position = index + 1;
  const option = (value, current) =>
    `<option value="${escapeHTML(value)}"${value === current ? " selected" : ""}>${escapeHTML(value)}</option>`;
  const policyOptions = state.policies.map((p) => option(p.name, row.policy)).join("");
  const versionOptions = versions.map((v) => option(v.version, row.version)).join("");
  const latest = row.version === "latest" ? " selected" : "";
  const rowButton = (attr, label, text, disabled, extraClass = "") =>
    `<button class="row-button${extraClass}" type="button" ${attr} data-index="${index}" title="${label}" aria-label="${label}"${disabled ? " disabled" : ""}>${text}</button>`;
  return `<li class="editor-row">
    <span class="position" aria-hidden="true">${position}</span>
    <select class="select" data-row-policy data-index="${index}" aria-label="Richtlinie ${position}">${policyOptions}</select>
    <select class="select mono" data-row-version data-index="${index}" aria-label="Version ${position}">
      <option value="latest"${latest}>latest – immer aktuell</option>${versionOptions}</select>
    <div class="row-buttons">
      ${rowButton('data-row-move="-1"', "Nach oben", "↑", index === 0)}
      ${rowButton('data-row-move="1"', "Nach unten", "↓", index === total - 1)}
      ${rowButton("data-row-remove", "Entfernen", "×", total === 1, " remove")}
    </div></li>`;
}

async function submitProfile(form, name, rows, editing) {
  const errorLine = formError(form);
  errorLine.textContent = "";
  if (new Set(rows.map((row) => row.policy)).size !== rows.length) {
    errorLine.textContent = "Eine Richtlinie darf im Profil nur einmal vorkommen.";
    return;
  }
  const done = markBusy(form.querySelector('[type="submit"]'), "Speichert …");
  try {
    await request(`${ADMIN_API}/profiles/${encodeURIComponent(name)}`, {
      method: "PUT",
      json: { policies: rows.map(({ policy, version }) => ({ policy, version })) },
    });
    closeModal();
    await loadAll(false);
    navigate("profiles");
    toast(
      "success",
      editing ? "Profil aktualisiert" : "Profil erstellt",
      `${name} enthält ${rows.length} Richtlinien.`,
    );
  } catch (error) {
    errorLine.textContent = error.message;
  } finally {
    done();
  }
}

// Asks first; after a confirmed, successful deletion reloads and reports.
async function confirmedDeletion(confirm, path, success, failureTitle) {
  if (!(await confirmAction(confirm.title, confirm.message, confirm.submit))) return;
  try {
    await request(path, { method: "DELETE" });
  } catch (error) {
    toast("error", failureTitle, error.message);
    return;
  }
  await loadAll(false);
  toast("success", success.title, success.message);
}

function deletePolicy(name) {
  return confirmedDeletion(
    {
      title: "Richtlinie löschen",
      message: `Alle Versionen und ZIP-Artefakte von „${name}“ werden dauerhaft gelöscht. Profile, die diese Richtlinie verwenden, müssen vorher angepasst werden.`,
      submit: "Richtlinie löschen",
    },
    policyPath(name),
    { title: "Richtlinie gelöscht", message: name },
    "Löschen nicht möglich",
  );
}

function deleteVersion(policy, version) {
  return confirmedDeletion(
    {
      title: "Version löschen",
      message: `Die unveränderliche Version „${version}“ von „${policy}“ wird einschließlich ZIP-Artefakt gelöscht. Fest angeheftete Profilversionen müssen vorher geändert werden.`,
      submit: "Version löschen",
    },
    versionPath(policy, version),
    { title: "Version gelöscht", message: version },
    "Löschen nicht möglich",
  );
}

function deleteProfile(name) {
  return confirmedDeletion(
    {
      title: "Profil löschen",
      message: `Das Profil „${name}“ wird dauerhaft entfernt. Bereits konfigurierte Agents erhalten danach für dieses Profil HTTP 404.`,
      submit: "Profil löschen",
    },
    `${ADMIN_API}/profiles/${encodeURIComponent(name)}`,
    { title: "Profil gelöscht", message: name },
    "Löschen nicht möglich",
  );
}

function deleteClient(clientID) {
  return confirmedDeletion(
    {
      title: "Client-Eintrag entfernen",
      message: `Der zuletzt gespeicherte Status von „${clientID}“ wird entfernt. Der Agent erscheint bei seiner nächsten Meldung automatisch wieder.`,
      submit: "Eintrag entfernen",
    },
    `${ADMIN_API}/clients/${encodeURIComponent(clientID)}`,
    { title: "Client-Eintrag entfernt", message: clientID },
    "Entfernen nicht möglich",
  );
}

function rolloutPath(name) {
  return `${ADMIN_API}/profiles/${encodeURIComponent(name)}/rollout`;
}

// The usual next step of a rollout: 10, 25, 50, then every machine.
const ROLLOUT_STEPS = [10, 25, 50, 100];

function openRolloutDialog(profile) {
  const current = profile.rollout.halted ? 0 : profile.rollout.percent;
  const next = ROLLOUT_STEPS.find((step) => step > current) ?? 100;
  const body = openModal(
    "Rollout",
    "Rollout erweitern",
    `<form class="modal-form">
      <div class="field">
        <label class="field-label" for="rollout-percent">Anteil der Clients in Prozent</label>
        <input id="rollout-percent" class="input" type="number" name="percent" min="0" max="100"
          step="1" required value="${next}" aria-describedby="rollout-percent-help">
        <p id="rollout-percent-help" class="field-help">Clients außerhalb dieses Anteils behalten den stabilen Stand von „${escapeHTML(profile.name)}“.</p>
      </div>
      <p class="form-error" role="alert" data-form-error></p>
      <div class="form-actions">
        <button class="button secondary" type="button" data-close>Abbrechen</button>
        <button class="button primary" type="submit">Rollout erweitern</button>
      </div>
    </form>`,
  );
  const form = body.querySelector("form");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const errorLine = formError(form);
    errorLine.textContent = "";
    const percent = Number(form.elements.percent.value);
    const done = markBusy(form.querySelector('[type="submit"]'), "Speichert …");
    try {
      await request(rolloutPath(profile.name), { method: "PUT", json: { percent } });
      closeModal();
      await loadAll(false);
      toast("success", "Rollout erweitert", `${profile.name}: ${percent} % der Clients`);
    } catch (error) {
      errorLine.textContent = error.message;
    } finally {
      done();
    }
  });
}

async function finishRollout(name) {
  const confirmed = await confirmAction(
    "Rollout abschließen",
    `Alle Clients von „${name}“ erhalten den neuen Stand; der Rollout endet.`,
    "Rollout abschließen",
  );
  if (!confirmed) return;
  try {
    await request(`${rolloutPath(name)}/finish`, { method: "POST" });
  } catch (error) {
    toast("error", "Abschließen nicht möglich", error.message);
    return;
  }
  await loadAll(false);
  toast("success", "Rollout abgeschlossen", name);
}

function abortRollout(name) {
  return confirmedDeletion(
    {
      title: "Rollout abbrechen",
      message: `Der Rollout von „${name}“ endet ohne Abschluss. Alle Clients erhalten das Profil, wie es jetzt gespeichert ist.`,
      submit: "Rollout abbrechen",
    },
    rolloutPath(name),
    { title: "Rollout abgebrochen", message: name },
    "Abbrechen nicht möglich",
  );
}

// Fetches path and saves the answer as a file called name.
async function download(path, name, button, failureTitle) {
  const done = markBusy(button, "Lädt …");
  try {
    const response = await request(path);
    const url = URL.createObjectURL(await response.blob());
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // Released after the click has been handed to the download.
    setTimeout(() => URL.revokeObjectURL(url), 0);
  } catch (error) {
    toast("error", failureTitle, error.message);
  } finally {
    done();
  }
}

function downloadVersion(policy, version, button) {
  return download(
    `${versionPath(policy, version)}/artifact`,
    `${policy}-${version}.zip`,
    button,
    "ZIP konnte nicht geladen werden",
  );
}

function downloadAudit(button) {
  const day = new Date().toISOString().slice(0, 10);
  return download(
    auditPath({ format: "csv", limit: "10000" }),
    `varnel-protokoll-${day}.csv`,
    button,
    "Protokoll konnte nicht geladen werden",
  );
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast("success", "Kopiert", "Der Hash wurde in die Zwischenablage kopiert.");
  } catch {
    toast("error", "Kopieren fehlgeschlagen", "Die Zwischenablage ist für diese Seite nicht verfügbar.");
  }
}

// ---------------------------------------------------------------------------
// Settings of a version and the difference of two

// Rows beyond this many are left out of a dialog; the search narrows them.
const SETTINGS_SHOWN = 500;

const CHANGE_MARKS = {
  added: { mark: "+", label: "hinzugefügt", tone: "added" },
  removed: { mark: "−", label: "entfernt", tone: "removed" },
  changed: { mark: "~", label: "geändert", tone: "changed" },
};

// What a special registry value name does, or "".
function specialValueMeaning(setting) {
  if (setting.source !== "registry.pol" || !setting.value.startsWith("**")) return "";
  const name = setting.value;
  const lower = name.toLowerCase();
  if (lower.startsWith("**del.")) return `löscht den Wert „${name.slice(6)}“`;
  if (lower === "**delvals.") return "löscht alle Werte des Schlüssels";
  if (lower === "**deletevalues") return "löscht die genannten Werte";
  if (lower === "**deletekeys") return "löscht die genannten Unterschlüssel";
  if (lower === "**securekey") return "beschränkt den Zugriff auf den Schlüssel";
  if (lower.startsWith("**soft.")) return `setzt „${name.slice(7)}“ nur, wenn er fehlt`;
  return "";
}

function dataText(data) {
  if (Array.isArray(data)) return data.join(" · ");
  return String(data ?? "");
}

function settingPath(setting) {
  return `${setting.scope}\\${setting.key}\\${setting.value}`;
}

function settingSearchText(setting) {
  return [setting.backup, setting.scope, setting.source, setting.key, setting.value, setting.type, dataText(setting.data)]
    .join("\n")
    .toLowerCase();
}

function fileErrors(errors) {
  if (!errors.length) return "";
  const items = errors
    .map((e) => `<li><code>${escapeHTML(e.path)}</code>${e.version ? ` (${escapeHTML(e.version)})` : ""}: ${escapeHTML(e.error)}</li>`)
    .join("");
  return `<div class="settings-errors" role="alert"><p class="strong">Nicht lesbare Dateien</p><ul>${items}</ul></div>`;
}

function settingRow(setting) {
  const meaning = specialValueMeaning(setting);
  return `<tr>
    <td>${escapeHTML(setting.scope)}</td>
    <td>${escapeHTML(setting.source)}</td>
    <td class="mono">${escapeHTML(setting.key)}</td>
    <td class="mono">${escapeHTML(setting.value)}${meaning ? `<p class="field-help">${escapeHTML(meaning)}</p>` : ""}</td>
    <td>${escapeHTML(setting.type)}</td>
    <td class="mono">${escapeHTML(dataText(setting.data))}</td></tr>`;
}

function settingsTable(settings, query) {
  const shown = query ? settings.filter((s) => s.search.includes(query)) : settings;
  if (!shown.length) return emptyInline(query ? "Keine Einstellung passt zur Suche." : "Diese Version setzt nichts.");
  const more = shown.length > SETTINGS_SHOWN
    ? `<p class="muted" data-settings-more>Die ersten ${count(SETTINGS_SHOWN)} von ${count(shown.length)} Treffern; die Suche grenzt sie ein.</p>`
    : "";
  return `<p class="toolbar-count" data-settings-count>${count(shown.length)} Einstellungen</p>
    <div class="table-wrap"><table class="data-table settings-table">
      <thead><tr><th scope="col">Bereich</th><th scope="col">Quelle</th><th scope="col">Schlüssel</th><th scope="col">Wert</th><th scope="col">Typ</th><th scope="col">Daten</th></tr></thead>
      <tbody>${shown.slice(0, SETTINGS_SHOWN).map(settingRow).join("")}</tbody></table></div>${more}`;
}

async function openSettingsDialog(policy, version) {
  const body = openModal("Einstellungen", `${policy} · ${version}`, loadingMarkup("Einstellungen werden gelesen …"), true);
  let answer;
  try {
    answer = await request(`${versionPath(policy, version)}/settings`);
  } catch (error) {
    if (body.isConnected) body.innerHTML = errorState(error.message);
    return;
  }
  if (!body.isConnected || el.modalBackdrop.hidden) return;
  const settings = answer.settings.map((s) => ({ ...s, search: settingSearchText(s) }));
  body.innerHTML = `${fileErrors(answer.errors)}
    <div class="toolbar" role="search">
      <input class="input search" type="search" autocomplete="off" data-settings-search
        placeholder="Einstellungen durchsuchen" aria-label="Einstellungen durchsuchen"></div>
    <div data-settings-list>${settingsTable(settings, "")}</div>`;
  const list = body.querySelector("[data-settings-list]");
  body.querySelector("[data-settings-search]").addEventListener("input", (event) => {
    list.innerHTML = settingsTable(settings, event.target.value.trim().toLowerCase());
  });
}

function changeLine(kind, entry) {
  const { mark, label, tone } = CHANGE_MARKS[kind];
  const what = kind === "changed"
    ? `${dataText(entry.old.data)} → ${dataText(entry.new.data)} [${entry.old.type === entry.new.type ? entry.new.type : `${entry.old.type} → ${entry.new.type}`}]`
    : `${dataText(entry.data)} [${entry.type}]`;
  return `<li class="diff-line ${tone}"><span class="diff-mark" aria-label="${label}">${mark}</span>
    <code>${escapeHTML(settingPath(entry))}</code> = <code>${escapeHTML(what)}</code></li>`;
}

function differenceMarkup(diff) {
  const total = diff.added.length + diff.removed.length + diff.changed.length;
  const summary = Object.entries(CHANGE_MARKS)
    .map(([kind, { mark, label, tone }]) => `<span class="diff-count ${tone}">${mark} ${count(diff[kind].length)} ${label}</span>`)
    .join(" ");
  const lines = ["added", "removed", "changed"]
    .flatMap((kind) => diff[kind].slice(0, SETTINGS_SHOWN).map((entry) => changeLine(kind, entry)))
    .join("");
  return `${fileErrors(diff.errors)}
    <p class="diff-summary" data-diff-summary>${summary}</p>
    ${total ? `<ol class="diff-lines" data-diff-lines>${lines}</ol>` : emptyInline("Keine Unterschiede.")}`;
}

// The other versions of the policy, newest first.
function otherVersions(policy, version) {
  const found = state.policies.find((p) => p.name === policy);
  return byNewest((found?.versions || []).filter((v) => v.version !== version), "created_at");
}

function openCompareDialog(policy, version) {
  const others = otherVersions(policy, version);
  const mine = state.policies.find((p) => p.name === policy)?.versions.find((v) => v.version === version);
  const options = others
    .map((v) => `<option value="${escapeHTML(v.version)}">${escapeHTML(v.version)} · ${escapeHTML(formatDate(v.created_at))}</option>`)
    .join("");
  const body = openModal(
    "Vergleichen",
    `${policy} · ${version}`,
    `<form class="modal-form" data-compare-form>
      <div class="field">
        <label class="field-label" for="compare-other">Vergleichen mit</label>
        <select id="compare-other" class="select mono" name="other" required>${options}</select>
        <p class="field-help">Die ältere der beiden Versionen gilt als Ausgangsstand.</p>
      </div>
      <p class="form-error" role="alert" data-form-error></p>
      <div class="form-actions">
        <button class="button secondary" type="button" data-close>Schließen</button>
        <button class="button primary" type="submit">Vergleichen</button>
      </div>
    </form>
    <div data-diff-result></div>`,
    true,
  );
  const form = body.querySelector("form");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const other = others.find((v) => v.version === form.elements.other.value);
    if (!other) return;
    const otherIsOlder = !mine || timeOf(other.created_at) <= timeOf(mine.created_at);
    const [from, to] = otherIsOlder ? [other.version, version] : [version, other.version];
    const result = body.querySelector("[data-diff-result]");
    formError(form).textContent = "";
    const done = markBusy(form.querySelector('[type="submit"]'), "Vergleicht …");
    try {
      const query = `from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`;
      const diff = await request(`${policyPath(policy)}/diff?${query}`);
      result.innerHTML = `<p class="muted">Von <code>${escapeHTML(from)}</code> nach <code>${escapeHTML(to)}</code></p>${differenceMarkup(diff)}`;
    } catch (error) {
      formError(form).textContent = error.message;
    } finally {
      done();
    }
  });
}

// ---------------------------------------------------------------------------
// Fixed handlers and start

function attachHandlers() {
  el.loginForm.addEventListener("submit", handleLogin);
  el.toggleToken.addEventListener("click", () => setTokenVisible(el.adminToken.type === "password"));
  el.logoutButton.addEventListener("click", logout);
  el.refreshButton.addEventListener("click", () => loadAll(true));
  el.primaryAction.addEventListener("click", runPrimaryAction);
  for (const item of el.navItems) {
    item.addEventListener("click", () => navigate(item.dataset.route));
  }
  el.pageContent.addEventListener("click", handlePageClick);
  el.pageContent.addEventListener("input", handlePageInput);
  el.pageContent.addEventListener("change", handlePageInput);
  el.modalClose.addEventListener("click", closeModal);
  el.modalContent.addEventListener("click", (event) => {
    if (event.target.closest("[data-close]")) closeModal();
  });
  // Only a click that also began outside the dialog closes it, so selecting
  // text inside and releasing the button outside keeps the input.
  el.modalBackdrop.addEventListener("pointerdown", (event) => {
    modalPressedOutside = event.target === el.modalBackdrop;
  });
  el.modalBackdrop.addEventListener("click", (event) => {
    if (event.target === el.modalBackdrop && modalPressedOutside) closeModal();
    modalPressedOutside = false;
  });
  document.addEventListener("keydown", handleKeydown);
  window.addEventListener("hashchange", handleHashChange);
}

bootstrap();
