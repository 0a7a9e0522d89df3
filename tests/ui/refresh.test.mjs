// Timed behaviour of the root: the refresh of the open page, and how long a notice stays.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const title = async (app) => (await app.page.textContent(".workspace-header h1")).trim();

test("the open Campaigns and Accounts pages refresh every 2 seconds and stop when left", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await app.workspaceLoaded();
    const campaignsBefore = app.callsOf("list_campaigns").length;
    await app.page.click('.office-rail-item[aria-label="Campaigns"]');
    await eventually(() => app.callsOf("list_campaigns").length >= campaignsBefore + 3, "three refreshes", 6000);
    const gaps = app.callsOf("list_campaigns").slice(-2).map((c) => c.at);
    assert.ok(gaps[1] - gaps[0] >= 1800, `refreshed after ${gaps[1] - gaps[0]} ms`);
    const accounts = app.callsOf("list_smtp_accounts").length;
    await app.page.click('.office-rail-item[aria-label="Mail"]');
    await app.page.click('.office-navigation-item >> nth=1');
    assert.equal(await title(app), "Accounts");
    const campaignsLeft = app.callsOf("list_campaigns").length;
    await new Promise((resolve) => setTimeout(resolve, 2300));
    assert.equal(app.callsOf("list_campaigns").length, campaignsLeft);
    assert.ok(app.callsOf("list_smtp_accounts").length >= accounts + 2);
  } finally {
    await app.close();
  }
});

test("a second notice replaces the first and stays its own full 5 seconds", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await app.workspaceLoaded();
    await app.page.click(".office-theme-toggle");
    await eventually(async () => (await app.page.textContent(".notice").catch(() => "")).includes("Dark mode enabled."), "first");
    await new Promise((resolve) => setTimeout(resolve, 3000));
    await app.page.click(".office-theme-toggle");
    await eventually(async () => (await app.page.textContent(".notice").catch(() => "")).includes("Light mode enabled."), "second");
    const shown = Date.now();
    await new Promise((resolve) => setTimeout(resolve, 3500));
    assert.equal(await app.page.$$eval(".notice", (n) => n.length), 1, "still there after the first one's time");
    await eventually(async () => (await app.page.$(".notice")) === null, "gone", 4000);
    assert.ok(Date.now() - shown >= 4500);
  } finally {
    await app.close();
  }
});
