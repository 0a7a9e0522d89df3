// History: stored decisions filtered by local days of the browser's time zone, by text, account, worker,
// mode and status, with the totals over what passes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, App, eventually } from "./harness/index.mjs";
import { seedReceiveAccounts, openAutoReply, openTab } from "./harness/auto_reply.mjs";
import { sql, quote } from "./harness/sql.mjs";

// Auckland is UTC+13 in March: stored UTC times fall on other local days than their own.
const ZONE = "Pacific/Auckland";
let browser;
before(async () => {
  browser = await launchBrowser({ env: { ...process.env, TZ: ZONE } });
});
after(async () => {
  await browser?.close();
});

// [account, mode, worker column, sender, subject, status, detail, attachments, created (UTC)]
const ROWS = [
  [1, "ai", "agent", "ana@example.com", "Setup <b>help</b>", "sent", "Reply sent.", ["guide.pdf"], "2026-03-09 11:30:00"],
  [1, "ai", "agent", "ben@example.com", "", "sent_with_warning", "Missing managed resource: guide.pdf", [], "2026-03-10 10:59:59"],
  [2, "rule", "rule", "cy@example.com", "Refund", "skipped", "Duplicate reply window", [], "2026-03-10 11:00:00"],
  [2, "rule", "rule", "dee@example.com", "Refund again", "failed", "SMTP refused", [], "2026-03-09 10:59:59"],
  [1, "off_hours", null, "eve@example.com", "Weekend", "processing", "", [], "2026-03-10 02:00:00"],
];

async function seed(host) {
  seedReceiveAccounts(host, [["Help line", "help@example.com"], ["Sales desk", "sales@example.com"]]);
  const agent = await host.call("save_auto_reply_agent", {
    input: { id: null, name: "Guide", description: "", prompt: "Help.", allowedTopics: "", blockedTopics: "",
      defaultLanguage: "en", contextMessages: 8, enabled: true },
  });
  const rule = await host.call("save_auto_reply_rule", {
    input: { id: null, name: "Refunds", priority: 1, matchMode: "all", conditions: [{ field: "subject", operator: "contains", value: "refund" }],
      translations: { en: { subject: "", body: "Noted." } }, defaultLanguage: "en", noteTemplate: "", attachmentResourceIds: [], enabled: true },
  });
  const statements = ROWS.map(([account, mode, worker, sender, subject, status, detail, files, created], index) => {
    const id = index + 1;
    return `INSERT INTO incoming_emails (id, smtp_account_id, uid, sender_email, subject, received_at)
        VALUES (${id}, ${account}, ${id}, ${quote(sender)}, ${quote(subject)}, ${quote(created)});
      INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, agent_id, rule_id, sender_email, subject, action,
        status, detail, attachment_names_json, created_at)
        VALUES (${id}, ${account}, ${quote(mode)}, ${worker === "agent" ? agent.id : "NULL"}, ${worker === "rule" ? rule.id : "NULL"},
        ${quote(sender)}, ${quote(subject)}, 'reply', ${quote(status)}, ${quote(detail)}, ${quote(JSON.stringify(files))},
        ${quote(created)});`;
  });
  sql(host, statements.join("\n"));
}

test("history filters by local days and by its fields, and totals what passes", async () => {
  const app = new App();
  await app.open(browser, { accepted: true, viewport: { width: 1400, height: 1600 }, before: seed });
  try {
    const page = app.page;
    await openAutoReply(app);
    await openTab(app, "history");
    const senders = () => page.$$eval(".history-table tbody tr td:nth-child(4)", (cells) => cells.map((c) => c.textContent));
    const totals = () => page.$$eval(".history-total strong", (nodes) => nodes.map((n) => Number(n.textContent)));
    const empty = () => page.textContent(".history-empty").then((text) => text.trim());
    assert.deepEqual(await senders(), ["eve@example.com", "dee@example.com", "cy@example.com", "ben@example.com", "ana@example.com"]);
    assert.deepEqual(await page.$$eval(".history-total span", (nodes) => nodes.map((n) => n.textContent)), ["Sent", "Warnings", "Skipped", "Failed"]);
    // Sent counts the warnings too; a message still processing counts nowhere.
    assert.deepEqual(await totals(), [2, 1, 1, 1]);

    // One row drawn in full: local time, translated codes, the worker below the mode, data as text.
    const locale = await page.evaluate(() => navigator.language);
    const local = (utc) => new Date(utc.replace(" ", "T") + "Z").toLocaleString(locale, { timeZone: ZONE });
    const cells = (id) => page.$$eval(`tr[data-history-id="${id}"] td`, (tds) => tds.map((td) => td.innerText.trim()));
    assert.deepEqual(await cells(1), [local("2026-03-09 11:30:00"), "Help line", "AI\nGuide", "ana@example.com", "Setup <b>help</b>",
      "Sent", "Reply sent.\nguide.pdf"]);
    // A code without a catalog entry stays as it is (the pill's style capitalises it).
    assert.equal(await page.textContent('tr[data-history-id="1"] .status-pill'), "sent");
    assert.deepEqual((await cells(2)).slice(2, 5), ["AI\nGuide", "ben@example.com", "—"]);
    assert.equal(await page.textContent('tr[data-history-id="2"] .status-pill'), "Sent with warning");
    assert.equal(await page.getAttribute('tr[data-history-id="2"] .status-pill', "class"), "status-pill status-pill--sent_with_warning");
    assert.deepEqual((await cells(5)).slice(2, 3), ["Off hours"]);
    assert.deepEqual(await page.$$eval(".history-account option", (o) => o.map((n) => n.textContent.trim())), ["All accounts", "Help line", "Sales desk"]);
    assert.deepEqual(await page.$$eval(".history-worker option", (o) => o.map((n) => n.textContent.trim())), ["All workers", "Refunds", "Guide"]);

    // Both ends of the local day are included; the UTC day would give another set.
    await page.fill(".history-from", "2026-03-10");
    await page.fill(".history-to", "2026-03-10");
    assert.deepEqual(await senders(), ["eve@example.com", "ben@example.com", "ana@example.com"]);
    assert.deepEqual(await totals(), [2, 1, 0, 0]);
    await page.fill(".history-from", "");
    await page.fill(".history-to", "2026-03-09");
    assert.deepEqual(await senders(), ["dee@example.com"]);
    await page.fill(".history-to", "");

    const cases = [
      [".history-status", "sent", ["ana@example.com"], [1, 0, 0, 0]],
      [".history-status", "sent_with_warning", ["ben@example.com"], [1, 1, 0, 0]],
      [".history-mode", "off_hours", ["eve@example.com"], [0, 0, 0, 0]],
      [".history-account", "Sales desk", ["dee@example.com", "cy@example.com"], [0, 0, 1, 1]],
      [".history-worker", "Guide", ["ben@example.com", "ana@example.com"], [2, 1, 0, 0]],
    ];
    for (const [select, value, expected, sums] of cases) {
      await page.selectOption(select, value);
      assert.deepEqual(await senders(), expected, `${select} ${value}`);
      assert.deepEqual(await totals(), sums, `${select} ${value} totals`);
      await page.selectOption(select, "");
    }
    // The search looks at sender, subject, worker and detail, without letter case.
    for (const [query, expected] of [["  REFUND ", ["dee@example.com", "cy@example.com"]], ["smtp refused", ["dee@example.com"]],
      ["guide", ["ben@example.com", "ana@example.com"]]]) {
      await page.fill(".history-search", query);
      assert.deepEqual(await senders(), expected, query);
    }
    await page.fill(".history-search", "nothing like this");
    assert.equal(await empty(), "No history matches these filters.");
    assert.deepEqual(await totals(), [0, 0, 0, 0]);

    await page.fill(".history-search", "");

    // A reload answering after a later one is dropped: the older, emptier answer does not win.
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    app.respond("list_auto_reply_history", async (args, host, index) => {
      if (index !== 1) return host.call("list_auto_reply_history", args);
      await gate;
      return [];
    });
    const refresh = () => page.click('.auto-reply-history button:has-text("Refresh")');
    await refresh();
    await refresh();
    await eventually(() => app.callsOf("list_auto_reply_history")[2]?.answered, "second refresh");
    release();
    await eventually(() => app.callsOf("list_auto_reply_history")[1].answered, "late refresh");
    await eventually(() => app.callsOf("list_auto_reply_assignments").length === 3 && app.callsOf("list_auto_reply_assignments").every((c) => c.answered), "late lists");
    assert.equal((await senders()).length, 5);

    // An empty history has its own line.
    app.respond("list_auto_reply_history", () => []);
    await refresh();
    await eventually(async () => (await empty()) === "No auto-reply activity yet.", "empty history");
    assert.deepEqual(app.callsOf("list_auto_reply_history").map((call) => call.args), Array(4).fill({ limit: 500 }));
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
