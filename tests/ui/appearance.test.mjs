// Theme toggle and its refusal, the window theme, stored presentation, and the language switch.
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

// Settings as a user might have saved them: classic layout, light theme, non-default delays.
const STORED = { layoutTheme: "classic", appearance: "light", delayMinSeconds: 45, delayMaxSeconds: 120 };

// Saves settings in the host as the Settings page would, before the page opens.
async function storeSettings(host, changes) {
  const current = await host.call("get_settings");
  const settings = { ...current, ...changes, clearAiApiKey: false, clearGoogleAnalyticsCredentials: false };
  return host.call("save_settings", { settings });
}

const theme = (app) => app.page.getAttribute("html", "data-theme");

test("the theme changes at once, the window follows, the setting is saved and announced", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await eventually(() => app.callsOf("get_settings").some((c) => c.answered), "settings");
    await app.workspaceLoaded();
    assert.equal(await theme(app), "light");
    const release = app.hold("save_settings");
    await app.page.click(".office-theme-toggle");
    assert.equal(await theme(app), "dark");
    await eventually(() => app.themes.at(-1) === "dark", "window theme");
    assert.equal(await app.page.evaluate(() => localStorage.getItem("quillmarsh.appearance")), "dark");
    release();
    const notice = await eventually(() => app.page.textContent(".notice").catch(() => null), "notice");
    assert.equal(notice.trim(), "Dark mode enabled.");
    const sent = app.callsOf("save_settings")[0].args.settings;
    assert.equal(sent.appearance, "dark");
    assert.equal(sent.clearAiApiKey, false);
    assert.equal(sent.clearGoogleAnalyticsCredentials, false);
    assert.equal((await app.host.call("get_settings")).appearance, "dark");
  } finally {
    await app.close();
  }
});

test("a refused theme save puts the previous theme back and says why", async () => {
  const app = new App();
  app.fail("save_settings", "Unable to save the settings: database is locked");
  await app.open(browser, { accepted: true });
  try {
    await app.workspaceLoaded();
    await app.page.click(".office-theme-toggle");
    const notice = await eventually(() => app.page.textContent(".notice--error").catch(() => null), "notice");
    assert.equal(notice.trim(), "Operation failed: Unable to save the settings: database is locked");
    assert.equal(await theme(app), "light");
    assert.deepEqual(app.themes.slice(-2), ["dark", "light"]);
  } finally {
    await app.close();
  }
});

test("before the settings are loaded the toggle saves nothing over them", async () => {
  const app = new App();
  const release = app.hold("get_settings");
  await app.open(browser, {
    accepted: true,
    before: (host) => storeSettings(host, STORED),
  });
  try {
    await app.page.waitForSelector(".app-shell");
    await app.page.click(".office-theme-toggle");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(app.callsOf("save_settings").length, 0);
    release();
    // The stored settings win once they arrive.
    await eventually(async () => (await theme(app)) === "light" && (await app.page.$(".app-shell--office")) === null, "stored settings");
    const stored = await app.host.call("get_settings");
    assert.equal(stored.delayMinSeconds, 45);
  } finally {
    await app.close();
  }
});

test("the stored presentation applies before the first render, then the stored settings take over", async () => {
  const app = new App();
  const release = app.hold("get_settings");
  await app.open(browser, {
    accepted: true,
    storage: { "quillmarsh.appearance": "dark", "quillmarsh.layoutTheme": "classic" },
    before: (host) => storeSettings(host, { appearance: "dark", layoutTheme: "office" }),
  });
  try {
    await app.page.waitForSelector(".app-shell");
    assert.equal(await app.page.getAttribute("html", "data-layout"), "classic");
    assert.equal(await theme(app), "dark");
    assert.equal(await app.page.$(".sidebar") !== null, true);
    release();
    await app.page.waitForSelector(".app-shell--office");
    assert.equal(await app.page.evaluate(() => localStorage.getItem("quillmarsh.layoutTheme")), "office");
    assert.equal(app.themes.at(-1), "dark");
  } finally {
    await app.close();
  }
});

test("the language switches at once and is stored; a refusal puts the previous language back", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await app.workspaceLoaded();
    const loads = app.callsOf("get_settings").length;
    await app.page.selectOption(".language-select select", "zh-CN");
    await eventually(async () => (await app.page.getAttribute("html", "lang")) === "zh-CN", "document language");
    await eventually(async () => (await app.page.textContent(".workspace-header h1")).trim() === "仪表板", "translated title");
    await eventually(() => app.callsOf("set_language").length === 1 && app.callsOf("get_settings").length > loads, "stored and reloaded");
    assert.deepEqual(app.callsOf("set_language")[0].args, { language: "zh-CN" });
    assert.equal(await app.host.call("get_language"), "zh-CN");
    assert.equal(app.callsOf("save_settings").length, 0);

    app.fail("set_language", "Simulated storage fault 8");
    await app.page.selectOption(".language-select select", "ms-MY");
    const notice = await eventually(() => app.page.textContent(".notice--error").catch(() => null), "notice");
    assert.equal(notice.trim(), "操作失败：Simulated storage fault 8");
    await eventually(async () => (await app.page.getAttribute("html", "lang")) === "zh-CN", "previous language");
    assert.equal(await app.page.inputValue(".language-select select"), "zh-CN");
  } finally {
    await app.close();
  }
});
