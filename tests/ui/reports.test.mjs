// The Reports page against the real command host: opened from the queue, its tables, the workbook
// export, and the live refresh (one pass at a time, a failing pass raising its notice every time).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, App, eventually, callModule } from "./harness/index.mjs";
import { seedWorld, saveCampaign } from "./fixtures/campaign_world.mjs";
import { sql } from "./harness/sql.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HOSTILE = '<img src="x" onerror="window.__hit = 1">';

// A campaign with three deliveries: accepted, failed with a hostile-looking reply, and one never tried.
const threeDeliveries = (campaign, world) =>
  `INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, attempt_count, provider_response)
   SELECT ${campaign.id}, id, CASE id WHEN 3 THEN NULL ELSE ${world.accountId} END,
          CASE id WHEN 1 THEN 'successful' WHEN 2 THEN 'failed' ELSE 'pending' END,
          CASE id WHEN 3 THEN 0 ELSE 1 END,
          CASE id WHEN 1 THEN '250 accepted' WHEN 2 THEN '${HOSTILE.replaceAll("'", "''")}' ELSE '' END
   FROM contacts ORDER BY id;`;

async function openReport({ count = 3, deliveries = threeDeliveries } = {}) {
  const app = new App();
  let world;
  let campaign;
  await app.open(browser, {
    accepted: true,
    before: async (host) => {
      world = await seedWorld(host, { port: 9, count });
      campaign = await saveCampaign(host, world, { name: "Spring / Sale!" });
      sql(world.database, `${deliveries(campaign, world)} UPDATE campaigns SET status = 'completed' WHERE id = ${campaign.id};`);
    },
  });
  await app.workspaceLoaded();
  await app.page.click('.office-rail-item[aria-label="Campaigns"]');
  await app.page.click(`tr[data-campaign-id="${campaign.id}"] button[title="Open report"]`);
  await app.page.waitForSelector(".delivery-table tbody tr");
  return { app, world, campaign };
}

const cells = (page, selector) =>
  page.$$eval(selector, (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent.trim())));

test("a report opened from the queue shows its deliveries as text and exports a workbook with both sheets", async () => {
  const { app, campaign } = await openReport();
  const page = app.page;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quillmarsh-report-"));
  try {
    assert.equal((await page.textContent(".workspace-header h1")).trim(), "Reports");
    assert.equal(await page.$$eval(".report-button.is-active", (all) => all.length), 1);
    assert.match(await page.textContent(".report-button.is-active"), /Spring \/ Sale!/);
    assert.deepEqual(await page.$$eval(".report-metrics .metric strong", (all) => all.map((m) => m.textContent)), ["1", "1", "0", "0", "1", "0"]);
    const rows = await cells(page, ".delivery-table tbody tr");
    assert.deepEqual(rows.map((row) => [row[0], row[1], row[3]]), [
      ["r1@example.com", "successful", "1"],
      ["r2@example.com", "failed", "1"],
      ["r3@example.com", "pending", "0"],
    ]);
    assert.equal(rows[1][5], HOSTILE, "the server's reply is drawn as text");
    assert.equal(await page.$(".delivery-table img"), null);
    assert.deepEqual([rows[2][2], rows[2][4], rows[2][5]], ["—", "—", "Waiting"]);
    // No caption or pill is cut or runs into its neighbour; a cut response keeps its whole text as a tooltip.
    const cut = await page.$$eval(".delivery-table th, .delivery-table .status-pill", (all) =>
      all.filter((element) => element.scrollWidth > element.clientWidth + 1).map((element) => element.textContent));
    assert.deepEqual(cut, []);
    assert.equal(await page.getAttribute(".delivery-table tbody tr:nth-child(2) .response-cell", "title"), HOSTILE);
    assert.match(await page.textContent(".unsubscribe-count"), /^0 detected$/);
    await page.waitForSelector(".unsubscribe-report-empty");

    const target = path.join(folder, "chosen.xlsx");
    app.saveAnswers.push(target);
    await page.click(".report-export");
    await eventually(async () => (await page.textContent(".notice").catch(() => "")).includes("Excel report saved to "), "saved");
    const save = app.dialogs.find((dialog) => dialog.kind === "save");
    assert.equal(save.options.defaultPath, "Spring-Sale-report.xlsx");
    assert.deepEqual(app.callsOf("export_campaign_report").map((call) => call.args), [{ campaignId: campaign.id, outputPath: target }]);
    const listing = execFileSync("unzip", ["-l", target], { encoding: "utf8" });
    assert.match(listing, /xl\/workbook\.xml/);
    const workbook = execFileSync("unzip", ["-p", target, "xl/workbook.xml"], { encoding: "utf8" });
    assert.deepEqual([...workbook.matchAll(/<sheet [^>]*name="([^"]+)"/g)].map((m) => m[1]), ["Deliveries", "Unsubscribes"]);

    assert.equal(await callModule(page, "/pages/reports/reports_page.js", "reportFileName", "!! / ??"), "campaign-report.xlsx");

    // A cancelled dialog ends the export silently.
    const exports = app.callsOf("export_campaign_report").length;
    await page.click(".report-export");
    await eventually(() => app.dialogs.filter((dialog) => dialog.kind === "save").length === 2, "second dialog");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(app.callsOf("export_campaign_report").length, exports);

    // A save dialog that fails to open is told like a failed export.
    app.saveAnswers.push({ failure: "The file chooser is unavailable." });
    await page.click(".report-export");
    await eventually(async () => (await page.textContent(".notice").catch(() => "")).includes("The file chooser is unavailable."), "failure told");
    assert.equal(app.callsOf("export_campaign_report").length, exports);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
    await app.close();
  }
});

test("a slow refresh never overlaps the next (a language switch included), a failing one raises its notice each time, deleting drops the report", async () => {
  const { app, campaign } = await openReport();
  const page = app.page;
  try {
    let running = 0;
    let most = 0;
    app.respond("get_campaign_report", async (args, host) => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((resolve) => setTimeout(resolve, 3000));
      running -= 1;
      return host.call("get_campaign_report", args);
    });
    const start = app.callsOf("get_campaign_report").length;
    // Switching the language restarts the refresh while a pass is still running: it waits for that pass.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await page.selectOption(".language-select select", "zh-CN");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await page.selectOption(".language-select select", "en");
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const slow = app.callsOf("get_campaign_report").length - start;
    assert.equal(most, 1, "never two passes in flight");
    assert.ok(slow >= 1 && slow <= 3, `${slow} slow passes in 7 s`);
    assert.equal(await page.$$eval(".delivery-table tbody tr", (rows) => rows.length), 3, "rows kept across passes");

    app.respond("get_campaign_report", null);
    app.fail("get_campaign_report", "Unable to read the campaign report: disk I/O error");
    await eventually(async () => (await page.textContent(".notice--error").catch(() => "")).includes("disk I/O error"), "failure notice");
    const firstFailure = app.callsOf("get_campaign_report").length;
    // Past a notice's 5 seconds it is still there: every failing pass raised it again.
    await new Promise((resolve) => setTimeout(resolve, 6500));
    assert.ok(app.callsOf("get_campaign_report").length >= firstFailure + 3);
    assert.match(await page.textContent(".notice--error"), /Operation failed: Unable to read the campaign report/);
    app.fail("get_campaign_report", null);

    await page.click('.office-rail-item[aria-label="Campaigns"]');
    await page.click(`tr[data-campaign-id="${campaign.id}"] button[title="Delete campaign"]`);
    await page.click(".delete-campaign-confirm");
    await eventually(async () => (await page.textContent(".notice").catch(() => "")).includes("“Spring / Sale!” and its delivery history were deleted."), "deleted");
    await page.click('.office-rail-item[aria-label="Tools"]');
    await page.click('.office-navigation-item:has-text("Reports")');
    await page.waitForSelector(".report-main .empty-state");
    assert.match(await page.textContent(".report-main"), /Select a campaign report/);
  } finally {
    await app.close();
  }
});

test("a large report asks for the page it shows, turns its pages and refreshes the page in place", async () => {
  const total = 3000;
  const { app, world, campaign } = await openReport({
    count: total,
    deliveries: (campaign, seeded) =>
      `INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, attempt_count, provider_response)
       SELECT ${campaign.id}, id, ${seeded.accountId}, 'successful', 1, '250 accepted' FROM contacts ORDER BY id;`,
  });
  const page = app.page;
  try {
    const drawn = () => page.$$eval(".delivery-table tbody tr.delivery-row", (rows) => rows.map((row) => row.cells[0].textContent));
    const pager = () => page.$eval(".report-pagination", (bar) => [...bar.querySelectorAll("span:not([aria-hidden])")].map((s) => s.textContent));
    const first = await drawn();
    assert.equal(first[0], "r1@example.com");
    assert.ok(first.length > 5 && first.length < 80, `${first.length} rows drawn at the top`);
    assert.deepEqual(await pager(), [`1–100 of ${(3000).toLocaleString("en-US")}`, "Page 1 of 30"]);
    assert.equal(await page.$eval('.report-pagination button[aria-label="Previous page"]', (b) => b.disabled), true);
    // Every answer the page had carries one page, never the whole campaign.
    const asked = () => app.callsOf("get_campaign_report").map((call) => call.args);
    assert.ok(asked().every((args) => args.limit === 100 && args.after === 0 && args.offset === undefined && args.since === undefined),
      JSON.stringify(asked()));

    // The next page, then page by page to the last, whose last row is the campaign's last delivery: each
    // asked after the last delivery the page before showed, never by its position.
    const deliveryOf = (contact) => Number(sql(world.database, `SELECT id FROM deliveries WHERE contact_id = ${contact};`));
    const turned = app.callsOf("get_campaign_report").length;
    await page.click('.report-pagination button[aria-label="Next page"]');
    await eventually(async () => (await drawn())[0] === "r101@example.com", "second page");
    assert.equal((await pager())[1], "Page 2 of 30");
    for (let shown = 2; shown < 30; shown += 1) {
      await page.click('.report-pagination button[aria-label="Next page"]');
      await eventually(async () => (await pager())[1] === `Page ${shown + 1} of 30`, `page ${shown + 1}`);
    }
    assert.equal(await page.$eval('.report-pagination button[aria-label="Next page"]', (b) => b.disabled), true);
    assert.deepEqual(await pager(), [`2,901–3,000 of ${(3000).toLocaleString("en-US")}`, "Page 30 of 30"]);
    const afterKeys = new Set(app.callsOf("get_campaign_report").slice(turned).map((call) => call.args.after));
    assert.ok(app.callsOf("get_campaign_report").slice(turned).every((call) => call.args.offset === undefined));
    for (let shown = 1; shown < 30; shown += 1) assert.ok(afterKeys.has(deliveryOf(shown * 100)), `after page ${shown}`);
    await page.$eval(".delivery-table-wrap", (wrap) => {
      wrap.scrollTop = wrap.scrollHeight;
    });
    await eventually(async () => (await drawn()).at(-1) === `r${total}@example.com`, "last delivery drawn");
    assert.ok(!(await drawn()).includes("r2900@example.com"));
    const lastBox = await page.$eval(".delivery-table tbody tr.delivery-row:last-of-type", (row) => {
      const box = row.getBoundingClientRect();
      const wrap = row.closest(".delivery-table-wrap").getBoundingClientRect();
      return { bottom: box.bottom, wrapBottom: wrap.bottom };
    });
    assert.ok(lastBox.bottom <= lastBox.wrapBottom + 1, "the last row is in view");

    // A live pass asks for the page shown and changes the last delivery where the user is looking.
    const before = app.callsOf("get_campaign_report").length;
    sql(world.database, `UPDATE deliveries SET status = 'failed', provider_response = '550 gone' WHERE contact_id = ${total}`);
    await eventually(
      async () => (await page.textContent(".delivery-table tbody tr.delivery-row:last-of-type .response-cell")) === "550 gone",
      "refreshed in place",
    );
    const refreshes = app.callsOf("get_campaign_report").slice(before).map((call) => call.args);
    assert.ok(refreshes.length >= 1);
    assert.ok(refreshes.every((args) => args.campaignId === campaign.id && args.after === deliveryOf(2900) && args.limit === 100),
      JSON.stringify(refreshes));
    assert.deepEqual(await pager(), [`2,901–3,000 of ${(3000).toLocaleString("en-US")}`, "Page 30 of 30"]);

    // Back one page, asked before the first delivery shown; the pager's texts come through the catalogs.
    await page.click('.report-pagination button[aria-label="Previous page"]');
    await eventually(async () => (await drawn())[0] === "r2801@example.com", "previous page");
    assert.ok(app.callsOf("get_campaign_report").some((call) => call.args.before === deliveryOf(2901)));
    assert.deepEqual(await pager(), [`2,801–2,900 of ${(3000).toLocaleString("en-US")}`, "Page 29 of 30"]);
    await page.selectOption(".language-select select", "zh-CN");
    await eventually(async () => (await pager())[1] === "第 29 页，共 30 页", "translated pager");
    await page.selectOption(".language-select select", "en");
  } finally {
    await app.close();
  }
});

test("live refreshes ask for the page shown and it equals the report opened afresh", async () => {
  const { app, world, campaign } = await openReport({ count: 12 });
  const page = app.page;
  try {
    const answers = [];
    app.respond("get_campaign_report", async (args, host) => {
      const answer = await host.call("get_campaign_report", args);
      answers.push({ args, total: answer.deliveryTotal, deliveries: answer.deliveries.length });
      return answer;
    });
    // A refresh already on its way past the recorder could carry the first round unseen.
    await eventually(() => answers.length > 0, "a refresh through the recorder");
    const shown = () =>
      page.evaluate(() => ({
        metrics: [...document.querySelectorAll(".report-metrics .metric strong")].map((m) => m.textContent),
        rows: [...document.querySelectorAll(".delivery-table tbody tr.delivery-row")].map((row) => [...row.cells].map((cell) => cell.textContent)),
        unsubscribes: document.querySelector(".unsubscribe-report").textContent,
      }));
    const responseShown = (text) =>
      eventually(async () => (await page.$$eval(".response-cell", (all) => all.map((cell) => cell.textContent))).includes(text), text);

    // Each kind of change the worker and the mailbox make, in two rounds.
    sql(
      world.database,
      `UPDATE deliveries SET status = 'successful', smtp_account_id = ${world.accountId}, attempt_count = 1, provider_response = '250 sent now', sent_at = CURRENT_TIMESTAMP WHERE contact_id = 3;
       UPDATE deliveries SET status = 'retrying', attempt_count = 2, error_category = 'transient_smtp', provider_response = '451 later', next_attempt_at = '2030-01-01 08:00:00' WHERE contact_id = 2;
       UPDATE deliveries SET status = 'failed', attempt_count = 1, error_category = 'permanent_smtp', provider_response = '550 no such user' WHERE contact_id = 4;
       UPDATE deliveries SET status = 'suppressed', error_category = 'suppression', provider_response = 'On the suppression list' WHERE contact_id = 5;
       INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (${campaign.id}, 'retry_scheduled', 'later');`,
    );
    await responseShown("On the suppression list");
    sql(
      world.database,
      `INSERT INTO incoming_emails (smtp_account_id, uid, received_at) VALUES (${world.accountId}, 1, '2026-01-01'), (${world.accountId}, 2, '2026-01-01');
       INSERT INTO unsubscribe_events (incoming_email_id, campaign_id, smtp_account_id, sender_email, attribution, detected_at)
         SELECT id, ${campaign.id}, ${world.accountId}, CASE uid WHEN 1 THEN 'r6@example.com' ELSE 'R7@example.com' END, 'message_id', '2026-03-0' || uid || ' 10:00:00' FROM incoming_emails;
       UPDATE contacts SET email = 'moved@example.com' WHERE id = 6;
       INSERT INTO contacts (email, first_name, consent_source) VALUES ('late@example.com', 'Late', 't');
       INSERT INTO deliveries (campaign_id, contact_id, status, provider_response) SELECT ${campaign.id}, id, 'pending', 'queued late' FROM contacts WHERE email = 'late@example.com';`,
    );
    await responseShown("queued late");
    await eventually(async () => (await page.textContent(".unsubscribe-count")).startsWith("2"), "two unsubscribes");
    const merged = await shown();

    assert.ok(answers.length >= 2, `${answers.length} refreshes`);
    assert.ok(answers.every((answer) => answer.args.after === 0 && answer.args.limit === 100 && answer.args.since === undefined),
      JSON.stringify(answers));
    assert.equal(answers.at(-1).total, 13);

    // Opened afresh from the rail: the same page.
    const before = answers.length;
    await page.click(".report-button.is-active");
    await eventually(() => answers.length > before && answers.at(-1).deliveries === 13, "opened afresh");
    assert.deepEqual(await shown(), merged);
    assert.equal(merged.rows.length, 13);
    assert.equal(merged.rows.find((row) => row[0] === "moved@example.com")[1], "pending");
  } finally {
    await app.close();
  }
});
