// Helpers of the console's browser tests and benchmark: a real varnel-server
// on a free loopback port, Debian's chromium driven by playwright-core, the
// agent's report route, and GPO-backup-shaped ZIP files.
import { spawn } from "node:child_process";
import { once } from "node:events";
import {
  accessSync,
  constants,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { createHash } from "node:crypto";
import { crc32 } from "node:zlib";

import { chromium } from "playwright-core";

export const ADMIN_TOKEN = "console-admin-token";
export const CLIENT_TOKEN = "console-client-token";
const SIGNING_KEY = "console-signing-key";

function serverBinary() {
  return join(process.env.VARNEL_BIN || "build/bin", "varnel-server");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A running server with a data folder and TMPDIR of its own; catalog, when
// given, is written as catalog.json before the start; admins ({name, role,
// token} each) become its tokens file; args are further options.
export async function startServer({ catalog, admins, args = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "varnel-console-"));
  const data = join(dir, "data");
  const tmp = join(dir, "tmp");
  mkdirSync(data, { mode: 0o700 });
  mkdirSync(tmp, { mode: 0o700 });
  if (catalog) writeFileSync(join(data, "catalog.json"), JSON.stringify(catalog), { mode: 0o600 });
  const extra = [...args];
  if (admins) {
    const file = join(dir, "admins.json");
    const entries = admins.map(({ name, role, token }) => ({
      name,
      role,
      token_sha256: createHash("sha256").update(token).digest("hex"),
    }));
    writeFileSync(file, JSON.stringify({ admins: entries }), { mode: 0o600 });
    extra.push("-admin-tokens", file);
  }
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([name]) => !name.startsWith("VARNEL_SERVER_")),
  );
  Object.assign(env, {
    TMPDIR: tmp,
    VARNEL_SERVER_ADMIN_TOKEN: ADMIN_TOKEN,
    VARNEL_SERVER_CLIENT_TOKEN: CLIENT_TOKEN,
    VARNEL_SERVER_SIGNING_KEY: SIGNING_KEY,
  });
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const port = await freePort();
    const log = openSync(join(dir, `server-${port}.log`), "w");
    const child = spawn(serverBinary(), ["-listen", `127.0.0.1:${port}`, "-data", data, ...extra], {
      env,
      stdio: ["ignore", log, log],
    });
    let spawnError = null;
    child.once("error", (error) => {
      spawnError = error;
    });
    const exited = once(child, "exit");
    const base = `http://127.0.0.1:${port}`;
    // Up to ten seconds for the listener; another process may have taken
    // the port in between, then the next one is tried.
    for (let i = 0; i < 200 && child.exitCode === null && !spawnError; i += 1) {
      try {
        if ((await fetch(`${base}/healthz`)).ok) {
          return {
            base,
            dataDir: data,
            log: () => readFileSync(join(dir, `server-${port}.log`), "utf8"),
            async stop() {
              if (child.exitCode === null) {
                child.kill("SIGTERM");
                await exited;
              }
              rmSync(dir, { recursive: true, force: true });
            },
          };
        }
      } catch {
        // Not listening yet.
      }
      await sleep(50);
    }
    if (spawnError) throw new Error(`start ${serverBinary()}: ${spawnError.message}`);
    if (child.exitCode === null) {
      child.kill("SIGKILL");
      await exited;
    }
  }
  throw new Error(`varnel-server did not start; see ${dir}`);
}

// Chromium as found on PATH (or VARNEL_CHROMIUM); playwright-core never
// brings a browser of its own. The flags keep it off the network.
export function chromiumPath() {
  if (process.env.VARNEL_CHROMIUM) return process.env.VARNEL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // Not here.
      }
    }
  }
  throw new Error("chromium not found on PATH (scripts/install-deps installs it)");
}

export function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium refuses to start as root without it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

// Collects what the page must never log: script errors, console errors and
// Content-Security-Policy violations. The browser's own lines about HTTP
// error statuses (401 at the login, 409 for a refused deletion) are answers
// the tests ask for, not faults of the page.
export async function watchPage(page) {
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() !== "error" && message.type() !== "warning") return;
    const text = message.text();
    if (/^Failed to load resource: the server responded with a status of \d+/.test(text)) return;
    problems.push(`console ${message.type()}: ${text}`);
  });
  return problems;
}

// A report as an agent posts it; the server stamps reported_at.
export async function postReport(server, report) {
  const response = await fetch(`${server.base}/api/v1/client/report`, {
    method: "POST",
    headers: { Authorization: `Bearer ${CLIENT_TOKEN}`, "Content-Type": "application/json" },
    body: JSON.stringify(report),
  });
  if (response.status !== 204) throw new Error(`report: HTTP ${response.status}`);
}

// An admin API call with the bearer token (the built-in one unless given).
export async function adminCall(server, method, path, body, token = ADMIN_TOKEN) {
  const response = await fetch(`${server.base}${path}`, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { "Content-Type": "application/json" }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

// The bytes of a ZIP archive of stored (uncompressed) Unix files; content is
// text (written as UTF-8) or a Buffer.
export function zipBytes(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, "utf8");
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4); // version needed
    local.writeUInt16LE(0x0800, 6); // names in UTF-8
    local.writeUInt16LE(0, 8); // stored
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made on Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A minimal GPO backup whose policy payload is the given text; extra
// entries outside the payload leave the semantic hash unchanged.
export function backupZip(payload, extra = []) {
  const root = "{6AC1786C-016F-11D2-945F-00C04FB984F9}";
  return zipBytes([
    [`${root}/Backup.xml`, "<GroupPolicyBackupScheme/>"],
    [`${root}/DomainSysvol/GPO/Machine/registry.pol`, payload],
    ...extra,
  ]);
}

// Text on the page whose contrast with what lies behind it is below WCAG AA
// (4.5:1, or 3:1 for large text), as "text (ratio)". Backgrounds are
// composed from the element up to the first opaque one; disabled controls,
// hidden and inert parts are not looked at.
export function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = /rgba?\(([^)]+)\)/.exec(text);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3]));
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const behind = (element) => {
      const layers = [];
      for (let e = element; e; e = e.parentElement) {
        const color = parse(getComputedStyle(e).backgroundColor);
        if (color && color[3] > 0) {
          layers.push(color);
          if (color[3] >= 1) break;
        }
      }
      let result = [255, 255, 255];
      for (const layer of layers.reverse()) result = over(layer, result);
      return result;
    };
    const failures = [];
    for (const element of document.querySelectorAll("body *")) {
      const text = [...element.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent)
        .join("")
        .trim();
      if (!text || !element.getClientRects().length) continue;
      if (element.closest(":disabled, [inert], [hidden], [aria-hidden=true], .sr-only")) continue;
      const style = getComputedStyle(element);
      if (style.visibility !== "visible") continue;
      const background = behind(element);
      const foreground = over(parse(style.color), background);
      const [light, dark] = [luminance(foreground), luminance(background)].sort((a, b) => b - a);
      const ratio = (light + 0.05) / (dark + 0.05);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5)) failures.push(`${text.slice(0, 40)} (${ratio.toFixed(2)})`);
    }
    return failures;
  });
}
