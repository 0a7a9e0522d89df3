// Navigation: page search by keyboard, the office pane at 1000 pixels, the Google Analytics guard.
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

const title = async (app) => (await app.page.textContent(".workspace-header h1")).trim();
const results = (app) => app.page.$$eval(".office-search-result .office-search-result-label", (n) => n.map((e) => e.textContent));

test("page search: typing filters, arrows wrap, Enter opens the highlighted page and empties the search", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    const input = app.page.locator(".office-page-search input");
    await input.click();
    assert.equal(await app.page.$(".office-search-results"), null, "an empty query shows no list");
    await input.fill("  ");
    assert.equal((await results(app)).length, 13, "blanks match every page");
    await input.press("ArrowUp");
    const highlighted = () => app.page.textContent(".office-search-result.is-highlighted .office-search-result-label");
    assert.equal(await highlighted(), "Help");
    assert.equal(await input.getAttribute("aria-activedescendant"), (await app.page.getAttribute(".office-search-result.is-highlighted", "id")));
    await input.press("ArrowDown");
    assert.equal(await highlighted(), "Dashboard");

    await input.fill("o");
    const matches = await results(app);
    assert.ok(matches.includes("Contacts") && matches.includes("Reports"));
    // The group label counts: "Tools" finds the verification tools and the reports.
    await input.fill("tools");
    assert.deepEqual(await results(app), ["Verification tools", "Reports"]);
    await input.press("ArrowDown");
    await input.press("ArrowDown");
    assert.equal(await highlighted(), "Verification tools");
    await input.press("ArrowDown");
    await input.press("Enter");
    assert.equal(await title(app), "Reports");
    assert.equal(await input.inputValue(), "");
    assert.equal(await app.page.$(".office-search-results"), null);

    await input.fill("zzz");
    assert.equal((await app.page.textContent(".office-search-empty")).trim(), "No matching pages.");
    await input.press("Escape");
    assert.equal(await app.page.$(".office-search-results"), null);
    assert.equal(await input.inputValue(), "zzz");
    await app.page.click(".office-search-clear");
    assert.equal(await input.inputValue(), "");
    // Leaving the search block closes the list.
    await input.fill("set");
    await app.page.click(".workspace-header h1");
    assert.equal(await app.page.$(".office-search-results"), null);
  } finally {
    await app.close();
  }
});

test("at 1000 pixels the pane starts collapsed, floats when opened and closes after a navigation", async () => {
  const app = await openApp(browser, { accepted: true, viewport: { width: 1000, height: 720 } });
  try {
    await app.page.waitForSelector(".app-shell.is-office-navigation-collapsed");
    assert.equal(await app.page.isVisible(".office-navigation-pane"), false);
    await app.page.click(".office-rail-toggle");
    assert.equal(await app.page.getAttribute(".office-rail-toggle", "aria-expanded"), "true");
    assert.equal(await app.page.$eval(".office-navigation-pane", (e) => getComputedStyle(e).position), "fixed");
    await app.page.click(".office-navigation-item");
    await app.page.waitForSelector(".app-shell.is-office-navigation-collapsed");
    // Widening never expands it.
    await app.page.setViewportSize({ width: 1280, height: 800 });
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await app.page.$(".app-shell.is-office-navigation-collapsed") !== null, true);
    // A rail group with several pages opens the pane it was collapsed in; narrowing collapses it again.
    await app.page.click('.office-rail-item[aria-label="Mail"]');
    assert.equal(await title(app), "Inbox");
    assert.equal(await app.page.$(".app-shell.is-office-navigation-collapsed"), null);
    assert.equal(await app.page.$eval(".app-shell", (e) => getComputedStyle(e).gridTemplateColumns), "64px 184px 1032px");
    await app.page.setViewportSize({ width: 990, height: 720 });
    await app.page.waitForSelector(".app-shell.is-office-navigation-collapsed");
  } finally {
    await app.close();
  }
});

test("Google Analytics shows first in Workspace while usable and hands back to the Dashboard when not", async () => {
  const app = new App();
  let usable = true;
  app.respond("get_settings", async (args, host) => {
    const stored = await host.call("get_settings", args);
    return usable
      ? { ...stored, googleAnalyticsEnabled: true, googleAnalyticsCredentialsConfigured: true, googleAnalyticsPropertyId: "321" }
      : stored;
  });
  await app.open(browser, { accepted: true });
  try {
    await app.page.waitForSelector('.office-rail-item[aria-label="Workspace"]');
    await eventually(async () => /^v\d/.test(await app.page.textContent(".status-runtime")), "settings");
    await app.page.click('.office-rail-item[aria-label="Workspace"]');
    assert.deepEqual(await app.page.$$eval(".office-navigation-item", (n) => n.map((e) => e.textContent.trim())), [
      "Google Analytics",
      "Settings",
      "Help",
    ]);
    await app.page.click(".office-navigation-item >> nth=0");
    assert.equal(await title(app), "Google Analytics");
    usable = false;
    await app.page.selectOption(".language-select select", "ms-MY");
    await eventually(async () => (await app.page.getAttribute(".office-navigation-item.is-active", "aria-current")) === "page" &&
      (await app.page.$$eval(".office-navigation-item", (n) => n.length)) === 1, "back on the Dashboard");
  } finally {
    await app.close();
  }
});
