// The campaign editor: a draft with lists, template, signature, attachments, tokens, a preset, rotation and
// delays saved and read back as sent; the refusals in their order with nothing sent; an uploaded HTML file
// becoming a template named after it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { launchBrowser, openApp, eventually, callModule } from "./harness/index.mjs";
import { startSmtpServer, readableText } from "./harness/smtp.mjs";
import { sql } from "./harness/sql.mjs";
import { importRows } from "./harness/contacts.mjs";

let browser;
let sink;
let ai;
const AI_ANSWER = '<h2>Launch day</h2><img src="x" onerror="window.__ranOutside = 1"><p>Hi {{first_name}}</p>';
before(async () => {
  [browser, sink] = await Promise.all([launchBrowser(), startSmtpServer({ user: "sender", password: "pw-1" })]);
  // A loopback stand-in for the AI provider's chat completion endpoint.
  ai = http.createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      ai.requests.push({ path: request.url, body: JSON.parse(body || "{}") });
      response.setHeader("content-type", "application/json");
      response.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: AI_ANSWER } }] }));
    });
  });
  ai.requests = [];
  await new Promise((resolve) => ai.listen(0, "127.0.0.1", resolve));
});
after(async () => {
  await Promise.all([browser?.close(), sink?.close(), new Promise((resolve) => (ai ? ai.close(resolve) : resolve()))]);
});

const account = (name, extra) => ({
  id: null, name, provider: "custom", host: "127.0.0.1", port: sink.port, security: "none", username: "sender",
  password: "pw-1", fromEmail: name.toLowerCase() + "@mail.test", replyToEmail: "", fromName: name,
  verificationRecipient: "reader@mail.test", defaultLimit: 120, ...extra,
});

// An account proven through the code mail the host sends for it.
async function verifiedAccount(host, name, extra) {
  const before = sink.messages().length;
  const started = await host.call("begin_smtp_verification", { input: account(name, extra) });
  const mail = await eventually(() => sink.messages()[before], "code mail");
  const code = readableText(mail.data).match(/verification code is (\d{6})/)[1];
  await host.call("confirm_smtp_verification", { input: { accountId: started.accountId, code } });
  return started.accountId;
}

// One account proven through its own code mail, one left unverified, two lists, a template, a signature, a preset.
async function seed(host) {
  await verifiedAccount(host, "Verified");
  await host.call("import_smtp_accounts", {
    input: { filename: "u.csv", content: "name,host,port,username,password,from_email\nUnverified,smtp.u.test,587,u,pu,u@u.test\n" },
  });
  await host.call("create_email_list", { input: { name: "Customers", purpose: "" } });
  await host.call("create_email_list", { input: { name: "Partners", purpose: "" } });
  await host.call("save_html_template", {
    input: { id: null, name: "Welcome", templateFormat: "html", htmlContent: "<p>Welcome {{first_name}}</p>", textContent: "Welcome {{first_name}}" },
  });
  await host.call("save_signature", { input: { id: null, name: "Team", htmlContent: "<p>The team</p>", textContent: "The team", isDefault: false } });
  await host.call("save_spintax_preset", { input: { id: null, name: "Greeting", content: "{Hello|Hi}" } });
}

async function openEditor(app) {
  await app.workspaceLoaded();
  await app.page.click(".workspace-header .header-action");
  await app.page.locator(".composer-grid").waitFor();
}

const field = (app, label) => app.page.locator(`.composer-grid label.field:has(> span:text-is("${label}")) :is(input, select)`);
const errorText = (app) => app.page.locator(".composer-error p").textContent();

test("a new draft is refused in order, then saved with everything and read back exactly", async () => {
  const app = await openApp(browser, { accepted: true, before: seed });
  try {
    await openEditor(app);
    const page = app.page;
    assert.equal(await field(app, "Subject").inputValue(), "{{first_name}}, {a quick update|news for you}");
    assert.equal(await page.locator(".editor-canvas--html").innerHTML(),
      "<h1>Hello {{first_name}}</h1><p>Here is {an update|something new} for you.</p>");
    const rotation = (name) => page.locator(`.rotation-account:has(strong:text-is("${name}"))`);
    assert.equal(await rotation("Unverified").locator('input[type="checkbox"]').isDisabled(), true);
    assert.match(await rotation("Unverified").textContent(), /Verification required/);
    assert.equal(await rotation("Verified").locator('input[type="checkbox"]').isChecked(), true);
    assert.match(await rotation("Verified").textContent(), /\d+\/120 used today/);
    assert.equal(await rotation("Verified").locator('input[type="number"]').inputValue(), "120");

    // The refusals, each in the order the form is read; nothing reaches the backend.
    const save = page.locator('button:has-text("Save campaign draft")');
    const list = (name) => page.locator(`.campaign-list-picker label:has-text("${name}") input`);
    const refusals = [];
    await save.click();
    refusals.push(await errorText(app));
    await field(app, "Campaign name").fill("July update");
    await field(app, "Subject").fill("  ");
    await save.click();
    refusals.push(await errorText(app));
    await field(app, "Subject").fill("Hi {{first_name}}");
    const firstList = (await page.locator(".campaign-list-picker label.is-selected strong").textContent()).trim();
    const secondList = firstList === "Customers" ? "Partners" : "Customers";
    await list(firstList).uncheck();
    await save.click();
    refusals.push(await errorText(app));
    await list(secondList).check();
    await list(firstList).check();
    await page.click('[role="tab"]:has-text("Plain-text message")');
    await page.locator(".editor-canvas--plain").click();
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Backspace");
    await save.click();
    refusals.push(await errorText(app));
    await page.locator(".editor-canvas--plain").click();
    await page.keyboard.type("Plain words");
    await rotation("Verified").locator('input[type="checkbox"]').uncheck();
    await save.click();
    refusals.push(await errorText(app));
    await rotation("Verified").locator('input[type="checkbox"]').check();
    await field(app, "Min delay (s)").fill("10");
    await field(app, "Max delay (s)").fill("5");
    await save.click();
    refusals.push(await errorText(app));
    assert.deepEqual(refusals, [
      "Campaign name is required.",
      "Email subject is required.",
      "Select at least one email list.",
      "Add a plain-text message.",
      "Select at least one verified SMTP account.",
      "Maximum delay must be equal to or greater than minimum delay.",
    ]);
    assert.equal(app.callsOf("save_campaign").length, 0);
    assert.equal(await field(app, "Campaign name").inputValue(), "July update");

    // Template, then an uploaded file that becomes its own template, tokens and a preset at the caret.
    await page.click('[role="tab"]:has-text("Email template")');
    const templates = await app.host.call("list_html_templates");
    await field(app, "Select saved email template").selectOption(String(templates.find((t) => t.name === "Welcome").id));
    await eventually(async () => (await page.locator(".editor-canvas--html").innerHTML()) === "<p>Welcome {{first_name}}</p>", "template body");
    await page.click('[role="tab"]:has-text("HTML message")');
    await page.setInputFiles('[data-testid="upload-html"]', { name: "Promo.HTML", mimeType: "text/html", buffer: Buffer.from("<p>Big promo</p>") });
    await eventually(async () => (await page.locator(".template-save-row input").inputValue()) === "Promo", "template name from file");
    await page.click('.template-save-row button:has-text("Save template")');
    await eventually(async () => (await page.locator(".template-save-row button").first().textContent()) === "Update template", "saved template");
    const promo = (await app.host.call("list_html_templates")).find((t) => t.name === "Promo");
    assert.equal(promo.htmlContent, "<p>Big promo</p>");
    assert.equal(app.callsOf("save_html_template").at(-1).args.input.templateFormat, "html");

    await page.click('.variable-help button:text-is("{{company}}")');
    await page.click('.preset-insert-row button:text-is("Greeting")');
    const htmlBody = await page.locator(".editor-canvas--html").innerHTML();
    assert.match(htmlBody, /^<p>Big promo\{\{company\}\}\{Hello\|Hi\}<\/p>$/);

    await field(app, "Email signature").selectOption({ label: "Team" });
    const binary = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 37) % 256));
    await page.setInputFiles('[data-testid="attachments"]', [{ name: "price list.pdf", mimeType: "application/pdf", buffer: binary }]);
    // The second one dropped on the box.
    await page.locator(".file-drop").evaluate((box, text) => {
      const data = new DataTransfer();
      data.items.add(new File([text], "notes.txt", { type: "text/plain" }));
      box.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    }, "line one\nline two\n");
    await eventually(async () => (await page.locator(".attachment-list li").count()) === 2, "two attachments");
    assert.match(await page.locator(".attachment-list li").first().textContent(), /price list\.pdf\s*2\.9 KB/);
    await rotation("Verified").locator('input[type="number"]').fill("40");
    await field(app, "Min delay (s)").fill("3");
    await field(app, "Max delay (s)").fill("7");
    await field(app, "Consent").selectOption("opt_in");
    await save.click();

    await eventually(async () => (await page.locator(".notice").allTextContents()).join(" ").includes("Campaign draft saved. Send a test before final approval."), "saved notice");
    assert.equal(await page.locator(".composer-grid").count(), 0);
    const [call] = app.callsOf("save_campaign");
    const sent = call.args.input;
    assert.deepEqual(Object.keys(sent), ["id", "name", "subject", "messageFormat", "htmlBody", "textBody", "listId", "listIds",
      "delayMinSeconds", "delayMaxSeconds", "verifyBeforeSend", "unsubscribeEnabled", "recipientConsentFilter",
      "recipientStatusFilter", "signatureId", "attachments", "smtpAccounts"]);
    const lists = await app.host.call("list_email_lists");
    const idOf = (name) => lists.find((l) => l.name === name).id;
    assert.deepEqual(sent.listIds, [idOf(secondList), idOf(firstList)]);
    assert.equal(sent.listId, idOf(secondList));
    assert.equal(sent.htmlBody, htmlBody);
    assert.equal(sent.textBody, "Welcome {{first_name}}");
    assert.equal(sent.messageFormat, "html");
    const accounts = await app.host.call("list_smtp_accounts");
    const accountId = (name) => accounts.find((a) => a.name === name).id;
    assert.deepEqual(sent.smtpAccounts.sort((a, b) => a.smtpAccountId - b.smtpAccountId), [
      { smtpAccountId: accountId("Verified"), enabled: true, campaignLimit: 40 },
      { smtpAccountId: accountId("Unverified"), enabled: false, campaignLimit: accounts.find((a) => a.name === "Unverified").defaultLimit },
    ].sort((a, b) => a.smtpAccountId - b.smtpAccountId));

    const saved = (await app.host.call("list_campaigns")).find((c) => c.name === "July update");
    assert.equal(call.answer.id, saved.id);
    const signatures = await app.host.call("list_signatures");
    for (const [key, value] of Object.entries({
      subject: "Hi {{first_name}}", messageFormat: "html", htmlBody, textBody: "Welcome {{first_name}}", listIds: sent.listIds,
      delayMinSeconds: 3, delayMaxSeconds: 7, recipientConsentFilter: "opt_in", recipientStatusFilter: "subscribed",
      signatureId: signatures[0].id, unsubscribeEnabled: false,
    })) assert.deepEqual(saved[key], value, key);
    assert.deepEqual(saved.smtpAccounts.map(({ smtpAccountId, enabled, campaignLimit }) => ({ smtpAccountId, enabled, campaignLimit }))
      .sort((a, b) => a.smtpAccountId - b.smtpAccountId), sent.smtpAccounts);
    const stored = sql(app.host,
      `SELECT filename || ' ' || content_type || ' ' || hex(data) FROM campaign_attachments WHERE campaign_id = ${saved.id} ORDER BY id`)
      .split("\n");
    assert.deepEqual(stored, [
      "price list.pdf application/pdf " + binary.toString("hex").toUpperCase(),
      "notes.txt text/plain " + Buffer.from("line one\nline two\n").toString("hex").toUpperCase(),
    ]);

    // Opened again for editing: the saved values, the rotation as saved (no new entries), no new attachments.
    const reopened = await callModule(page, "/pages/campaign-editor/campaign_editor.js", "initialDraft", saved,
      { emailLists: lists, smtpAccounts: accounts, signatures, settings: {} });
    assert.deepEqual(
      { listIds: reopened.listIds, tab: reopened.tab, rotation: reopened.rotation, attachments: reopened.attachments, name: reopened.name },
      {
        listIds: sent.listIds, tab: "html", attachments: [], name: "July update",
        rotation: { [accountId("Verified")]: { enabled: true, limit: 40 }, [accountId("Unverified")]: { enabled: false, limit: accounts.find((a) => a.name === "Unverified").defaultLimit } },
      },
    );
    // A new draft starts from the example message in the interface language, its merge field kept.
    const english = await callModule(page, "/pages/campaign-editor/campaign_editor.js", "initialDraft", null, { language: "en" });
    for (const language of ["zh-CN", "ms-MY"]) {
      const fresh = await callModule(page, "/pages/campaign-editor/campaign_editor.js", "initialDraft", null, { language });
      for (const key of ["subject", "htmlBody", "textBody"]) {
        assert.notEqual(fresh[key], english[key], `${language} ${key}`);
        assert.match(fresh[key], /\{\{first_name\}\}/, `${language} ${key}`);
      }
    }
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("the AI writer's answer replaces the HTML body; the canvas shows it cleaned, the draft keeps it as answered", async () => {
  const app = await openApp(browser, {
    accepted: true,
    env: { QUILLMARSH_OPENAI_URL: `http://127.0.0.1:${ai.address().port}` },
    before: async (host) => {
      const settings = await host.call("get_settings");
      await host.call("save_settings", {
        settings: { ...settings, aiProvider: "openai", aiModel: "gpt-test", aiApiKey: "sk-loopback", clearAiApiKey: false, clearGoogleAnalyticsCredentials: false },
      });
    },
  });
  try {
    await openEditor(app);
    const page = app.page;
    assert.match(await page.locator(".ai-compose-row").textContent(), /openai · gpt-test/);
    await page.click('.ai-compose-row button:has-text("Design with AI")');
    await page.locator(".ai-dialog .ai-prompt").fill("A launch note");
    await page.locator(".ai-dialog-footer button").click();
    await eventually(async () => (await page.locator(".ai-dialog").count()) === 0, "AI dialog closed", 20000);
    const cleaned = '<h2>Launch day</h2><img src="x"><p>Hi {{first_name}}</p>';
    await eventually(async () => (await page.locator(".editor-canvas--html").innerHTML()) === cleaned, "the cleaned answer in the canvas");
    assert.equal(await page.evaluate(() => window.__ranOutside ?? null), null);
    assert.equal(ai.requests.length, 1);
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').textContent(), "HTML message");
    // The value itself stays as answered: the source view shows it whole, as text.
    await page.click('button[title="Edit HTML source"]');
    assert.equal(await page.locator(".editor-source").inputValue(), AI_ANSWER);
    assert.equal(await page.evaluate(() => window.__ranOutside ?? null), null);
  } finally {
    await app.close();
  }
});

// A stored campaign with everything the editor shows, tested and approved through the host's own commands.
async function seedReviewed(host) {
  await seed(host);
  const backupId = await verifiedAccount(host, "Backup", { defaultLimit: 80 });
  const settings = await host.call("get_settings");
  await host.call("save_settings", {
    settings: { ...settings, unsubscribeMonitoringEnabled: true, delayMinSeconds: 1, delayMaxSeconds: 2, verifyBeforeSend: false,
      verifyBeforeImport: false, clearAiApiKey: false, clearGoogleAnalyticsCredentials: false },
  });
  const lists = await host.call("list_email_lists");
  const listId = (name) => lists.find((l) => l.name === name).id;
  await importRows(host, listId("Partners"), [{ email: "ada@partner.test", first_name: "Ada" }]);
  const accounts = await host.call("list_smtp_accounts");
  const accountId = (name) => accounts.find((a) => a.name === name).id;
  const [signature] = await host.call("list_signatures");
  const campaign = await host.call("save_campaign", {
    input: {
      id: null, name: "Autumn offer", subject: "Autumn news for {{first_name}}", messageFormat: "html",
      htmlBody: "<h2>Autumn</h2><p>Hi {{first_name}}, {twenty|20} percent off.</p>", textBody: "Hi {{first_name}}, 20 percent off.",
      listId: listId("Partners"), listIds: [listId("Partners"), listId("Customers")], delayMinSeconds: 4, delayMaxSeconds: 9,
      verifyBeforeSend: true, unsubscribeEnabled: true, recipientConsentFilter: "opt_in", recipientStatusFilter: "all",
      signatureId: signature.id,
      attachments: [{ filename: "terms.pdf", contentType: "application/pdf", base64Data: Buffer.alloc(3000, 7).toString("base64") }],
      smtpAccounts: [
        { smtpAccountId: accountId("Verified"), enabled: true, campaignLimit: 40 },
        { smtpAccountId: backupId, enabled: true, campaignLimit: 15 },
        { smtpAccountId: accountId("Unverified"), enabled: false, campaignLimit: 7 },
      ],
    },
  });
  await host.call("test_send_campaign", { input: { campaignId: campaign.id, smtpAccountId: accountId("Verified"), recipient: "checker@mail.test" } });
  await host.call("review_campaign", { campaignId: campaign.id });
}

test("a reviewed campaign edited from the Campaigns page shows what is stored; a changed delay is all that changes", async () => {
  const app = await openApp(browser, { accepted: true, viewport: { width: 1400, height: 1000 }, before: seedReviewed });
  try {
    const page = app.page;
    const [stored] = await app.host.call("list_campaigns");
    assert.equal(stored.status, "reviewed");
    await app.workspaceLoaded();
    await page.click('.office-rail-item[aria-label="Campaigns"]');
    const row = page.locator(`tr[data-campaign-id="${stored.id}"]`);
    await row.locator('button[title="Edit campaign"]').click();
    await page.locator(".composer-grid").waitFor();
    // The canvas takes its value once drawn.
    await eventually(async () => (await page.locator(".editor-canvas--html").innerHTML()) !== "", "HTML body in the canvas");

    const lists = await app.host.call("list_email_lists");
    const accounts = await app.host.call("list_smtp_accounts");
    const rotation = (account) => page.locator(`.rotation-account[data-account-id="${account.id}"]`);
    const shown = {
      title: await page.locator(".modal-header h2").textContent(),
      name: await field(app, "Campaign name").inputValue(),
      subject: await field(app, "Subject").inputValue(),
      tab: await page.locator('[role="tab"][aria-selected="true"]').textContent(),
      html: await page.locator(".editor-canvas--html").innerHTML(),
      lists: await page.locator(".campaign-list-picker label.is-selected strong").allTextContents(),
      signature: await field(app, "Email signature").inputValue(),
      saved: (await page.locator(".attachment-list--existing li").allInnerTexts()).map((text) => text.replace(/\s+/g, " ")),
      fresh: await page.locator(".attachment-list:not(.attachment-list--existing)").count(),
      consent: await field(app, "Consent").inputValue(),
      status: await field(app, "Status").inputValue(),
      rotation: await Promise.all(accounts.map(async (account) => [account.name,
        await rotation(account).locator('input[type="checkbox"]').isChecked(),
        await rotation(account).locator('input[type="number"]').inputValue()])),
      delays: [await field(app, "Min delay (s)").inputValue(), await field(app, "Max delay (s)").inputValue()],
      verify: await page.locator('.toggle-row:has-text("Verify before sending") input').isChecked(),
      unsubscribe: await page.locator(".campaign-unsubscribe input").isChecked(),
      templateName: await page.locator(".template-save-row input").inputValue(),
    };
    const limits = { Verified: ["40", true], Backup: ["15", true], Unverified: ["7", false] };
    assert.deepEqual(shown, {
      title: "Edit campaign", name: "Autumn offer", subject: "Autumn news for {{first_name}}", tab: "HTML message",
      html: stored.htmlBody, lists: lists.filter((l) => stored.listIds.includes(l.id)).map((l) => l.name),
      signature: String(stored.signatureId), saved: ["terms.pdf 2.9 KB · saved"], fresh: 0, consent: "opt_in", status: "all",
      rotation: accounts.map((account) => [account.name, limits[account.name][1], limits[account.name][0]]),
      delays: ["4", "9"], verify: true, unsubscribe: true, templateName: "",
    });
    assert.equal(shown.lists.length, 2);
    await page.click('[role="tab"]:has-text("Plain-text message")');
    await eventually(async () => (await page.locator(".editor-canvas--plain").innerText()) === stored.textBody, "plain body in the canvas");
    await page.click('[role="tab"]:has-text("HTML message")');

    await field(app, "Max delay (s)").fill("12");
    await page.click('button:has-text("Save campaign draft")');
    await eventually(async () => (await page.locator(".notice").allTextContents()).join(" ").includes("Campaign draft saved."), "saved notice");
    await page.locator(".review-grid").waitFor();
    const sent = app.callsOf("save_campaign").at(-1).args.input;
    assert.deepEqual(
      { id: sent.id, listIds: sent.listIds, listId: sent.listId, attachments: sent.attachments, signatureId: sent.signatureId },
      { id: stored.id, listIds: stored.listIds, listId: stored.listIds[0], attachments: [], signatureId: stored.signatureId },
    );

    // Read back: the new delay, the return to draft that any edit makes; everything else as it was.
    const [after] = await app.host.call("list_campaigns");
    const selections = (campaign) =>
      campaign.smtpAccounts.map(({ smtpAccountId, enabled, campaignLimit }) => ({ smtpAccountId, enabled, campaignLimit }))
        .sort((a, b) => a.smtpAccountId - b.smtpAccountId);
    assert.deepEqual(selections(after), selections(stored));
    assert.deepEqual(after.attachments, stored.attachments);
    const changed = Object.keys(stored).filter((key) => !["smtpAccounts", "attachments"].includes(key)
      && JSON.stringify(after[key]) !== JSON.stringify(stored[key]));
    assert.deepEqual(Object.fromEntries(changed.map((key) => [key, after[key]])), {
      delayMaxSeconds: 12, status: "draft", testSentAt: null, reviewedAt: null,
      ...(after.updatedAt !== stored.updatedAt ? { updatedAt: after.updatedAt } : {}),
    });
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
