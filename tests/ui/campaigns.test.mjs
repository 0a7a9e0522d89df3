// The campaign queue and the review dialog against the real command host and a loopback SMTP server:
// the daily-limit warning, the test send and approval, the schedule in UTC and the repeat interval.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, App, eventually } from "./harness/index.mjs";
import { seedWorld, saveCampaign } from "./fixtures/campaign_world.mjs";
import { startSmtpServer } from "./harness/smtp.mjs";
import { sql } from "./harness/sql.mjs";

let browser;
let smtp;
before(async () => {
  browser = await launchBrowser();
  smtp = await startSmtpServer();
});
after(async () => {
  await browser?.close();
  await smtp?.close();
});

async function openCampaigns(options, seed) {
  const app = new App();
  let world;
  let campaign;
  await app.open(browser, {
    accepted: true,
    ...options,
    before: async (host) => {
      world = await seedWorld(host, seed.world);
      campaign = await saveCampaign(host, world, seed.campaign);
    },
  });
  await app.workspaceLoaded();
  await app.page.click('.office-rail-item[aria-label="Campaigns"]');
  await app.page.waitForSelector(`tr[data-campaign-id="${campaign.id}"]`);
  return { app, world, campaign };
}

const row = (campaign) => `tr[data-campaign-id="${campaign.id}"]`;
const noticeText = (app) => app.page.textContent(".notice").catch(() => "");
const toEnvelopes = (messages) => messages.map((message) => message.rcpt_tos[0]).sort();

test("a reviewed campaign short of capacity warns, sends nothing until the override, then sends to everyone", async () => {
  const { app, campaign } = await openCampaigns({}, {
    world: { port: smtp.port, dailyLimit: 2, count: 4, listName: "Short" },
    campaign: { name: "Short capacity", reviewed: true },
  });
  const sentBefore = smtp.messages().length;
  try {
    await app.page.click(`${row(campaign)} button[title="Preview and final review"]`);
    await app.page.click(".review-send-now");
    await app.page.waitForSelector(".smtp-limit-warning");
    const comparison = await app.page.$$eval(".limit-comparison strong", (cells) => cells.map((c) => c.textContent));
    assert.deepEqual(comparison, ["4", "2"]);
    assert.match(await app.page.textContent(".smtp-limit-warning"), /has 4 recipient\(s\).*approximately 2 more/);
    assert.equal(await app.page.isDisabled(".limit-override-start"), true);
    // Closing discards the warning and sends nothing; opening it again starts with the box clear.
    await app.page.click('.modal[aria-label="SMTP daily limit warning"] button[aria-label="Close"]');
    await app.page.click(".review-send-now");
    await app.page.waitForSelector(".limit-override");
    assert.equal(await app.page.isChecked(".limit-override"), false);
    assert.equal(app.callsOf("start_campaign").length, 0);
    await app.page.check(".limit-override");
    await app.page.click(".limit-override-start");
    await eventually(async () => (await noticeText(app)).includes("Campaign started with the SMTP daily-limit override."), "started");
    assert.deepEqual(app.callsOf("start_campaign").map((call) => call.args), [
      { input: { campaignId: campaign.id, ignoreSmtpDailyLimit: true } },
    ]);
    assert.equal(await app.page.$(".modal"), null, "warning and review both closed");
    await eventually(() => smtp.messages().length >= sentBefore + 4, "four messages", 20000);
    assert.deepEqual(toEnvelopes(smtp.messages().slice(sentBefore)), [
      "r1@example.com", "r2@example.com", "r3@example.com", "r4@example.com",
    ]);
  } finally {
    await app.close();
  }
});

test("test send, approval, repeat and schedule east of UTC move the review on step by step", async () => {
  const { app, world, campaign } = await openCampaigns({ timezoneId: "Asia/Kuala_Lumpur" }, {
    world: { port: smtp.port, count: 2, listName: "Review" },
    campaign: { name: "Step by step", messageFormat: "html", htmlBody: "<p>Hi <b>there</b></p>" },
  });
  const page = app.page;
  const steps = () => page.$$eval(".review-step", (all) => all.map((step) => step.classList.contains("is-complete")));
  try {
    await page.click(`${row(campaign)} button[title="Preview and final review"]`);
    await page.waitForSelector(".review-panel");
    // The frozen message in a frame that may run nothing.
    const frame = await page.$eval(".preview-frame", (f) => ({ sandbox: f.getAttribute("sandbox"), doc: f.getAttribute("srcdoc") }));
    assert.equal(frame.sandbox, "");
    assert.equal(frame.doc, '<!doctype html><html><body style="font-family:Arial,sans-serif;padding:24px;color:#20163d"><p>Hi <b>there</b></p></body></html>');
    assert.deepEqual(await steps(), [true, false, false]);
    assert.equal(await page.inputValue(".review-test-recipient"), "checker@example.com");
    assert.equal(await page.isDisabled(".review-approve"), true);
    assert.equal(await page.isDisabled(".review-send-now"), true);
    // A filter set to its current value sends nothing.
    await page.selectOption(".review-status", "subscribed");
    assert.equal(app.callsOf("set_campaign_recipient_filters").length, 0);

    const sentBefore = smtp.messages().length;
    await page.fill(".review-test-recipient", "tester@example.com");
    await page.click(".review-send-test");
    await eventually(async () => (await steps())[1], "test step complete", 15000);
    const [received] = smtp.messages().slice(sentBefore);
    assert.deepEqual(received.rcpt_tos, ["tester@example.com"]);
    assert.match(received.data, /Subject: \[Quillmarsh test\] Hello Preview/);
    await page.click(".review-approve");
    await eventually(async () => (await page.textContent(".review-approve")).includes("Review approved"), "approved");
    assert.deepEqual(await steps(), [true, true, true]);

    // Repeat: 1 day, 1 hour and 1 minute is stored in seconds and read back when the dialog opens again.
    for (const [field, value] of [["days", "1"], ["hours", "1"], ["minutes", "1"]]) await page.fill(".repeat-" + field, value);
    assert.equal((await page.textContent(".review-repeat-button")).trim(), "Save repeat interval");
    await page.click(".review-repeat-button");
    await eventually(async () => (await noticeText(app)).includes("restart 1 day(s), 1 hour(s), and 1 minute(s)"), "repeat saved");
    assert.equal(sql(world.database, `SELECT repeat_after_seconds FROM campaigns WHERE id = ${campaign.id}`), "90060");
    // Something was typed in the dialog, so closing it asks first.
    await page.click('.modal button[aria-label="Close"]');
    await page.click('.discard-question button:text-is("Discard")');
    await eventually(async () => (await page.textContent(`${row(campaign)} .campaign-repeat`).catch(() => "")).includes("1,501"), "row repeat");
    await page.click(`${row(campaign)} button[title="Preview and final review"]`);
    await page.waitForSelector(".review-panel");
    assert.deepEqual(
      await Promise.all(["days", "hours", "minutes"].map((field) => page.inputValue(".repeat-" + field))),
      ["1", "1", "1"],
    );

    // Schedule: a local time in Kuala Lumpur (UTC+8) is sent and stored as UTC.
    const day = new Date(Date.now() + 3 * 86400000).toISOString().slice(0, 10);
    await page.fill(".review-schedule", `${day}T09:30`);
    await page.click(".review-schedule-button");
    await eventually(async () => (await noticeText(app)).includes("Campaign scheduled."), "scheduled");
    assert.equal(app.callsOf("schedule_campaign")[0].args.input.scheduledAt, `${day}T01:30:00.000Z`);
    assert.equal(
      sql(world.database, `SELECT status || ' ' || scheduled_at FROM campaigns WHERE id = ${campaign.id}`),
      `scheduled ${day} 01:30:00`,
    );
    assert.equal(await page.$(".modal"), null, "scheduling closes the dialog");
  } finally {
    await app.close();
  }
});

test("cancelling asks first, naming the campaign; Pause has its own icon, not the close cross", async () => {
  const { app, campaign } = await openCampaigns({}, {
    world: { port: smtp.port, listName: "Customers" },
    campaign: { name: "Autumn sale", reviewed: true },
  });
  const page = app.page;
  try {
    await page.click(`${row(campaign)} button[title="Cancel campaign"]`);
    await page.waitForSelector('.modal[aria-label="Cancel campaign"]');
    assert.equal((await page.textContent(".modal .delete-campaign-warning strong")).trim(), "Autumn sale");
    assert.equal(app.callsOf("cancel_campaign").length, 0);
    await page.click('.modal button:has-text("Keep campaign")');
    await eventually(async () => (await page.$(".modal")) === null, "kept");
    assert.equal(app.callsOf("cancel_campaign").length, 0);
    assert.equal(sql(app.host, `SELECT status FROM campaigns WHERE id = ${campaign.id};`), "reviewed");

    await page.click(`${row(campaign)} button[title="Cancel campaign"]`);
    await page.click(".cancel-campaign-confirm");
    await eventually(async () => (await noticeText(app)).includes("Campaign cancelled. Unsent and retrying deliveries will not run."), "cancelled");
    assert.deepEqual(app.callsOf("cancel_campaign").map((call) => call.args), [{ campaignId: campaign.id }]);
    assert.equal(await page.$(".modal"), null);
    assert.equal(sql(app.host, `SELECT status FROM campaigns WHERE id = ${campaign.id};`), "cancelled");

    // A running campaign (as the list reports it) offers Pause, drawn unlike any close button.
    app.respond("list_campaigns", async (args, host) =>
      (await host.call("list_campaigns", args)).map((item) => ({ ...item, status: "running" })));
    const pause = `${row(campaign)} button[title="Pause"]`;
    await page.waitForSelector(pause);
    const drawing = (selector) => page.$eval(selector, (button) => button.querySelector("svg").innerHTML);
    await page.click(".header-action");
    await page.waitForSelector('.modal-header button[aria-label="Close"]');
    const cross = await drawing('.modal-header button[aria-label="Close"]');
    assert.notEqual(await drawing(pause), cross);
  } finally {
    await app.close();
  }
});
