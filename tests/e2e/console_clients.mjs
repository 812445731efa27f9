// The console in headless Chromium as the last step of the road of one
// policy: after logging in, the clients view lists every given client as
// "Erfolgreich" with its generation, and the page logs no error.
// Usage: node console_clients.mjs BASE_URL ADMIN_TOKEN CLIENT_ID=GENERATION...
import { launchBrowser, watchPage } from "../console/harness.mjs";

const [base, token, ...expected] = process.argv.slice(2);
const browser = await launchBrowser();
let failure = "";
try {
  // The test's certificate is its own; the browser is told to accept it.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const problems = await watchPage(page);
  await page.goto(`${base}/ui/#clients`);
  await page.locator("#admin-token").fill(token);
  await page.locator("#login-form [type=submit]").click();
  for (const pair of expected) {
    const [id, generation] = pair.split("=");
    const row = page.locator("tr[role=row]", {
      has: page.locator(".client-id", { hasText: id }),
    });
    await row.waitFor({ timeout: 20000 });
    const status = (await row.locator("td").nth(1).textContent()).trim();
    const shown = await row.locator("code").getAttribute("title");
    if (status !== "Erfolgreich") failure += `${id}: status ${status}\n`;
    if (shown !== generation) failure += `${id}: generation ${shown}, expected ${generation}\n`;
  }
  if (problems.length) failure += problems.join("\n");
} finally {
  await browser.close();
}
if (failure) {
  console.error(`FAILED: ${failure}`);
  process.exit(1);
}
console.log("console shows every client as current");
