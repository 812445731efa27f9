// The console with a large catalog: 500 policies of three versions, 40
// profiles and 10,000 client reports, served by the real server and drawn in
// Debian's chromium. Each figure is the median time from the start of a
// rendering to the first frame painted after it. The anchor is the same
// 10,000-row clients table written into the page in one piece. Target: the
// clients view under 300 ms.
//
// Run: VARNEL_BIN=build/bin node bench/console/run.mjs (make bench does).
import { ADMIN_TOKEN, launchBrowser, startServer } from "../../tests/console/harness.mjs";

const POLICIES = 500;
const VERSIONS = 3;
const PROFILES = 40;
const CLIENTS = 10_000;
const RUNS = 7;
const TARGET_MS = 300;

function hex(n, length) {
  return n.toString(16).padStart(length, "0").slice(-length);
}

function catalog() {
  const now = Date.now();
  const policies = {};
  for (let p = 0; p < POLICIES; p += 1) {
    const name = `Policy-${String(p).padStart(3, "0")}`;
    policies[name] = {
      name,
      versions: Array.from({ length: VERSIONS }, (_, v) => {
        const hash = hex(p * 31 + v * 7 + 1, 8).repeat(8);
        const version = `v20240${v + 1}01-100000-${hash.slice(0, 10)}`;
        return {
          version,
          created_at: new Date(now - (VERSIONS - v) * 86_400_000 - p * 60_000).toISOString(),
          note: v === VERSIONS - 1 ? `CHG-${p} Anpassung der Basiseinstellungen` : "",
          artifact_path: `artifacts/${name}/${version}.zip`,
          artifact_sha256: hash,
          semantic_sha256: hash,
          size: 40_000 + p * 17,
          file_count: 12,
          policy_file_count: 9,
        };
      }),
    };
  }
  const profiles = {};
  for (let i = 0; i < PROFILES; i += 1) {
    const name = `profile-${i}`;
    profiles[name] = {
      name,
      policies: Array.from({ length: 5 }, (_, k) => ({
        policy: `Policy-${String((i * 5 + k) % POLICIES).padStart(3, "0")}`,
        version: "latest",
      })),
      updated_at: new Date(now - i * 3_600_000).toISOString(),
    };
  }
  const clients = {};
  for (let i = 0; i < CLIENTS; i += 1) {
    const id = `client-${String(i).padStart(5, "0")}`;
    clients[id] = {
      client_id: id,
      hostname: `WS-${String(i).padStart(5, "0")}`,
      profile: `profile-${i % PROFILES}`,
      generation: hex(i * 2654435761, 8).repeat(8),
      success: i % 7 !== 0,
      message: i % 7 === 0 ? "LGPO exit status 1: import failed" : "Richtlinien angewendet",
      agent_version: "0.2.2",
      // Spread over two days, so about half are stale.
      reported_at: new Date(now - (i % 2880) * 60_000).toISOString(),
      applied_at: "0001-01-01T00:00:00Z",
      operating_system: "windows",
    };
  }
  return { policies, profiles, clients };
}

// Times fn(arg) in the page up to the first frame painted after it.
function timeToPaint(page, fn, arg) {
  return page.evaluate(
    async ({ source, value }) => {
      const work = new Function("value", `return (${source})(value);`);
      const start = performance.now();
      work(value);
      await new Promise((resolve) =>
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = resolve;
          channel.port2.postMessage(0);
        }),
      );
      return performance.now() - start;
    },
    { source: fn.toString(), value: arg },
  );
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function measure(page, label, fn, arg, before) {
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    if (before) await page.evaluate(before);
    times.push(await timeToPaint(page, fn, arg));
  }
  return { label, ms: median(times) };
}

const server = await startServer({ catalog: catalog() });
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, locale: "de-DE" });
  await page.goto(`${server.base}/ui/`);
  await page.locator("#admin-token").fill(ADMIN_TOKEN);
  await page.locator("#login-form [type=submit]").click();
  await page.waitForFunction(
    (n) => !state.loading && state.clients.length === n,
    CLIENTS,
    { timeout: 60_000 },
  );
  const toDashboard = () => setRoute("dashboard", false);
  const results = [
    await measure(page, "clients view, first rows", () => setRoute("clients", false), null, toDashboard),
    await measure(
      page,
      "anchor: whole table at once",
      () => {
        document.getElementById("page-content").innerHTML = clientTable(state.clients, true);
      },
      null,
      toDashboard,
    ),
    await measure(
      page,
      "clients filter keystroke (all match)",
      () => {
        state.clientFilter = state.clientFilter === "ws-" ? "ws" : "ws-";
        updateClientResults();
      },
      null,
      () => setRoute("clients", false),
    ),
    await measure(page, "dashboard", () => setRoute("dashboard", false), null, () =>
      setRoute("profiles", false),
    ),
    await measure(page, "policies view (500 cards)", () => setRoute("policies", false), null, toDashboard),
    await measure(
      page,
      "policies search keystroke (all match)",
      () => {
        state.policyFilter = state.policyFilter === "policy-" ? "policy" : "policy-";
        updatePolicyList();
      },
      null,
      () => setRoute("policies", false),
    ),
  ];
  // How long until the last of the 10,000 rows is in the table, and the
  // longest task meanwhile (the page answers input between tasks).
  const complete = [];
  const longest = [];
  for (let i = 0; i < RUNS; i += 1) {
    await page.evaluate(toDashboard);
    const run = await page.evaluate(async (n) => {
      let longestTask = 0;
      const observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longestTask = Math.max(longestTask, entry.duration);
      });
      observer.observe({ type: "longtask" });
      const start = performance.now();
      state.clientFilter = "";
      setRoute("clients", false);
      const body = document.querySelector("#client-results tbody");
      while (body.rows.length < n) await new Promise((resolve) => setTimeout(resolve, 5));
      const total = performance.now() - start;
      await new Promise((resolve) => setTimeout(resolve, 50));
      observer.disconnect();
      return { total, longestTask };
    }, CLIENTS);
    complete.push(run.total);
    longest.push(run.longestTask);
  }
  results.push({ label: "clients view, all 10,000 rows in place", ms: median(complete) });

  const anchor = results[1].ms;
  console.log(`console with ${POLICIES} policies, ${CLIENTS} client reports; median of ${RUNS}`);
  for (const { label, ms } of results) {
    console.log(`${label.padEnd(42)} ${ms.toFixed(1).padStart(8)} ms  ${(ms / anchor).toFixed(2)}x anchor`);
  }
  // Long tasks are those over 50 ms; none means the page stayed responsive.
  const task = median(longest);
  console.log(`longest task while filling: ${task ? `${task.toFixed(1)} ms` : "none over 50 ms"}`);
  const verdict = results[0].ms < TARGET_MS ? "met" : "MISSED";
  console.log(`target: clients view under ${TARGET_MS} ms: ${verdict}`);
} finally {
  await browser.close();
  await server.stop();
}
