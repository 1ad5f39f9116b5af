// Shows the local service's status; the page's only script (no inline code
// runs under the service's content security policy).
"use strict";

async function showStatus() {
  const target = document.getElementById("status");
  try {
    const reply = await fetch("/api/status", { cache: "no-store" });
    const data = await reply.json();
    target.textContent = reply.ok ? JSON.stringify(data, null, 2) : "Not ready: " + (data.error || reply.status);
  } catch (error) {
    target.textContent = "The local service did not answer: " + error;
  }
}

showStatus();
