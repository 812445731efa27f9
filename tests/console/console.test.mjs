// The web console in a real browser against the real server: login, routing,
// loading, the four views, every dialog and action, keyboard use, and that
// nothing on the page logs an error or breaks the Content-Security-Policy.
// Screenshots of the views go to VARNEL_TEST_OUTPUT (CTest sets it to the
// test's build folder).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import {
  ADMIN_TOKEN,
  adminCall,
  backupZip,
  contrastFailures,
  launchBrowser,
  postReport,
  startServer,
  watchPage,
  zipBytes,
} from "./harness.mjs";

const OUTPUT = process.env.VARNEL_TEST_OUTPUT || join(tmpdir(), "varnel-console-output");
const HOUR_MS = 60 * 60 * 1000;

let browser;

before(async () => {
  mkdirSync(OUTPUT, { recursive: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A fresh browser context on the server, with a watched page.
async function openConsole(server, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 900 },
    locale: "de-DE",
    timezoneId: "Europe/Berlin",
    acceptDownloads: true,
    ...options,
  });
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const problems = await watchPage(page);
  return { context, page, problems };
}

async function waitForLoad(page) {
  await page.waitForFunction(() => !state.loading && !document.getElementById("app-view").hidden);
}

async function login(page, server, fragment = "") {
  await page.goto(`${server.base}/ui/${fragment}`);
  await page.locator("#admin-token").fill(ADMIN_TOKEN);
  await page.locator("#login-form [type=submit]").click();
  await waitForLoad(page);
}

// Waits for a toast with this title that no earlier call has read, and
// gives its message.
async function toastMessage(page, title) {
  const item = page
    .locator(".toast:not([data-read])")
    .filter({ has: page.locator(".toast-title", { hasText: title }) })
    .first();
  await item.waitFor();
  return item.evaluate((e) => {
    e.setAttribute("data-read", "");
    return e.querySelector(".toast-message").textContent;
  });
}

async function closeToasts(page) {
  await page.evaluate(() => document.getElementById("toast-region").replaceChildren());
}

async function uploadViaApi(server, policy, zip, note = "") {
  const form = new FormData();
  form.append("bundle", new Blob([zip]), "backup.zip");
  form.append("note", note);
  const response = await fetch(`${server.base}/api/v1/admin/policies/${policy}/versions`, {
    method: "POST",
    headers: { Authorization: `Bearer ${ADMIN_TOKEN}` },
    body: form,
  });
  assert.equal(response.status, 201);
  return (await response.json()).version;
}

// The requests the page sends whose path matches.
function recordRequests(page, pattern) {
  const seen = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (pattern.test(url.pathname)) seen.push(`${r.method()} ${url.pathname}`);
  });
  return seen;
}

// Holds the page's requests to url until the returned function is called.
async function holdRequests(page, url) {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route(url, async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

// A server started with these client reports and a console logged in on it,
// for the tests of one suite (filled in by its first before hook); every test
// must leave the page without problems.
function suiteConsole(clients, { fragment = "", permissions = [] } = {}) {
  const suite = {};
  before(async () => {
    suite.server = await startServer({ catalog: { policies: {}, profiles: {}, clients } });
    suite.session = await openConsole(suite.server);
    if (permissions.length) {
      await suite.session.context.grantPermissions(permissions, { origin: suite.server.base });
    }
    await login(suite.session.page, suite.server, fragment);
  });
  after(async () => {
    await suite.session?.context.close();
    await suite.server?.stop();
  });
  afterEach(async () => {
    assert.deepEqual(suite.session.problems, []);
    await closeToasts(suite.session.page);
  });
  return suite;
}

async function cardFor(page, policy) {
  return page.locator(".policy-card").filter({ has: page.locator("h2", { hasText: policy }) });
}

describe("an empty catalog", () => {
  let server;
  let session;

  before(async () => {
    server = await startServer();
    session = await openConsole(server);
  });

  after(async () => {
    await session?.context.close();
    await server?.stop();
  });

  afterEach(() => {
    assert.deepEqual(session.problems, []);
  });

  test("the page carries the security policy and no inline script or style", async () => {
    const response = await session.page.goto(`${server.base}/ui/`);
    assert.match(response.headers()["content-security-policy"], /script-src 'self'; style-src 'self'/);
    const inline = await session.page.evaluate(() => {
      const handlers = [...document.querySelectorAll("*")].flatMap((e) =>
        e.getAttributeNames().filter((n) => n.startsWith("on")),
      );
      return {
        styles: document.querySelectorAll("[style], style").length,
        scripts: document.querySelectorAll("script:not([src])").length,
        handlers,
      };
    });
    assert.deepEqual(inline, { styles: 0, scripts: 0, handlers: [] });
  });

  test("a wrong token is refused and kept; the right one opens an empty dashboard", async () => {
    const { page } = session;
    await page.goto(`${server.base}/ui/`);
    assert.equal(await page.evaluate(() => document.activeElement.id), "admin-token");
    assert.equal(await page.locator("#login-error").textContent(), "");
    await page.locator("#admin-token").fill("not-the-token");
    await page.locator("#toggle-token").click();
    assert.equal(await page.locator("#admin-token").getAttribute("type"), "text");
    assert.equal(await page.locator("#toggle-token").textContent(), "Verbergen");
    await page.locator("#toggle-token").click();
    assert.equal(await page.locator("#admin-token").getAttribute("type"), "password");
    assert.equal(await page.locator("#toggle-token").textContent(), "Anzeigen");
    await page.locator("#login-form [type=submit]").click();
    await page.locator("#login-error", { hasText: "Das Admin-Token ist ungültig." }).waitFor();
    assert.equal(await page.locator("#admin-token").inputValue(), "not-the-token");
    assert.equal(await page.locator("#login-form [type=submit]").textContent(), "Anmelden");
    assert.ok(await page.locator("#app-view").isHidden());
    assert.deepEqual(await contrastFailures(page), []);
    await page.screenshot({ path: join(OUTPUT, "login-1280.png"), animations: "disabled" });

    await page.locator("#admin-token").fill(ADMIN_TOKEN);
    await page.locator("#login-form [type=submit]").click();
    await waitForLoad(page);
    assert.equal(await page.locator("#admin-token").inputValue(), "");
    assert.ok(await page.locator("#login-view").isHidden());
    assert.equal(await page.locator("#server-version").textContent(), `Backend ${process.env.VARNEL_VERSION}`);
    assert.equal(await page.locator("#page-title").textContent(), "Übersicht");
    assert.deepEqual(await page.locator(".stat-value").allTextContents(), ["0", "0", "0", "0"]);
    assert.equal(await page.locator(".ring-percent").textContent(), "0%");
    assert.equal(await page.locator(".ring-value").count(), 0);
    assert.deepEqual(await page.locator(".empty-inline").allTextContents(), [
      "Noch keine Richtlinienversion vorhanden.",
      "Noch kein Agent hat einen Status gemeldet.",
    ]);
    assert.match(await page.locator("#last-refresh").textContent(), /^Stand \d\d:\d\d$/);
  });

  test("empty views offer their first step", async () => {
    const { page } = session;
    await page.locator(".nav-item[data-route=policies]").click();
    assert.equal(await page.locator(".state-block h2").textContent(), "Noch keine Richtlinie");
    assert.equal(await page.locator("#policy-list [data-action=upload-policy]").isEnabled(), true);
    await page.locator(".nav-item[data-route=profiles]").click();
    assert.equal(await page.locator(".state-block h2").textContent(), "Noch kein Profil");
    assert.equal(await page.locator("[data-action=create-profile]").isDisabled(), true);
    assert.equal(await page.locator("#primary-action").textContent(), "Profil erstellen");
    await page.locator("#primary-action").click();
    assert.equal(
      await toastMessage(page, "Keine Richtlinien vorhanden"),
      "Lade zuerst mindestens eine Richtlinie hoch.",
    );
    assert.ok(await page.locator("#modal-backdrop").isHidden());
    await page.locator(".nav-item[data-route=clients]").click();
    assert.ok(await page.locator("#primary-action").isHidden());
    assert.equal(await page.locator("#client-count").textContent(), "0 von 0");
  });

  test("formatting follows the German locale", async () => {
    const { page } = session;
    await page.clock.setFixedTime(new Date("2024-05-02T10:00:00Z"));
    const got = await page.evaluate(() => {
      const ago = (ms) => new Date(Date.now() - ms).toISOString();
      return {
        bytes: [0, 1023, 1024, 1536, 10240, 10752, 1048576, 3 * 1024 ** 4, undefined].map(
          formatBytes,
        ),
        hashes: [shortHash("abc"), shortHash(""), shortHash("0123456789abcdef", 10)],
        escaped: [escapeHTML(`<b>"x" & 'y'</b>`), escapeHTML(null), escapeHTML(0)],
        codes: [encoded("a b/ü"), decoded(encoded("a b/ü"))],
        dates: [
          formatDate("2024-05-01T10:00:00Z"),
          formatDate("2024-05-01T10:00:00Z", true),
          formatDate(""),
          formatDate("kein Datum"),
        ],
        relative: [
          relativeDate(ago(0)),
          relativeDate(ago(5 * 60 * 1000)),
          relativeDate(ago(3 * 3600 * 1000)),
          relativeDate(ago(24 * 3600 * 1000)),
          relativeDate(ago(5 * 24 * 3600 * 1000)),
          relativeDate(undefined),
        ],
        stale: [
          isStale({ reported_at: ago(24 * 3600 * 1000) }),
          isStale({ reported_at: ago(24 * 3600 * 1000 + 1000) }),
          isStale({}),
        ],
      };
    });
    assert.deepEqual(got, {
      bytes: ["0 B", "1023 B", "1 KiB", "1,5 KiB", "10 KiB", "10,5 KiB", "1 MiB", "3 TiB", "0 B"],
      hashes: ["abc…", "—", "0123456789…"],
      escaped: ["&lt;b&gt;&quot;x&quot; &amp; &#039;y&#039;&lt;/b&gt;", "", "0"],
      codes: ["a%20b%2F%C3%BC", "a b/ü"],
      dates: ["01.05.2024, 12:00", "01.05.2024, 12:00:00", "—", "—"],
      relative: ["jetzt", "vor 5 Minuten", "vor 3 Stunden", "gestern", "vor 5 Tagen", "nie"],
      stale: [false, true, true],
    });
  });
});

describe("a console with data", () => {
  let server;
  let session;
  const payloads = { first: backupZip("baseline-1"), second: backupZip("baseline-2") };
  const staleReport = {
    client_id: "old-1",
    hostname: "WS-OLD-01",
    profile: "desktops",
    generation: "f".repeat(64),
    success: true,
    message: "Richtlinien angewendet",
    agent_version: "0.2.2",
    reported_at: new Date(Date.now() - 25 * HOUR_MS).toISOString(),
    applied_at: "0001-01-01T00:00:00Z",
    operating_system: "windows",
  };

  const suite = suiteConsole(
    { "old-1": staleReport },
    { permissions: ["clipboard-read", "clipboard-write"] },
  );
  before(() => {
    ({ server, session } = suite);
  });

  test("the name field applies the name rule", async () => {
    const { page } = session;
    await page.locator(".nav-item[data-route=policies]").click();
    await page.locator("#primary-action").click();
    const field = page.locator("#upload-policy");
    await field.waitFor();
    const cases = { Baseline: true, "a-b.c_d": true, "bad name": false, "-lead": false, "x/y": false };
    for (const [name, valid] of Object.entries(cases)) {
      await field.fill(name);
      assert.equal(await field.evaluate((e) => e.validity.patternMismatch), !valid, name);
    }
    await field.fill("a".repeat(70));
    assert.equal((await field.inputValue()).length, 64);
    const sent = recordRequests(page, /\/versions$/);
    await field.fill("bad name");
    await page.locator("#upload-bundle").setInputFiles({
      name: "b.zip",
      mimeType: "application/zip",
      buffer: payloads.first,
    });
    await page.locator("#modal-content [type=submit]").click();
    assert.deepEqual(sent, []);
    assert.ok(await page.locator("#modal-backdrop").isVisible());
    await page.locator("#modal-close").click();
  });

  test("uploads: new, unchanged, forced, and a refused file", async () => {
    const { page } = session;
    await page.locator("#primary-action").click();
    assert.equal(await page.locator("#modal-title").textContent(), "Richtlinie hochladen");
    assert.equal(await page.locator("#modal-eyebrow").textContent(), "Policy Repository");
    await page.waitForFunction(() => document.activeElement.id === "upload-policy");
    await page.locator("#upload-policy").fill("Baseline");
    await page.locator("#upload-bundle").setInputFiles({
      name: "baseline.zip",
      mimeType: "application/zip",
      buffer: payloads.first,
    });
    await page.locator("#upload-note").fill("CHG-1 <b>fett</b>");
    // Hold the upload until the busy state has been seen.
    const release = await holdRequests(page, "**/api/v1/admin/policies/*/versions");
    await page.locator("#modal-content [type=submit]").click();
    const submit = page.locator("#modal-content [type=submit]");
    await page.locator("#modal-content [data-progress]:not([hidden])").waitFor();
    assert.equal(await submit.textContent(), "Upload läuft …");
    assert.ok(await submit.isDisabled());
    release();
    const created = await toastMessage(page, "Version angelegt");
    await page.unroute("**/api/v1/admin/policies/*/versions");
    assert.match(created, /^Baseline · v\d{8}-\d{6}-[0-9a-f]{10}$/);
    assert.ok(await page.locator("#modal-backdrop").isHidden());
    assert.equal(await page.locator("#page-title").textContent(), "Richtlinien");
    assert.equal(await page.evaluate(() => location.hash), "#policies");

    let card = await cardFor(page, "Baseline");
    assert.equal(await card.locator(".badge.blue").textContent(), "1 Version");
    const only = card.locator(".version-row [data-action=delete-version]");
    assert.ok(await only.isDisabled());
    assert.equal(await only.getAttribute("title"), "Letzte Version: Richtlinie vollständig löschen");
    // The note is text, not markup.
    assert.equal(await card.locator(".version-note").textContent(), "CHG-1 <b>fett</b>");
    assert.equal(await card.locator(".version-note b").count(), 0);
    const firstVersion = created.split(" · ")[1];

    await card.locator("[data-action=upload-to-policy]").click();
    assert.equal(await page.locator("#modal-title").textContent(), "Neue Richtlinienversion");
    assert.equal(await page.locator("#upload-policy").inputValue(), "Baseline");
    assert.ok(await page.locator("#upload-policy").isDisabled());
    await page.waitForFunction(() => document.activeElement.id === "upload-bundle");
    // Other bytes, same policy payload: the server recognises the content.
    const same = backupZip("baseline-1", [["readme.txt", "not part of the payload"]]);
    await page.locator("#upload-bundle").setInputFiles({ name: "b.zip", mimeType: "application/zip", buffer: same });
    await page.locator("#modal-content [type=submit]").click();
    assert.equal(
      await toastMessage(page, "Keine Änderung erkannt"),
      `Der semantische Inhalt entspricht bereits ${firstVersion}.`,
    );
    card = await cardFor(page, "Baseline");
    assert.equal(await card.locator(".badge.blue").textContent(), "1 Version");

    await card.locator("[data-action=upload-to-policy]").click();
    await page.locator("#upload-bundle").setInputFiles({ name: "b.zip", mimeType: "application/zip", buffer: same });
    await page.locator("#modal-content [name=force]").check();
    await page.locator("#modal-content [type=submit]").click();
    const forced = await toastMessage(page, "Version angelegt");
    assert.notEqual(forced.split(" · ")[1], firstVersion);
    card = await cardFor(page, "Baseline");
    assert.equal(await card.locator(".badge.blue").textContent(), "2 Versionen");
    assert.equal(await card.locator(".version-row [data-action=delete-version]:enabled").count(), 2);
    assert.equal(await card.locator(".version-row").first().locator(".badge.green").textContent(), "latest");
    assert.equal(await card.locator(".version-row .badge.green").count(), 1);
    assert.match(await card.locator(".policy-meta").textContent(), new RegExp(`Aktuell: ${forced.split(" · ")[1]}`));

    // A ZIP that is no GPO backup: the server's text in the dialog, input kept.
    await page.locator("#primary-action").click();
    await page.locator("#upload-policy").fill("Broken");
    await page.locator("#upload-bundle").setInputFiles({
      name: "plain.zip",
      mimeType: "application/zip",
      buffer: zipBytes([["readme.txt", "hello"]]),
    });
    await page.locator("#modal-content [type=submit]").click();
    const error = page.locator("#modal-content [data-form-error]");
    await error.filter({ hasText: /./ }).waitFor();
    assert.ok((await error.textContent()).length > 0);
    assert.equal(await page.locator("#upload-policy").inputValue(), "Broken");
    assert.equal(await page.locator("#modal-content [type=submit]").textContent(), "Prüfen und hochladen");
    assert.ok(await page.locator("#modal-content [data-progress]").isHidden());
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#modal-backdrop").isHidden());
  });

  test("the policy search filters the list and keeps the focus", async () => {
    const { page } = session;
    await uploadViaApi(server, "Edge-Hardening", backupZip("edge"));
    await page.locator("#refresh-button").click();
    await toastMessage(page, "Aktualisiert");
    assert.equal(await page.locator(".toolbar-count").textContent(), "2 Objekte");
    await page.locator("#policy-search").pressSequentially("EDGE");
    assert.deepEqual(await page.locator(".policy-card h2").allTextContents(), ["Edge-Hardening"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "policy-search");
    await page.locator("#policy-search").fill("nichts");
    assert.equal(await page.locator("#policy-list .state-block h2").textContent(), "Keine Richtlinie gefunden");
    await page.locator("#policy-search").fill("");
    assert.equal(await page.locator(".policy-card").count(), 2);
  });

  test("the profile editor: rows, the duplicate rule, save and edit", async () => {
    const { page } = session;
    const sent = recordRequests(page, /^\/api\/v1\/admin\/profiles\//);
    await page.locator(".nav-item[data-route=profiles]").click();
    await page.locator("#primary-action").click();
    assert.equal(await page.locator("#modal-title").textContent(), "Profil erstellen");
    assert.ok(await page.locator("#modal.wide").isVisible());
    const rows = page.locator("#modal-content .editor-row");
    const policyOf = (i) => rows.nth(i).locator("[data-row-policy]");
    const versionOf = (i) => rows.nth(i).locator("[data-row-version]");
    assert.equal(await rows.count(), 1);
    assert.equal(await policyOf(0).inputValue(), "Baseline");
    assert.equal(await versionOf(0).inputValue(), "latest");
    assert.equal(await versionOf(0).locator("option").first().textContent(), "latest – immer aktuell");
    assert.ok(await rows.nth(0).locator("[title=Entfernen]").isDisabled());

    const add = page.locator("#modal-content [data-add-row]");
    await add.click();
    assert.equal(await rows.count(), 2);
    assert.equal(await policyOf(1).inputValue(), "Edge-Hardening");
    await add.click();
    assert.equal(
      await toastMessage(page, "Keine weitere Richtlinie"),
      "Jede Richtlinie darf pro Profil nur einmal vorkommen.",
    );
    assert.equal(await rows.count(), 2);

    assert.ok(await rows.nth(0).locator("[title='Nach oben']").isDisabled());
    assert.ok(await rows.nth(1).locator("[title='Nach unten']").isDisabled());
    await rows.nth(0).locator("[title='Nach unten']").click();
    assert.deepEqual([await policyOf(0).inputValue(), await policyOf(1).inputValue()], [
      "Edge-Hardening",
      "Baseline",
    ]);
    await rows.nth(1).locator("[title=Entfernen]").click();
    assert.equal(await rows.count(), 1);
    await add.click();
    assert.equal(await policyOf(1).inputValue(), "Baseline");

    // Both rows on one policy: refused before anything is sent.
    await policyOf(1).selectOption("Edge-Hardening");
    await page.locator("#profile-name").fill("desktops");
    await page.locator("#modal-content [type=submit]").click();
    assert.equal(
      await page.locator("#modal-content [data-form-error]").textContent(),
      "Eine Richtlinie darf im Profil nur einmal vorkommen.",
    );
    assert.deepEqual(sent, []);

    // Row 2 back to Baseline, pinned to its older version (versions newest first).
    await policyOf(1).selectOption("Baseline");
    assert.equal(await versionOf(1).inputValue(), "latest");
    const versions = await versionOf(1).locator("option").allTextContents();
    assert.equal(versions.length, 3);
    await versionOf(1).selectOption(versions[2]);
    await page.locator("#modal-content [type=submit]").click();
    assert.equal(await toastMessage(page, "Profil erstellt"), "desktops enthält 2 Richtlinien.");
    assert.deepEqual(sent, ["PUT /api/v1/admin/profiles/desktops"]);
    assert.equal(await page.locator("#page-title").textContent(), "Profile");
    const card = page.locator(".profile-card");
    assert.equal(await card.locator("h2").textContent(), "desktops");
    assert.equal(await card.locator(".profile-head .badge").textContent(), "2 Richtlinien");
    assert.deepEqual(await card.locator(".entry-name").allTextContents(), ["Edge-Hardening", "Baseline"]);
    assert.deepEqual(await card.locator(".profile-entry .badge.blue").allTextContents(), ["latest"]);
    const stored = await adminCall(server, "GET", "/api/v1/admin/profiles");
    assert.deepEqual(stored.body[0].policies, [
      { policy: "Edge-Hardening", version: "latest" },
      { policy: "Baseline", version: versions[2] },
    ]);

    await card.locator("[data-action=edit-profile]").click();
    assert.equal(await page.locator("#modal-title").textContent(), "Profil bearbeiten");
    assert.ok(await page.locator("#profile-name").isDisabled());
    assert.equal(await page.locator("#profile-name").inputValue(), "desktops");
    assert.equal(await versionOf(1).inputValue(), versions[2]);
    await page.locator("#modal-content [type=submit]").click();
    assert.equal(await toastMessage(page, "Profil aktualisiert"), "desktops enthält 2 Richtlinien.");
  });

  test("a pinned version cannot be deleted; the server says why", async () => {
    const { page } = session;
    await page.locator(".nav-item[data-route=policies]").click();
    const card = await cardFor(page, "Baseline");
    const pinned = card.locator(".version-row").last();
    const pinnedName = await pinned.locator(".version-name code").textContent();
    await pinned.locator("[data-action=delete-version]").click();
    assert.equal(await page.locator("#confirm-title").textContent(), "Version löschen");
    assert.equal(
      await page.locator("#confirm-message").textContent(),
      `Die unveränderliche Version „${pinnedName}“ von „Baseline“ wird einschließlich ZIP-Artefakt gelöscht. Fest angeheftete Profilversionen müssen vorher geändert werden.`,
    );
    assert.equal(await page.locator("#confirm-submit").textContent(), "Version löschen");
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-cancel");
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#confirm-backdrop").isVisible());
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-submit");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-cancel");
    await page.locator("#confirm-submit").click();
    const message = await toastMessage(page, "Löschen nicht möglich");
    assert.match(message, /conflict$/);
    assert.equal(await (await cardFor(page, "Baseline")).locator(".version-row").count(), 2);

    // Cancelled: nothing is sent.
    const sent = recordRequests(page, /^\/api\/v1\/admin\/policies\//);
    await (await cardFor(page, "Edge-Hardening")).locator("[data-action=delete-policy]").click();
    assert.match(await page.locator("#confirm-message").textContent(), /^Alle Versionen und ZIP-Artefakte von „Edge-Hardening“/);
    await page.locator("#confirm-cancel").click();
    assert.ok(await page.locator("#confirm-backdrop").isHidden());
    assert.deepEqual(sent.filter((r) => r.startsWith("DELETE")), []);
  });

  test("the ZIP download is saved under policy-version.zip", async () => {
    const { page } = session;
    const card = await cardFor(page, "Baseline");
    const row = card.locator(".version-row").last();
    const version = await row.locator(".version-name code").textContent();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      row.locator("[data-action=download-version]").click(),
    ]);
    assert.equal(download.suggestedFilename(), `Baseline-${version}.zip`);
    assert.deepEqual(readFileSync(await download.path()), payloads.first);
    assert.equal(await row.locator("[data-action=download-version]").textContent(), "ZIP");
    assert.ok(await row.locator("[data-action=download-version]").isEnabled());
  });

  test("copying a hash puts the whole hash on the clipboard", async () => {
    const { page } = session;
    const row = (await cardFor(page, "Baseline")).locator(".version-row").first();
    const full = await row.locator(".version-hash code").getAttribute("title");
    assert.match(full, /^[0-9a-f]{64}$/);
    assert.equal(await row.locator(".version-hash code").textContent(), `${full.slice(0, 18)}…`);
    await row.locator("[data-action=copy]").click();
    assert.equal(await toastMessage(page, "Kopiert"), "Der Hash wurde in die Zwischenablage kopiert.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), full);
  });

  test("clients: status rules, filters and removing a report", async () => {
    const { page } = session;
    const reports = [
      { client_id: "pc-prod-1", hostname: "WS-PROD-01", profile: "desktops", success: true, message: "ok" },
      { client_id: "pc-2", hostname: "WS-LAB-02", profile: "lab", success: false, message: "share prod-fs unreachable" },
      { client_id: "srv-3", hostname: "SRV-03", success: true, generation: "a".repeat(64) },
    ];
    for (const report of reports) {
      await postReport(server, { agent_version: "0.2.2", operating_system: "windows", ...report });
    }
    await page.locator(".nav-item[data-route=dashboard]").click();
    await page.locator("#refresh-button").click();
    await toastMessage(page, "Aktualisiert");
    const stats = page.locator(".stat-card");
    assert.equal(await stats.nth(2).locator(".stat-value").textContent(), "4");
    assert.equal(await stats.nth(2).locator(".stat-detail").textContent(), "2 aktuell erfolgreich");
    assert.equal(await stats.nth(3).locator(".stat-value").textContent(), "2");
    assert.equal(await stats.nth(3).locator(".stat-detail").textContent(), "1 Fehler · 1 länger als 24 h still");
    assert.equal(await page.locator(".ring-percent").textContent(), "50%");
    assert.equal(await page.locator(".ring-value").getAttribute("stroke-dasharray"), "50 50");
    assert.equal(await page.locator(".dashboard-clients tbody tr").count(), 4);
    assert.equal(await page.locator(".dashboard-clients [data-action]").count(), 0);

    await page.locator("[data-action=go-clients]").click();
    assert.equal(await page.evaluate(() => location.hash), "#clients");
    const count = page.locator("#client-count");
    const shownIds = () => page.locator("#client-results .client-id").allTextContents();
    assert.equal(await count.textContent(), "4 von 4");
    const old = page.locator("#client-results tr", { hasText: "old-1" });
    assert.equal(await old.getAttribute("class"), "stale");
    assert.equal(await old.locator(".badge.status").textContent(), "Veraltet");
    assert.equal(await page.locator("#client-results tr", { hasText: "srv-3" }).locator("code").textContent(), "aaaaaaaaaa…");

    // The count follows each keystroke; PROD finds a host name and a message.
    const search = page.locator("#client-search");
    const counts = [];
    for (const key of "PROD") {
      await search.press(key);
      counts.push(await count.textContent());
    }
    assert.deepEqual(counts, ["3 von 4", "2 von 4", "2 von 4", "2 von 4"]);
    assert.deepEqual((await shownIds()).sort(), ["pc-2", "pc-prod-1"]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "client-search");
    await search.fill("");

    const status = page.locator("#client-status");
    const expectations = { stale: ["old-1"], success: ["pc-prod-1", "srv-3"], error: ["pc-2"] };
    for (const [value, ids] of Object.entries(expectations)) {
      await status.selectOption(value);
      assert.deepEqual((await shownIds()).sort(), ids, value);
    }
    await status.selectOption("all");
    const profile = page.locator("#client-profile");
    assert.deepEqual(await profile.locator("option").allTextContents(), ["Alle Profile", "desktops", "lab"]);
    await profile.selectOption("desktops");
    assert.deepEqual((await shownIds()).sort(), ["old-1", "pc-prod-1"]);
    assert.equal(await count.textContent(), "2 von 4");
    await status.selectOption("error");
    assert.equal(await page.locator("#client-results").textContent(), "Keine Clients entsprechen dem Filter.");
    await status.selectOption("all");
    await profile.selectOption("all");

    // The filters outlive a change of view.
    await search.fill("srv");
    await page.locator(".nav-item[data-route=dashboard]").click();
    await page.locator(".nav-item[data-route=clients]").click();
    assert.equal(await search.inputValue(), "srv");
    assert.deepEqual(await shownIds(), ["srv-3"]);

    await page.locator("#client-results [data-action=delete-client]").click();
    assert.equal(await page.locator("#confirm-title").textContent(), "Client-Eintrag entfernen");
    assert.equal(await page.locator("#confirm-submit").textContent(), "Eintrag entfernen");
    await page.locator("#confirm-submit").click();
    assert.equal(await toastMessage(page, "Client-Eintrag entfernt"), "srv-3");
    assert.equal(await count.textContent(), "0 von 3");
    const listed = await adminCall(server, "GET", "/api/v1/admin/clients");
    assert.deepEqual(listed.body.map((c) => c.client_id).sort(), ["old-1", "pc-2", "pc-prod-1"]);
    await search.fill("");
  });

  test("routing by fragment, back and forward", async () => {
    const { context, page: first } = session;
    const page = await context.newPage();
    const problems = await watchPage(page);
    await page.goto(`${server.base}/ui/#clients`);
    await waitForLoad(page);
    assert.equal(await page.locator("#page-title").textContent(), "Clients");
    assert.equal(await page.locator(".nav-item.active").getAttribute("data-route"), "clients");
    await page.locator(".nav-item[data-route=policies]").click();
    assert.equal(await page.evaluate(() => location.hash), "#policies");
    await page.goBack();
    await page.locator("#page-title", { hasText: "Clients" }).waitFor();
    await page.goForward();
    await page.locator("#page-title", { hasText: "Richtlinien" }).waitFor();

    await page.goto("about:blank");
    await page.goto(`${server.base}/ui/#nothing`);
    await waitForLoad(page);
    assert.equal(await page.locator("#page-title").textContent(), "Übersicht");
    assert.equal(await page.evaluate(() => location.hash), "#nothing");
    await page.evaluate(() => {
      location.hash = "#/profiles";
    });
    await page.locator("#page-title", { hasText: "Profile" }).waitFor();
    assert.equal(await page.locator("#page-eyebrow").textContent(), "Zuweisungen");
    await page.close();
    assert.deepEqual(problems, []);
    await first.bringToFront();
  });

  test("one load at a time; a failed load offers a retry", async () => {
    const { page } = session;
    const lists = recordRequests(page, /^\/api\/v1\/admin\/(policies|profiles|clients)$/);
    const release = await holdRequests(page, "**/api/v1/admin/policies");
    await page.evaluate(() => {
      const button = document.getElementById("refresh-button");
      button.click();
      button.click();
      loadAll(true);
    });
    assert.equal(await page.locator("#refresh-button").textContent(), "Lädt …");
    release();
    await toastMessage(page, "Aktualisiert");
    await waitForLoad(page);
    await page.unroute("**/api/v1/admin/policies");
    assert.equal(lists.length, 3);
    assert.equal(await page.locator("#refresh-button").textContent(), "Aktualisieren");

    await page.route("**/api/v1/admin/profiles", (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"catalog unavailable"}' }),
    );
    await page.locator("#refresh-button").click();
    assert.equal(await toastMessage(page, "Aktualisierung fehlgeschlagen"), "catalog unavailable");
    assert.equal(await page.locator(".state-block.error h2").textContent(), "Daten konnten nicht geladen werden");
    assert.equal(await page.locator(".state-block.error p").textContent(), "catalog unavailable");
    await page.unroute("**/api/v1/admin/profiles");
    await page.route("**/api/v1/admin/clients", (route) =>
      route.fulfill({ status: 502, contentType: "text/html", body: "<h1>Bad Gateway</h1>" }),
    );
    await page.locator("[data-action=retry]").click();
    assert.equal(await toastMessage(page, "Aktualisierung fehlgeschlagen"), "HTTP 502");
    await page.unroute("**/api/v1/admin/clients");
    await page.locator("[data-action=retry]").click();
    await toastMessage(page, "Aktualisiert");
    assert.equal(await page.locator(".state-block.error").count(), 0);
  });

  test("keyboard: first focus, Tab kept inside the dialog, Escape, visible focus", async () => {
    const { page } = session;
    await page.locator(".nav-item[data-route=policies]").click();
    await page.locator("#primary-action").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement.id === "upload-policy");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "modal-close");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Prüfen und hochladen");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "modal-close");
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(ring, "none");
    // The page behind the dialog takes no focus.
    assert.ok(await page.evaluate(() => document.getElementById("app-view").inert));
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#modal-backdrop").isHidden());
    assert.equal(await page.evaluate(() => document.activeElement.id), "primary-action");
    assert.equal(await page.evaluate(() => document.getElementById("app-view").inert), false);

    // Every control shows a focus ring when reached by keyboard.
    const rings = [];
    for (let i = 0; i < 12; i += 1) {
      await page.keyboard.press("Tab");
      rings.push(
        await page.evaluate(() => {
          const e = document.activeElement;
          const style = getComputedStyle(e);
          return `${e.tagName}:${style.outlineStyle !== "none" || style.boxShadow !== "none"}`;
        }),
      );
    }
    assert.deepEqual(rings.filter((r) => r.endsWith(":false")), []);
  });

  test("screenshots of the four views at 1280 and 560 pixels; text contrast at AA", async () => {
    const { page } = session;
    for (const width of [1280, 560]) {
      await page.setViewportSize({ width, height: 900 });
      for (const route of ["dashboard", "policies", "profiles", "clients"]) {
        await page.locator(`.nav-item[data-route=${route}]`).click();
        // Wide tables scroll inside their panel; the page itself never does.
        const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
        );
        assert.equal(overflow, 0, `${route} at ${width}`);
        assert.deepEqual(await contrastFailures(page), [], `${route} at ${width}`);
        await page.screenshot({
          path: join(OUTPUT, `${route}-${width}.png`),
          fullPage: true,
          animations: "disabled",
        });
      }
      await page.locator(".nav-item[data-route=profiles]").click();
      await page.locator("[data-action=edit-profile]").click();
      assert.deepEqual(await contrastFailures(page), [], `profile editor at ${width}`);
      await page.screenshot({
        path: join(OUTPUT, `profile-editor-${width}.png`),
        animations: "disabled",
      });
      await page.keyboard.press("Escape");
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test("an ended session leads back to the login, then to the same view", async () => {
    const { context, page } = session;
    await page.locator(".nav-item[data-route=clients]").click();
    await context.clearCookies();
    await page.locator("#refresh-button").click();
    await page.locator("#login-view").waitFor();
    assert.ok(await page.locator("#app-view").isHidden());
    assert.equal(await page.locator("#login-error").textContent(), "");
    assert.equal(
      await toastMessage(page, "Aktualisierung fehlgeschlagen"),
      "Die Sitzung ist abgelaufen. Bitte erneut anmelden.",
    );
    await page.waitForFunction(() => document.activeElement.id === "admin-token");
    await page.locator("#admin-token").fill(ADMIN_TOKEN);
    await page.locator("#login-form [type=submit]").click();
    await waitForLoad(page);
    assert.equal(await page.locator("#page-title").textContent(), "Clients");
    assert.equal(await page.locator("#client-count").textContent(), "3 von 3");

    await page.locator("#logout-button").click();
    await page.locator("#login-view").waitFor();
    const status = await page.evaluate(async () => (await fetch("/ui/api/session")).status);
    assert.equal(status, 401);
  });
});

describe("named administrators", () => {
  let server;
  const team = [
    { name: "vera", role: "viewer", token: "vera-console-token" },
    { name: "otto", role: "operator", token: "otto-console-token" },
  ];

  // Uploads a backup with the built-in token.
  async function upload(policy, bytes) {
    const form = new FormData();
    form.append("bundle", new Blob([bytes]), "backup.zip");
    const response = await fetch(`${server.base}/api/v1/admin/policies/${policy}/versions`, {
      method: "POST",
      headers: { Authorization: `Bearer ${ADMIN_TOKEN}` },
      body: form,
    });
    assert.equal(response.status, 201);
  }

  async function loginAs(member, fragment = "") {
    const opened = await openConsole(server);
    await opened.page.goto(`${server.base}/ui/${fragment}`);
    await opened.page.locator("#admin-token").fill(member.token);
    await opened.page.locator("#login-form [type=submit]").click();
    await waitForLoad(opened.page);
    return opened;
  }

  before(async () => {
    server = await startServer({ admins: team });
    await upload("Baseline", backupZip("baseline-1"));
    const set = await adminCall(server, "PUT", "/api/v1/admin/profiles/desktops", {
      policies: [{ policy: "Baseline", version: "latest" }],
    });
    assert.equal(set.status, 200);
    await postReport(server, {
      client_id: "pc-1",
      hostname: "WS-01",
      profile: "desktops",
      success: true,
      agent_version: "0.2.2",
      operating_system: "windows",
    });
  });

  after(async () => {
    await server?.stop();
  });

  test("a viewer's console shows everything and offers no change", async () => {
    const { context, page, problems } = await loginAs(team[0]);
    assert.equal(await page.locator("#server-version").textContent(), "Backend 0.2.2");
    assert.equal(await page.locator("#session-identity").innerText(), "vera\nLesezugriff");
    assert.ok(await page.locator("#nav-audit").isVisible());
    const hidden = [
      "upload-policy",
      "upload-to-policy",
      "create-profile",
      "edit-profile",
      "delete-policy",
      "delete-version",
      "delete-profile",
      "delete-client",
    ];
    for (const route of ["dashboard", "policies", "profiles", "clients"]) {
      await page.locator(`.nav-item[data-route=${route}]`).click();
      assert.ok(await page.locator("#primary-action").isHidden(), route);
      for (const action of hidden) {
        const buttons = page.locator(`#page-content [data-action=${action}]`);
        for (const button of await buttons.all()) assert.ok(await button.isHidden(), action);
      }
    }
    // What only reads stays: the policies and their ZIPs, the clients.
    await page.locator(".nav-item[data-route=policies]").click();
    assert.ok(await page.locator("[data-action=download-version]").first().isVisible());
    await page.locator(".nav-item[data-route=clients]").click();
    assert.equal(await page.locator(".client-name").first().textContent(), "WS-01");
    await page.screenshot({ path: join(OUTPUT, "viewer-clients-1280.png"), animations: "disabled" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the Protokoll view: entries, filters and the CSV download", async () => {
    // A refused change of the viewer and one of the operator's own.
    assert.equal(
      (await adminCall(server, "DELETE", "/api/v1/admin/profiles/desktops", undefined, team[0].token))
        .status,
      403,
    );
    assert.equal(
      (await adminCall(server, "DELETE", "/api/v1/admin/clients/pc-9", undefined, team[1].token))
        .status,
      404,
    );
    const { context, page, problems } = await loginAs(team[1], "#audit");
    assert.equal(await page.locator("#page-title").textContent(), "Protokoll");
    assert.equal(await page.locator("#session-identity").innerText(), "otto\nBetrieb");
    const rows = page.locator(".audit-table tbody tr");
    await rows.first().waitFor();
    const cells = async (row) => (await row.locator("td").allTextContents()).slice(1);
    // Newest first: otto's login, his deletion, vera's refusal and her login
    // in the test before, the built-in admin's changes.
    assert.deepEqual(await cells(rows.nth(0)), ["otto", "Anmeldung", "—", "200", "127.0.0.1"]);
    assert.deepEqual(await cells(rows.nth(1)), ["otto", "Client entfernt", "pc-9", "404", "127.0.0.1"]);
    assert.deepEqual(await cells(rows.nth(2)), [
      "vera",
      "Profil gelöscht",
      "desktops",
      "403",
      "127.0.0.1",
    ]);
    assert.match(await rows.nth(0).locator("td").first().textContent(), /^\d\d\.\d\d\.\d{4}, /);
    assert.deepEqual((await cells(rows.nth(3))).slice(0, 2), ["vera", "Anmeldung"]);
    assert.equal(await rows.count(), 6);

    await page.locator("#audit-actor").fill("admin");
    await page.locator("#audit-count", { hasText: "2 Einträge" }).waitFor();
    assert.deepEqual(
      await page.locator(".audit-table tbody tr td:nth-child(3)").allTextContents(),
      ["Profil gespeichert", "Hochladen"],
    );
    await page.locator("#audit-actor").fill("");
    await page.locator("#audit-action").selectOption("profile_delete");
    await page.locator("#audit-count", { hasText: "1 Eintrag" }).waitFor();
    await page.locator("#audit-action").selectOption("logout");
    await page.locator(".empty-inline", { hasText: "Keine Einträge für diese Auswahl." }).waitFor();
    await page.locator("#audit-action").selectOption("");
    await page.locator("#audit-count", { hasText: "6 Einträge" }).waitFor();

    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.locator("[data-action=audit-csv]").click(),
    ]);
    assert.match(download.suggestedFilename(), /^varnel-protokoll-\d{4}-\d\d-\d\d\.csv$/);
    const csv = readFileSync(await download.path(), "utf8").split("\r\n");
    assert.equal(csv[0], "time,actor,via,remote,action,target,status,detail");
    assert.match(csv[1], /,otto,session,127\.0\.0\.1,login,,200,\{\}$/);
    assert.equal(csv.length, 8); // six lines and the empty rest after the last CRLF

    // The operator may upload and edit, but deletes no policies.
    await page.locator(".nav-item[data-route=policies]").click();
    assert.ok(await page.locator("#primary-action").isVisible());
    assert.ok(await page.locator("[data-action=delete-policy]").first().isHidden());
    assert.ok(await page.locator("[data-action=upload-to-policy]").first().isVisible());
    await page.locator(".nav-item[data-route=audit]").click();
    await page.screenshot({ path: join(OUTPUT, "protokoll-1280.png"), animations: "disabled" });
    assert.deepEqual(await contrastFailures(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the built-in administrator has every right and no name shown", async () => {
    const { context, page, problems } = await loginAs({ token: ADMIN_TOKEN });
    assert.ok(await page.locator("#session-identity").isHidden());
    await page.locator(".nav-item[data-route=policies]").click();
    assert.ok(await page.locator("[data-action=delete-policy]").first().isVisible());
    assert.ok(await page.locator("#nav-audit").isVisible());
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the login limit", () => {
  test("a blocked address is told so in German", async () => {
    const server = await startServer({ args: ["-login-limit", "1/10m"] });
    const { context, page, problems } = await openConsole(server);
    await page.goto(`${server.base}/ui/`);
    for (const token of ["wrong", ADMIN_TOKEN]) {
      await page.locator("#admin-token").fill(token);
      await page.locator("#login-form [type=submit]").click();
    }
    await page
      .locator("#login-error", { hasText: "Zu viele fehlgeschlagene Anmeldungen von dieser Adresse." })
      .waitFor();
    assert.ok(await page.locator("#app-view").isHidden());
    // The browser reports the refused logins as failed loads.
    assert.ok(problems.every((p) => /40[1]|429/.test(p)), problems.join("\n"));
    await context.close();
    await server.stop();
  });
});

describe("without named administrators", () => {
  test("there is no Protokoll and no name in the sidebar", async () => {
    const server = await startServer();
    const { context, page, problems } = await openConsole(server);
    await login(page, server, "#audit");
    assert.equal(await page.locator("#page-title").textContent(), "Übersicht");
    assert.ok(await page.locator("#nav-audit").isHidden());
    assert.ok(await page.locator("#session-identity").isHidden());
    assert.deepEqual(problems, []);
    await context.close();
    await server.stop();
  });
});

// A registry.pol file of [key, value, type, data] entries; data is a string
// (REG_SZ) or a number (REG_DWORD).
function registryPol(entries) {
  const u16 = (text) => Buffer.from(text, "utf16le");
  const le32 = (n) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(n);
    return b;
  };
  const parts = [Buffer.from("PReg"), le32(1)];
  for (const [key, value, data] of entries) {
    const dword = typeof data === "number";
    const raw = dword ? le32(data) : u16(`${data}\0`);
    parts.push(u16("["), u16(`${key}\0`), u16(";"), u16(`${value}\0`), u16(";"), le32(dword ? 4 : 1));
    parts.push(u16(";"), le32(raw.length), u16(";"), raw, u16("]"));
  }
  return Buffer.concat(parts);
}

function settingsBackup(entries) {
  const root = "{6AC1786C-016F-11D2-945F-00C04FB984F9}";
  return zipBytes([
    [`${root}/Backup.xml`, "<GroupPolicyBackupScheme/>"],
    [`${root}/DomainSysvol/GPO/Machine/registry.pol`, registryPol(entries)],
  ]);
}

describe("settings and comparison", () => {
  let server;
  let session;
  const key = "Software\\Policies\\Edge";

  before(async () => {
    server = await startServer();
    await uploadViaApi(server, "Edge", settingsBackup([[key, "Home", "https://a"], [key, "Level", 1], [key, "Old", "x"]]));
    await uploadViaApi(server, "Edge", settingsBackup([[key, "Home", "https://b"], [key, "Level", 1], [key, "**del.Proxy", " "]]));
    session = await openConsole(server);
    await login(session.page, server, "#/policies");
  });

  after(async () => {
    await session?.context.close();
    await server?.stop();
  });

  afterEach(() => {
    assert.deepEqual(session.problems, []);
  });

  test("the settings dialog lists and searches a version's settings", async () => {
    const { page } = session;
    const card = await cardFor(page, "Edge");
    await card.locator(".version-row").first().locator("[data-action=version-settings]").click();
    const rows = page.locator("#modal .settings-table tbody tr");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    assert.match(await rows.first().textContent(), /\*\*del\.Proxy.*löscht den Wert „Proxy“/s);
    await page.locator("[data-settings-search]").fill("level");
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().textContent(), /Level.*REG_DWORD.*1/s);
    await page.keyboard.press("Escape");
    await page.locator("#modal-backdrop").waitFor({ state: "hidden" });
  });

  test("the compare dialog shows added, removed and changed with marks and colours", async () => {
    const { page } = session;
    const card = await cardFor(page, "Edge");
    const seen = recordRequests(page, /\/diff$/);
    await card.locator(".version-row").first().locator("[data-action=compare-version]").click();
    await page.locator("#modal [data-compare-form] [type=submit]").click();
    const lines = page.locator("#modal [data-diff-lines] .diff-line");
    await lines.first().waitFor();
    assert.deepEqual(seen, ["GET /api/v1/admin/policies/Edge/diff"]);
    const texts = (await lines.allTextContents()).map((t) => t.replace(/\s+/g, " ").trim());
    assert.deepEqual(texts, [
      `+ Machine\\${key}\\**del.Proxy = [REG_SZ]`,
      `− Machine\\${key}\\Old = x [REG_SZ]`,
      `~ Machine\\${key}\\Home = https://a → https://b [REG_SZ]`,
    ]);
    const colours = await lines.evaluateAll((items) => items.map((e) => getComputedStyle(e).color));
    assert.equal(new Set(colours).size, 3);
    assert.match(await page.locator("[data-diff-summary]").textContent(), /1 hinzugefügt.*1 entfernt.*1 geändert/s);
    assert.deepEqual(await contrastFailures(page), []);
    await page.keyboard.press("Escape");
  });
});

describe("a profile with a rollout", () => {
  let server;
  let session;
  const rolloutPath = "/api/v1/admin/profiles/desktops/rollout";

  before(async () => {
    server = await startServer();
    await uploadViaApi(server, "Baseline", backupZip("baseline-1"));
    const profile = { policies: [{ policy: "Baseline", version: "latest" }] };
    assert.equal((await adminCall(server, "PUT", "/api/v1/admin/profiles/desktops", profile)).status, 200);
    const started = await adminCall(server, "PUT", rolloutPath, { percent: 10, max_failures: 1 });
    assert.equal(started.status, 200);
    session = await openConsole(server);
    await login(session.page, server, "#profiles");
  });

  after(async () => {
    await session?.context.close();
    await server?.stop();
  });

  afterEach(async () => {
    assert.deepEqual(session.problems, []);
    await closeToasts(session.page);
  });

  const section = (page) =>
    page.locator(".profile-card").filter({ has: page.locator("h2", { hasText: "desktops" }) }).locator("[data-rollout]");

  async function refresh(page) {
    await page.locator("#refresh-button").click();
    await toastMessage(page, "Aktualisiert");
  }

  test("the card shows the share; Erweitern changes it", async () => {
    const { page } = session;
    const rollout = section(page);
    assert.equal(await rollout.locator(".badge").textContent(), "Rollout 10 %");
    assert.equal(await rollout.getAttribute("class"), "profile-rollout");
    assert.deepEqual(await rollout.locator("button").allTextContents(), ["Erweitern", "Abschließen", "Abbrechen"]);

    await rollout.locator("[data-action=extend-rollout]").click();
    assert.equal(await page.locator("#modal-title").textContent(), "Rollout erweitern");
    assert.equal(await page.locator("#rollout-percent").inputValue(), "25");
    await page.locator("#rollout-percent").fill("34");
    await page.locator("#modal-content [type=submit]").click();
    assert.equal(await toastMessage(page, "Rollout erweitert"), "desktops: 34 % der Clients");
    assert.equal(await section(page).locator(".badge").textContent(), "Rollout 34 %");
    assert.equal((await adminCall(server, "GET", rolloutPath)).body.percent, 34);
  });

  test("a halted rollout is shown in red with the server's reason", async () => {
    const { page } = session;
    const changed = { policies: [{ policy: "Baseline", version: "latest" }] };
    assert.equal((await adminCall(server, "PUT", "/api/v1/admin/profiles/desktops", changed)).status, 200);
    const candidate = (await adminCall(server, "GET", rolloutPath)).body.candidate_generation;
    await postReport(server, {
      client_id: "pc-1",
      profile: "desktops",
      generation: candidate,
      success: false,
      message: "LGPO fehlgeschlagen",
    });
    await refresh(page);
    const rollout = section(page);
    assert.equal(await rollout.getAttribute("class"), "profile-rollout halted");
    assert.equal(await rollout.locator(".badge").textContent(), "Rollout 0 %");
    assert.equal(await rollout.locator(".badge").getAttribute("class"), "badge status red");
    assert.equal(await rollout.locator(".rollout-halted").textContent(), "Angehalten");
    assert.equal(
      await rollout.locator(".rollout-reason").textContent(),
      `1 failed reports of generation ${candidate.slice(0, 10)}`,
    );
    const red = await rollout.locator(".rollout-reason").evaluate((e) => getComputedStyle(e).color);
    const badgeRed = await rollout.locator(".badge").evaluate((e) => getComputedStyle(e).color);
    assert.equal(red, badgeRed);
  });

  test("Abschließen and Abbrechen end the rollout after a confirmation", async () => {
    const { page } = session;
    await section(page).locator("[data-action=finish-rollout]").click();
    assert.equal(await page.locator("#confirm-title").textContent(), "Rollout abschließen");
    await page.locator("#confirm-submit").click();
    assert.equal(await toastMessage(page, "Rollout abgeschlossen"), "desktops");
    assert.equal(await section(page).count(), 0);
    assert.equal((await adminCall(server, "GET", rolloutPath)).status, 404);

    assert.equal((await adminCall(server, "PUT", rolloutPath, { percent: 50 })).status, 200);
    await refresh(page);
    // Cancelled: the rollout stays.
    await section(page).locator("[data-action=abort-rollout]").click();
    assert.equal(await page.locator("#confirm-title").textContent(), "Rollout abbrechen");
    await page.locator("#confirm-cancel").click();
    assert.equal((await adminCall(server, "GET", rolloutPath)).status, 200);
    await section(page).locator("[data-action=abort-rollout]").click();
    await page.locator("#confirm-submit").click();
    assert.equal(await toastMessage(page, "Rollout abgebrochen"), "desktops");
    assert.equal(await section(page).count(), 0);
    assert.equal((await adminCall(server, "GET", rolloutPath)).status, 404);
  });
});

describe("drift reports", () => {
  const driftMessage = "drift: 1 policy files differ from the applied state: Machine/registry.pol";
  // A drift report of a machine that has not reported for 25 hours.
  const staleDrift = {
    client_id: "old-drift",
    profile: "desktops",
    success: false,
    message: driftMessage,
    agent_version: "0.2.2",
    reported_at: new Date(Date.now() - 25 * HOUR_MS).toISOString(),
    applied_at: "0001-01-01T00:00:00Z",
    operating_system: "windows",
    compliance: "drift",
  };

  const suite = suiteConsole({ "old-drift": staleDrift }, { fragment: "#clients" });

  test("the Abweichung badge counts as Fehler and has a filter while a report shows it", async () => {
    const { server, session } = suite;
    const { page } = session;
    const status = page.locator("#client-status");
    const options = () => status.locator("option").allTextContents();
    const partOptions = ["Alle Status", "Erfolgreich", "Fehler", "Veraltet"];
    const badgeOf = (id) => page.locator("#client-results tr", { hasText: id }).locator(".badge.status");
    // A stale report stays Veraltet whatever it says, and offers no filter.
    assert.equal(await badgeOf("old-drift").textContent(), "Veraltet");
    assert.deepEqual(await options(), partOptions);

    const reports = [
      { client_id: "pc-drift", profile: "desktops", success: false, message: driftMessage, compliance: "drift" },
      {
        client_id: "pc-fixed",
        profile: "desktops",
        success: true,
        message: "drift corrected: Machine/registry.pol",
        compliance: "corrected",
      },
      { client_id: "pc-fail", profile: "desktops", success: false, message: "apply failed" },
    ];
    for (const report of reports) {
      await postReport(server, { agent_version: "0.2.2", operating_system: "windows", ...report });
    }
    await page.locator("#refresh-button").click();
    await toastMessage(page, "Aktualisiert");

    assert.equal(await badgeOf("pc-drift").textContent(), "Abweichung");
    assert.match(await badgeOf("pc-drift").getAttribute("class"), /\bamber\b/);
    assert.equal(await badgeOf("pc-fail").textContent(), "Fehler");
    assert.equal(await badgeOf("pc-fixed").textContent(), "Erfolgreich");
    assert.equal(
      await page.locator("#client-results tr", { hasText: "pc-fixed" }).locator(".client-message").textContent(),
      "drift corrected: Machine/registry.pol",
    );
    assert.deepEqual(await options(), [...partOptions, "Abweichung"]);
    const shownIds = async () => (await page.locator("#client-results .client-id").allTextContents()).sort();
    const expectations = {
      drift: ["pc-drift"],
      error: ["pc-drift", "pc-fail"],
      success: ["pc-fixed"],
      stale: ["old-drift"],
    };
    for (const [value, ids] of Object.entries(expectations)) {
      await status.selectOption(value);
      assert.deepEqual(await shownIds(), ids, value);
    }

    // With the drifted machine's report gone, the filter falls back to all.
    await status.selectOption("drift");
    await page.locator("#client-results [data-action=delete-client]").click();
    await page.locator("#confirm-submit").click();
    assert.equal(await toastMessage(page, "Client-Eintrag entfernt"), "pc-drift");
    assert.deepEqual(await options(), partOptions);
    assert.equal(await status.inputValue(), "all");
    assert.equal(await page.locator("#client-count").textContent(), "3 von 3");

    // The dashboard counts drift under Fehler: in the legend and in Handlungsbedarf.
    await postReport(server, { client_id: "pc-drift", success: false, message: driftMessage, compliance: "drift" });
    await page.locator(".nav-item[data-route=dashboard]").click();
    await page.locator("#refresh-button").click();
    await toastMessage(page, "Aktualisiert");
    const legend = await page.locator(".legend li").evaluateAll((items) =>
      items.map((li) => `${li.querySelector(".badge").textContent} ${li.querySelector("strong").textContent}`),
    );
    assert.deepEqual(legend, ["Erfolgreich 1", "Fehler 2", "Veraltet 1"]);
    const attention = page.locator(".stat-card").nth(3);
    assert.equal(await attention.locator(".stat-value").textContent(), "3");
    assert.equal(await attention.locator(".stat-detail").textContent(), "2 Fehler · 1 länger als 24 h still");
    assert.equal(
      await page.locator(".dashboard-clients tr", { hasText: "pc-drift" }).locator(".badge.status").textContent(),
      "Abweichung",
    );
  });
});
