// The Dashboard's counts, recent campaigns and checklist; the Help links per language; the agreement's
// reading rule at the end of its text, on drawing and on resizing, with accepting and declining.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually, AGREEMENT_VERSION } from "./harness/index.mjs";
import { scrollAgreementTo } from "./harness/agreement.mjs";
import { openOfficePage } from "./harness/office_navigation.mjs";
import { sql } from "./harness/sql.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const texts = (app, selector) => app.page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.replace(/\s+/g, " ").trim()));
const title = async (app) => (await app.page.textContent(".workspace-header h1")).trim();

// Three accounts (one verified), two lists, four contacts of which two count as active, six campaigns.
function seedWorkspace(host) {
  const campaigns = [1, 2, 3, 4, 5, 6]
    .map((n) => {
      const status = n === 2 ? "running" : n <= 4 ? "draft" : "completed";
      return `('Campaign ${n}', 'Subject ${n}', 1, '${status}', '2026-01-0${n} 10:00:00')`;
    })
    .join(",");
  sql(
    host,
    `INSERT INTO email_lists (name) VALUES ('Customers'), ('Partners');
     INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient, is_verified)
       VALUES ('One', 'smtp.test', 587, 'starttls', 'u', 'one@example.com', 'me@example.com', 1),
              ('Two', 'smtp.test', 587, 'starttls', 'u', 'two@example.com', 'me@example.com', 0),
              ('Three', 'smtp.test', 587, 'starttls', 'u', 'three@example.com', 'me@example.com', 0);
     INSERT INTO contacts (email, consent_source, verification_status, archived_at)
       VALUES ('a@example.com', 'form', 'valid', NULL), ('b@example.com', 'form', 'unknown', NULL),
              ('c@example.com', 'form', 'invalid', NULL), ('d@example.com', 'form', 'valid', '2026-01-01 00:00:00');
     INSERT INTO campaigns (name, subject, list_id, status, updated_at) VALUES ${campaigns};`,
  );
}

test("the dashboard shows the seeded counts, the first five campaigns and a checklist that leads to the pages", async () => {
  const app = await openApp(browser, { accepted: true, before: seedWorkspace });
  try {
    await app.workspaceLoaded();
    const summary = await app.host.call("dashboard_summary");
    assert.deepEqual(
      [summary.activeContacts, summary.verifiedSmtpAccounts, summary.smtpAccounts, summary.draftCampaigns, summary.runningCampaigns],
      [2, 1, 3, 3, 1],
    );
    assert.deepEqual(await texts(app, ".metric-grid .metric strong"), ["2", "1/3", "0", "1"]);
    assert.deepEqual(await texts(app, ".metric-grid .metric small"), [
      "2 custom lists",
      "Ready for rotation",
      "Relay-accepted messages",
      "3 drafts waiting",
    ]);
    const listed = (await app.host.call("list_campaigns")).map((c) => c.name);
    const rows = await texts(app, ".content-grid .data-table tbody tr td:first-child strong");
    assert.deepEqual(rows, listed.slice(0, 5));
    assert.equal(listed.length, 6);
    assert.deepEqual(await texts(app, ".checklist button small"), ["Ready", "Ready", "Ready"]);
    assert.equal(await app.page.$$eval(".checklist .check.is-complete", (n) => n.length), 3);
    await app.page.click(".checklist button:has-text('Consent-backed contact list')");
    assert.equal(await title(app), "Contacts");
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("while open the dashboard follows the queue; a campaign past its draft counts as the draft step done", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: (host) => sql(host, `INSERT INTO email_lists (name) VALUES ('Customers');
      INSERT INTO campaigns (name, subject, list_id, status) VALUES ('Launch', 'Hello', 1, 'reviewed');`),
  });
  try {
    await app.workspaceLoaded();
    assert.deepEqual(await texts(app, ".checklist button small"), ["Action required", "Action required", "Ready"]);
    // The stored queue moves on: the open dashboard shows it within a refresh or two.
    sql(app.host, "UPDATE campaigns SET status = 'paused';");
    await eventually(async () => (await texts(app, ".content-grid .status-pill")).includes("paused"), "the paused campaign", 6000);
    await openOfficePage(app.page, "Workspace", "Help");
    const left = app.callsOf("list_campaigns").length;
    await new Promise((resolve) => setTimeout(resolve, 2300));
    assert.equal(app.callsOf("list_campaigns").length, left, "no refresh once the dashboard is left");
  } finally {
    await app.close();
  }
});

test("an empty workspace shows zeros and every checklist item to do; Help opens its links in the interface language", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await app.workspaceLoaded();
    assert.equal(await app.page.textContent(".empty-cell"), "No campaigns yet.");
    assert.deepEqual(await texts(app, ".metric strong"), ["0", "0/0", "0", "0"]);
    assert.deepEqual(await texts(app, ".checklist button small"), ["Action required", "Action required", "Action required"]);
    // An empty queue invites the first campaign instead of blaming filters nobody set.
    await openOfficePage(app.page, "Campaigns", "Campaigns");
    assert.equal((await app.page.textContent(".campaigns-page .empty-row")).trim(), "Create your first campaign to begin.");
    await openOfficePage(app.page, "Workspace", "Help");
    assert.equal(await title(app), "Help");
    for (const label of ["WhatsApp Support", "User Guide", "Feedback"]) {
      await app.page.click(`.help-option:has-text('${label}')`);
    }
    await eventually(() => app.host.openedUrls().length === 3, "three links opened");
    assert.deepEqual(app.host.openedUrls(), [
      "https://wa.me/10000000000",
      "https://quillmarsh.example/docs",
      "https://quillmarsh.example/contact",
    ]);
    await app.page.selectOption(".workspace-header .language-select select", "zh-CN");
    await eventually(async () => (await app.page.textContent(".help-heading h2")) === "帮助与支持", "Chinese page");
    await app.page.click(".help-option >> nth=0");
    await eventually(() => app.host.openedUrls().length === 4, "fourth link");
    assert.equal(app.host.openedUrls()[3], "https://wa.me/8610000000000");
  } finally {
    await app.close();
  }
});

const acceptEnabled = (app) => app.page.isEnabled(".agreement-actions .primary-button");

test("a long agreement is accepted only within 12 pixels of its end; declining asks the host to quit", async () => {
  const app = await openApp(browser, { viewport: { width: 1280, height: 800 } });
  try {
    await app.page.waitForSelector(".agreement-content");
    const counts = await app.page.$$eval(".agreement-content h2", (headings) =>
      headings.map((h) => {
        let n = 0;
        for (let node = h.nextElementSibling; node && node.localName === "p" && !node.classList.contains("agreement-end"); node = node.nextElementSibling) n += 1;
        return n;
      }),
    );
    assert.deepEqual(counts, [2, 3, 2, 2, 2, 1, 2, 2, 1, 5]);
    assert.equal(await acceptEnabled(app), false);
    assert.equal((await app.page.textContent(".agreement-scroll-note")).trim(), "Scroll to the end to enable acceptance.");
    await scrollAgreementTo(app.page, 13);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await acceptEnabled(app), false);
    await scrollAgreementTo(app.page, 12);
    await eventually(() => acceptEnabled(app), "accept enabled");
    assert.equal((await app.page.textContent(".agreement-scroll-note")).trim(), "Agreement reviewed");
    // The flag stays when the language changes and the text is back at its top.
    await app.page.selectOption(".gate-language-select select", "ms-MY");
    await eventually(async () => (await app.page.textContent(".agreement-scroll-note")).trim() === "Perjanjian telah dibaca", "Malay");
    assert.equal(await acceptEnabled(app), true);
    await app.page.click(".agreement-actions .secondary-button");
    await eventually(() => app.exits === 1, "exit_app");
    assert.equal(app.callsOf("accept_agreement").length, 0);
  } finally {
    await app.close();
  }
});

test("an agreement that fits whole is accepted without scrolling, drawn tall or after the window grows", async () => {
  const app = await openApp(browser, { viewport: { width: 1280, height: 700 } });
  try {
    await app.page.waitForSelector(".agreement-content");
    assert.equal(await acceptEnabled(app), false);
    await app.page.setViewportSize({ width: 1280, height: 4000 });
    await eventually(() => acceptEnabled(app), "accept enabled after resizing");
    // Drawn in a tall window from the start: usable at once.
    await app.page.reload();
    await app.page.waitForSelector(".agreement-content");
    await eventually(() => acceptEnabled(app), "accept enabled when drawn");
    const scrollable = await app.page.$eval(".agreement-content", (e) => e.scrollHeight > e.clientHeight);
    assert.equal(scrollable, false);
    await app.page.click(".agreement-actions .primary-button");
    await app.page.waitForSelector(".app-shell");
    assert.deepEqual(app.callsOf("accept_agreement").map((c) => c.args), [{ version: AGREEMENT_VERSION }]);
    assert.equal((await app.host.call("get_agreement_status", { version: AGREEMENT_VERSION })).accepted, true);
  } finally {
    await app.close();
  }
});
