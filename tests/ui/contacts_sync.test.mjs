// Keeping the contacts fresh: the automatic contact sync and the host's contacts-changed event.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, App, eventually } from "./harness/index.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("automatic contact sync: at once, then every 2 seconds, never two at a time, reloading only after changes", async () => {
  const app = new App();
  await app.open(browser, { accepted: true });
  try {
    await eventually(() => app.callsOf("contact_sync_run").length >= 1, "first sync");
    assert.deepEqual(app.callsOf("contact_sync_run")[0].args, { automatic: true });
    const first = app.callsOf("contact_sync_run")[0].at;
    await eventually(() => app.callsOf("contact_sync_run").length >= 3, "two more runs", 8000);
    const runs = app.callsOf("contact_sync_run").map((c) => c.at - first);
    assert.ok(runs[1] >= 1800 && runs[1] <= 3000, `second run after ${runs[1]} ms`);

    // A run that does not answer keeps the next ticks from starting another.
    const release = app.hold("contact_sync_run");
    const sinceHold = app.callsOf("contact_sync_run").length;
    await eventually(() => app.callsOf("contact_sync_run").slice(sinceHold).some((c) => !c.answered), "a held run");
    const held = app.callsOf("contact_sync_run").length;
    await new Promise((resolve) => setTimeout(resolve, 4500));
    assert.equal(app.callsOf("contact_sync_run").length, held);
    release();

    // Changes applied by a run reload the contacts; a run without changes does not.
    app.respond("contact_sync_run", () => ({ published: 0, applied: 2, archived: 0, deleted: 0 }));
    const contactLoads = app.callsOf("list_contacts").length;
    await eventually(() => app.callsOf("list_contacts").length > contactLoads, "contacts reloaded after changes", 6000);
    app.respond("contact_sync_run", () => ({ published: 0, applied: 0, archived: 0, deleted: 0 }));
    await new Promise((resolve) => setTimeout(resolve, 500));
    const steady = app.callsOf("list_contacts").length;
    await new Promise((resolve) => setTimeout(resolve, 4200));
    assert.equal(app.callsOf("list_contacts").length, steady);
  } finally {
    await app.close();
  }
});

test("while the window is hidden no automatic sync runs; on return the contacts reload and a run starts at once", async () => {
  const app = await openApp(browser, { accepted: true });
  const setVisibility = (state) =>
    app.page.evaluate((value) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => value });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  try {
    await eventually(() => app.callsOf("contact_sync_run").length >= 1, "first sync");
    await setVisibility("hidden");
    await new Promise((resolve) => setTimeout(resolve, 300));
    const runs = app.callsOf("contact_sync_run").length;
    const loads = app.callsOf("list_contacts").length;
    await new Promise((resolve) => setTimeout(resolve, 4300));
    assert.equal(app.callsOf("contact_sync_run").length, runs);
    const back = Date.now();
    await setVisibility("visible");
    await eventually(() => app.callsOf("contact_sync_run").length === runs + 1 && app.callsOf("list_contacts").length === loads + 1, "reload and run");
    assert.ok(app.callsOf("contact_sync_run").at(-1).at - back < 1000);
  } finally {
    await app.close();
  }
});

test("contacts-changed from the host reloads contacts, their count and the suppressions", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await eventually(() => app.listenerCount("quillmarsh-contacts-changed") === 1, "listener");
    // The listener comes first; the workspace and the contacts load after it, so counting starts
    // once those first loads are in.
    await app.workspaceLoaded();
    const first = ["list_contacts", "count_contacts", "list_suppressions"];
    await eventually(() => first.every((name) => app.callsOf(name).length > 0 && app.callsOf(name).every((call) => call.answered)), "the first loads");
    const before = { contacts: app.callsOf("list_contacts").length, suppressions: app.callsOf("list_suppressions").length };
    const count = app.callsOf("count_contacts").length;
    assert.equal(await app.emitHostEvent("quillmarsh-contacts-changed"), 1);
    await eventually(
      () =>
        app.callsOf("list_contacts").length === before.contacts + 1 &&
        app.callsOf("count_contacts").length === count + 1 &&
        app.callsOf("list_suppressions").length === before.suppressions + 1,
      "the three reloads",
    );
    assert.deepEqual(app.callsOf("list_contacts").at(-1).args, { query: { listId: null, limit: 1000 } });
  } finally {
    await app.close();
  }
});
