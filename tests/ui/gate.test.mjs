// Start-up and the agreement gate: nothing of the workspace runs before the agreement reads accepted.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, App, eventually, AGREEMENT_VERSION } from "./harness/index.mjs";
import { readAgreement } from "./harness/agreement.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const GATE_COMMANDS = new Set(["get_language", "get_agreement_status", "set_language", "accept_agreement", "exit_app"]);

test("a fresh installation shows the agreement and runs nothing of the workspace until it is accepted", async () => {
  const app = await openApp(browser);
  try {
    await app.page.waitForSelector(".agreement-screen");
    assert.deepEqual(app.callsOf("get_agreement_status")[0].args, { version: AGREEMENT_VERSION });
    // The language switch on the gate is the root's: stored at once, the status read again.
    await app.page.selectOption(".gate-language-select select", "ms-MY");
    await eventually(() => app.callsOf("get_agreement_status").length >= 2, "agreement status read again");
    assert.deepEqual(app.callsOf("set_language").map((c) => c.args), [{ language: "ms-MY" }]);
    assert.equal(await app.page.textContent(".agreement-actions .primary-button"), "Terima dan teruskan");
    await new Promise((resolve) => setTimeout(resolve, 2500));
    assert.deepEqual([...new Set(app.calls.map((c) => c.name))].filter((name) => !GATE_COMMANDS.has(name)), []);

    await readAgreement(app.page);
    await app.page.click(".agreement-actions .primary-button");
    await app.page.waitForSelector(".app-shell");
    assert.deepEqual(app.callsOf("accept_agreement").map((c) => c.args), [{ version: AGREEMENT_VERSION }]);
    const accepted = app.calls.findIndex((c) => c.name === "accept_agreement");
    const later = app.calls.slice(accepted + 1).map((c) => c.name);
    for (const name of ["runtime_status", "get_settings", "list_contacts", "count_contacts", "contact_sync_run", "check_for_updates"]) {
      assert.ok(later.includes(name), name + " after acceptance");
    }
    assert.equal((await app.host.call("get_agreement_status", { version: AGREEMENT_VERSION })).accepted, true);
  } finally {
    await app.close();
  }
});

test("declining asks the host to quit and stores nothing", async () => {
  const app = await openApp(browser);
  try {
    await app.page.click(".agreement-actions .secondary-button");
    await eventually(() => app.exits === 1, "exit_app");
    assert.equal(app.callsOf("accept_agreement").length, 0);
    assert.equal((await app.host.call("get_agreement_status", { version: AGREEMENT_VERSION })).accepted, false);
  } finally {
    await app.close();
  }
});

test("a failed start-up read shows its failure on the start-up screen, and Refresh starts again", async () => {
  const app = new App();
  app.fail("get_agreement_status", "Unable to open the Quillmarsh database: disk I/O error");
  await app.open(browser);
  try {
    const text = await eventually(() => app.page.textContent(".startup-error").catch(() => null), "failure text");
    assert.equal(text, "Operation failed: Unable to open the Quillmarsh database: disk I/O error");
    app.fail("get_agreement_status", null);
    await app.page.click(".startup-retry");
    await app.page.waitForSelector(".agreement-screen");
  } finally {
    await app.close();
  }
});

test("a failed acceptance keeps the agreement up with the accept button usable again", async () => {
  const app = new App();
  app.fail("accept_agreement", "Unable to save the agreement: database is locked");
  await app.open(browser);
  try {
    await readAgreement(app.page);
    await app.page.click(".agreement-actions .primary-button");
    const notice = await eventually(() => app.page.textContent(".notice--error").catch(() => null), "failure notice");
    assert.equal(notice.trim(), "Operation failed: Unable to save the agreement: database is locked");
    assert.equal(await app.page.isEnabled(".agreement-actions .primary-button"), true);
    assert.equal(await app.page.$(".app-shell"), null);
  } finally {
    await app.close();
  }
});
