// Inbox rows are filled in place as their messages change: after stars, pins, read state and importance every
// row shows exactly what a row drawn afresh for the same message shows; their interface texts follow the
// language while message data stays as written.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { SOURCE_DIR } from "./harness/paths.mjs";
import { openInbox, seedAccount, seedMessages } from "./fixtures/mail_store.mjs";
import { sql, quote } from "./harness/sql.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const zh = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "ui/i18n/zh-CN.json"), "utf8"));
const ATTACHED = [{ id: null, filename: "notes.txt", contentType: "text/plain", sizeBytes: 5, isAvailable: false }];
// Newest first, as the list shows them.
const CASES = [
  { subject: "Plain", receivedAt: "2026-03-09T10:00:00Z", isRead: true },
  { subject: "Unread", receivedAt: "2026-03-08T10:00:00Z" },
  { subject: "Starred", receivedAt: "2026-03-07T10:00:00Z", isStarred: true, isRead: true },
  { subject: "Marked", receivedAt: "2026-03-06T10:00:00Z", isImportant: true, attachments: ATTACHED, isRead: true },
  { subject: "", receivedAt: "2026-03-05T10:00:00Z", senderName: "", isRead: true },
  // Data equal to catalog keys stays as written.
  { subject: "Settings", receivedAt: "2026-03-04T10:00:00Z", senderName: "Dashboard", snippet: "Inbox", isRead: true },
];

const rowOf = (app, subject) => app.page.locator(".message-row", { hasText: subject });
// Every row as markup, without the selection (a fresh draw selects the first message).
const snapshot = (app) =>
  app.page.$$eval(".message-row", (rows) => rows.map((row) => row.outerHTML.replace(" is-selected", "")));

test("rows changed in place match rows drawn afresh, and their interface texts follow the language", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      const accountId = await seedAccount(host, { name: "Front desk", email: "desk@example.com" });
      seedMessages(
        host,
        CASES.map((entry, index) => ({
          accountId,
          uid: index + 1,
          senderName: "Ann Lee",
          senderEmail: `ann${index}@example.org`,
          snippet: "About " + (entry.subject || "nothing"),
          ...entry,
        })),
      );
    },
  });
  try {
    const page = app.page;
    await openInbox(app);
    await eventually(async () => (await page.locator(".message-row").count()) === CASES.length, "all rows");

    // The row's own buttons act without opening the message.
    await rowOf(app, "Plain").locator(".message-star").click();
    await eventually(async () => (await rowOf(app, "Plain").locator(".message-star").getAttribute("aria-label")) === "Remove star", "starred");
    await rowOf(app, "Starred").locator(".message-pin").click();
    await eventually(async () => (await page.locator(".message-row").first().textContent()).includes("Starred"), "pinned first");
    assert.equal(await page.locator(".message-reader h2").textContent(), "Plain");
    await rowOf(app, "Unread").click();
    await eventually(async () => !(await rowOf(app, "Unread").getAttribute("class")).includes("is-unread"), "read");
    await rowOf(app, "Marked").click();
    await page.click('.reader-toolbar [aria-label="Remove from Important"]');
    await eventually(async () => (await rowOf(app, "Marked").locator(".message-important-mark").count()) === 0, "not important");
    const changed = await snapshot(app);
    // Another list rewrites the rows already drawn (here the first row loses its subject and gets it back); a
    // row that now shows another message lets its focus go.
    await page.locator(".message-row .message-row-open").first().focus();
    // Typed into the field without taking the focus from the row.
    await page.evaluate(() => {
      const input = document.querySelector(".message-search input");
      input.value = "About nothing";
      input.dispatchEvent(new InputEvent("input", { bubbles: true }));
    });
    await eventually(async () => (await page.locator(".message-row").count()) === 1, "one found");
    assert.equal(await page.locator(".message-row .message-subject").textContent(), "No subject");
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".message-row")?.textContent ?? null), null);
    await page.fill(".message-search input", "");
    await eventually(async () => (await snapshot(app)).length === CASES.length, "all again");
    assert.deepEqual(await snapshot(app), changed);
    // A filled icon is the set state, in every row.
    const buttons = await page.$$eval(".message-row button", (all) =>
      all.map((button) => [button.getAttribute("aria-label"), button.querySelector("svg").getAttribute("fill")]));
    assert.equal(buttons.length, CASES.length * 2);
    for (const [label, fill] of buttons) {
      assert.equal(fill, label === "Unpin from top" || label === "Remove star" ? "currentColor" : "none", label);
    }

    // Away and back: every row drawn afresh.
    const reopen = async () => {
      await page.locator(".office-rail-item").nth(0).click();
      await page.waitForSelector(".inbox-page", { state: "detached" });
      await openInbox(app);
      await eventually(async () => (await page.locator(".message-row").count()) === CASES.length, "rows again");
    };
    await reopen();
    assert.deepEqual(await snapshot(app), changed);

    await page.locator(".office-rail-item").nth(0).click();
    await page.selectOption(".language-select select", "zh-CN");
    await eventually(async () => (await page.getAttribute("html", "lang")) === "zh-CN", "document language");
    await reopen();

    const pinned = rowOf(app, "Starred");
    assert.equal(await pinned.locator(".message-pin").getAttribute("aria-label"), zh["Unpin from top"]);
    assert.equal(await pinned.locator(".message-star").getAttribute("aria-label"), zh["Remove star"]);
    assert.match(await pinned.getAttribute("class"), /is-pinned/);
    const untitled = page.locator(".message-row", { hasText: "About nothing" });
    assert.equal(await untitled.locator(".message-subject").textContent(), zh["No subject"]);
    assert.equal(await untitled.locator(".message-sender").textContent(), "ann4@example.org");
    const data = rowOf(app, "Settings");
    assert.deepEqual(
      [await data.locator(".message-sender").textContent(), await data.locator(".message-snippet").textContent()],
      ["Dashboard", "Inbox"],
    );
    assert.equal(await rowOf(app, "Marked").locator(".message-attachment-mark").count(), 1);
  } finally {
    await app.close();
  }
});

test("a Sent copy recorded before its answer shows whether its data had started, in the interface language", async () => {
  const STATES = [
    { subject: "Delivered", sendState: "" },
    { subject: "Never left", sendState: "prepared" },
    { subject: "In flight", sendState: "sending" },
    { subject: "No answer", sendState: "unconfirmed" },
  ];
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      const accountId = await seedAccount(host, { name: "Front desk", email: "desk@example.com" });
      seedMessages(host, STATES.map((entry, index) => ({
        accountId, uid: -(index + 1), senderEmail: "desk@example.com", toLine: "ann@example.org", folder: "sent",
        isRead: true, subject: entry.subject, receivedAt: `2026-03-0${9 - index}T10:00:00Z`,
      })));
      sql(host, STATES.map((entry) =>
        `UPDATE incoming_emails SET send_state = ${quote(entry.sendState)} WHERE subject = ${quote(entry.subject)};`).join("\n"));
    },
  });
  try {
    const page = app.page;
    await openInbox(app);
    await page.click('[data-folder="sent"]');
    await eventually(async () => (await page.locator(".message-row").count()) === STATES.length, "the sent rows");
    const accountLine = async (subject) => (await rowOf(app, subject).locator(".message-account").textContent()).trim();
    const expected = { "Delivered": "Front desk", "Never left": "Front desk · Not sent",
      "In flight": "Front desk · May have been sent", "No answer": "Front desk · May have been sent" };
    for (const [subject, text] of Object.entries(expected)) assert.equal(await accountLine(subject), text, subject);

    await page.locator(".office-rail-item").nth(0).click();
    await page.selectOption(".language-select select", "zh-CN");
    await eventually(async () => (await page.getAttribute("html", "lang")) === "zh-CN", "document language");
    await openInbox(app);
    await page.click('[data-folder="sent"]');
    await eventually(async () => (await page.locator(".message-row").count()) === STATES.length, "the sent rows again");
    assert.equal(await accountLine("Never left"), "Front desk · " + zh["Not sent"]);
    assert.equal(await accountLine("No answer"), "Front desk · " + zh["May have been sent"]);
  } finally {
    await app.close();
  }
});
