// Placeholder until the console is built: shows the server's version beside
// the notice that the console is not there yet.
"use strict";

document.addEventListener("DOMContentLoaded", async () => {
  const notice = document.getElementById("notice");
  try {
    const res = await fetch("/healthz", { credentials: "same-origin" });
    const health = await res.json();
    notice.textContent += ` (Server ${health.version})`;
  } catch {
    // The notice stands on its own.
  }
});
