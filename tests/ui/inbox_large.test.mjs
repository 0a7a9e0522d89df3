// The Inbox over 100,000 stored messages: opening the page shows the newest rows, a search narrows them and a
// search that matches nothing shows no rows. How fast the rows show is bench/inbox_page.mjs's question (under
// a second, against a release host); here the bound only tells a page that reads the page's rows from one
// that reads the whole mailbox, with room for a sanitizer build of the host beside the rest of the suite.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { seedMailbox } from "./fixtures/mail_store.mjs";

const SHOWN_WITHIN_MS = 5000;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const subjects = (page) => page.$$eval(".message-row .message-subject", (rows) => rows.map((row) => row.textContent.trim()));

test("the Inbox over 100,000 messages shows its newest rows, narrows to a search and shows a search without matches", async () => {
  const app = await openApp(browser, { accepted: true, before: (host) => seedMailbox(host, 100000) });
  try {
    const page = app.page;
    await app.workspaceLoaded();
    const started = Date.now();
    await page.locator(".office-rail-item").nth(3).click();
    await page.waitForSelector(".inbox-page .message-row", { timeout: SHOWN_WITHIN_MS });
    const shown = Date.now() - started;
    assert.ok(shown < SHOWN_WITHIN_MS, `rows shown after ${shown} ms`);
    const newest = await subjects(page);
    assert.equal(newest.length, 250);
    assert.deepEqual(newest.slice(0, 4), ["Message 1", "Message 2", "Your invoice 3", "Message 4"]);
    assert.equal(newest.at(-1), "Message 250");

    await page.fill(".message-search input", "invoice");
    await eventually(async () => (await subjects(page))[0] === "Your invoice 3", "the invoices");
    const invoices = await subjects(page);
    assert.equal(invoices.length, 250);
    assert.deepEqual(invoices.slice(0, 2), ["Your invoice 3", "Your invoice 23"]);
    assert.equal(invoices.at(-1), "Your invoice 4983");

    await page.fill(".message-search input", "no such words");
    await eventually(async () => (await page.locator(".message-row").count()) === 0, "no rows");
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
