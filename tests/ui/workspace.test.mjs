// The workspace: its twelve loads, the status bar, the update notice, "Create an email list", stale loads
// dropped, failures shown in the interface language.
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

const TWELVE = [
  ["runtime_status", {}],
  ["dashboard_summary", {}],
  ["get_settings", {}],
  ["list_smtp_accounts", {}],
  ["list_email_lists", {}],
  ["list_campaigns", {}],
  ["list_suppressions", {}],
  ["list_sender_domains", {}],
  ["list_signatures", {}],
  ["list_html_templates", {}],
  ["list_spintax_presets", {}],
  ["list_contact_custom_fields", { includeArchived: false }],
];

test("the workspace loads its twelve kinds of data, the contacts and the status bar from the host", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await eventually(async () => (await app.page.textContent(".status-bar"))?.includes("v2.3.5"), "runtime status");
    const runtime = await app.host.call("runtime_status");
    assert.equal(
      (await app.page.textContent(".status-runtime")).trim(),
      `v${runtime.appVersion} · ${runtime.platform}/${runtime.architecture}`,
    );
    for (const [name, args] of TWELVE) {
      assert.deepEqual(app.callsOf(name)[0]?.args, args, name);
    }
    assert.deepEqual(app.callsOf("list_contacts")[0].args, { query: { listId: null, limit: 1000 } });
    assert.equal(app.callsOf("count_contacts").length >= 1, true);
    assert.equal(app.callsOf("check_for_updates").length, 1);
    assert.deepEqual(await app.page.$$eval(".status-bar > span", (spans) => spans.map((s) => s.textContent.trim()).filter(Boolean)), [
      "Live local persistence",
      `v${runtime.appVersion} · ${runtime.platform}/${runtime.architecture}`,
      "Consent-based emailing",
    ]);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("one failed command of the twelve replaces nothing and shows one failure notice", async () => {
  const app = new App();
  app.fail("list_sender_domains", "Unable to read sender domains: disk I/O error");
  await app.open(browser, { accepted: true });
  try {
    const notice = await eventually(() => app.page.textContent(".notice--error").catch(() => null), "notice");
    assert.equal(notice.trim(), "Operation failed: Unable to read sender domains: disk I/O error");
    assert.equal((await app.page.textContent(".status-runtime")).trim(), "Starting native services…");
    assert.equal(await app.page.$$eval(".notice", (n) => n.length), 1);
  } finally {
    await app.close();
  }
});

test("a backend failure in the Chinese frame reads in Chinese around the backend's text", async () => {
  const app = await openApp(browser, { accepted: true, before: (host) => host.call("set_language", { language: "zh-CN" }) });
  try {
    await eventually(async () => (await app.page.getAttribute("html", "lang")) === "zh-CN", "zh-CN document");
    app.fail("create_email_list", "Simulated storage fault 7");
    await app.page.click(".office-rail-item >> nth=1");
    await app.page.click(".header-action");
    await app.page.fill(".modal input >> nth=0", "Launch");
    await app.page.click(".modal .primary-button");
    const notice = await eventually(() => app.page.textContent(".notice--error").catch(() => null), "notice");
    assert.equal(notice.trim(), "操作失败：Simulated storage fault 7");
  } finally {
    await app.close();
  }
});

test("Create an email list: created through the host, reloaded, the dialog closes; a refusal keeps it open", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await app.page.click('.office-rail-item[aria-label="Audience"]');
    assert.equal((await app.page.textContent(".workspace-header h1")).trim(), "Contacts");
    await app.page.click(".header-action");
    assert.equal((await app.page.textContent(".modal h2")).trim(), "Create an email list");
    // A name of blanks is the backend's to refuse; the dialog keeps what was typed.
    await app.page.fill('.modal input[placeholder="Product updates"]', "   ");
    await app.page.fill('.modal input[placeholder="Customer announcements"]', "News");
    await app.page.click(".modal .primary-button");
    await app.page.waitForSelector(".notice--error");
    assert.equal(await app.page.inputValue('.modal input[placeholder="Customer announcements"]'), "News");
    const loadsBefore = app.callsOf("list_email_lists").length;

    await app.page.fill('.modal input[placeholder="Product updates"]', "Product updates");
    await app.page.click(".modal .primary-button");
    await app.page.waitForSelector(".notice:not(.notice--error)");
    assert.equal((await app.page.textContent(".notice")).trim(), "Email list created.");
    assert.equal(await app.page.$(".modal"), null);
    assert.deepEqual(app.callsOf("create_email_list").at(-1).args, { input: { name: "Product updates", purpose: "News" } });
    assert.ok(app.callsOf("list_email_lists").length > loadsBefore, "the workspace reloaded");
    const lists = await app.host.call("list_email_lists");
    assert.deepEqual(lists.map((l) => l.name), ["Product updates"]);

    // Closing discards the inputs.
    await app.page.click(".header-action");
    assert.equal(await app.page.inputValue('.modal input[placeholder="Product updates"]'), "");
    await app.page.click('.modal button[aria-label="Close"]');
    assert.equal(await app.page.$(".modal"), null);
  } finally {
    await app.close();
  }
});

test("an older workspace load answering late is dropped", async () => {
  const app = new App();
  let slow;
  const late = new Promise((resolve) => {
    slow = resolve;
  });
  // The first load's settings say Google Analytics is usable and arrive after the second load's.
  app.respond("get_settings", async (args, host, index) => {
    const stored = await host.call("get_settings", args);
    if (index !== 0) return stored;
    await late;
    return { ...stored, googleAnalyticsEnabled: true, googleAnalyticsCredentialsConfigured: true, googleAnalyticsPropertyId: "123" };
  });
  await app.open(browser, { accepted: true });
  try {
    await eventually(() => app.callsOf("get_settings").length === 1, "first load");
    await app.page.selectOption(".language-select select", "ms-MY");
    await eventually(() => app.callsOf("get_settings").filter((c) => c.answered).length >= 1, "second load answered");
    await eventually(async () => /^v\d/.test(await app.page.textContent(".status-runtime")), "second load shown");
    slow();
    await eventually(() => app.callsOf("get_settings")[0].answered, "first load answered");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await app.page.$('.office-rail-item[aria-label="Google Analytics"], .office-navigation-item:has-text("Google Analytics")'), null);
    await app.page.click('.office-rail-item:last-of-type');
    assert.equal(await app.page.$$eval(".office-navigation-item", (items) => items.length), 2);
  } finally {
    await app.close();
  }
});

test("an available update is announced once the workspace is active", async () => {
  const app = new App();
  app.respond("check_for_updates", () => ({
    configured: true,
    available: true,
    currentVersion: "2.3.5",
    latestVersion: "2.4.0",
    notes: null,
    downloadUrl: null,
    message: "",
  }));
  await app.open(browser, { accepted: true });
  try {
    const notice = await eventually(() => app.page.textContent(".notice").catch(() => null), "notice");
    assert.equal(notice.trim(), "Quillmarsh 2.4.0 is available in Settings.");
  } finally {
    await app.close();
  }
});
