// The Accounts page against real peers: a sending account proven by the code its own SMTP server
// delivered, direct saves without a code, bulk changes and deletes with the selection, and an inbox
// connected to Dovecot, synchronised and disconnected.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openApp, eventually, callModule } from "./harness/index.mjs";
import { startSmtpServer, readableText } from "./harness/smtp.mjs";
import { startDovecot } from "./fixtures/dovecot.mjs";

let browser;
let sink;
let dovecot;
before(async () => {
  [browser, sink, dovecot] = await Promise.all([
    launchBrowser(),
    startSmtpServer({ user: "sender", password: "smtp-secret-1" }),
    startDovecot([{ name: "reader@mail.test", password: "imap-secret-2" }]),
  ]);
});
after(async () => {
  await Promise.all([browser?.close(), sink?.close(), dovecot?.close()]);
});

async function openAccounts(app) {
  await app.workspaceLoaded();
  await app.page.click('.office-rail-item[aria-label="Mail"]');
  await app.page.click('.office-navigation-item:has-text("Accounts")');
  await app.page.waitForSelector(".account-tabs");
}

const noticeText = async (app) => (await app.page.locator(".notice").allTextContents()).join(" ");
const modal = (app) => app.page.locator(".modal").last();

function smtpCsv(rows) {
  const head = "name,provider,host,port,security,username,password,from_email";
  return [head, ...rows.map((row) => row.join(","))].join("\n") + "\n";
}

async function importSmtp(host, rows) {
  await host.call("import_smtp_accounts", { input: { filename: "accounts.csv", content: smtpCsv(rows) } });
}

async function pasteInto(locator, text) {
  await locator.evaluate((input, value) => {
    const data = new DataTransfer();
    data.setData("text/plain", value);
    input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

test("a new account is verified with the code its own server delivered; a name change alone sends no code", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await openAccounts(app);
    await app.page.click('button:has-text("Add SMTP account")');
    const dialog = modal(app);
    assert.equal(await dialog.locator("h2").textContent(), "Add and verify SMTP");
    const field = (label) => dialog.locator(`label.field:has(> span:text-is("${label}")) :is(input, select)`);
    assert.equal(await field("SMTP host").inputValue(), "smtp.gmail.com");
    await field("Provider").selectOption("custom");
    await field("SMTP host").fill("127.0.0.1");
    await field("Port").fill(String(sink.port));
    await field("Security").selectOption("none");
    await field("Account name").fill("Loopback relay");
    await field("Username").fill("sender");
    await dialog.locator("#smtp-password").fill("wrong-password");
    await field("From email").fill("Sender@Mail.test");
    await field("Send verification code to").fill("reader@mail.test");
    // A refused login: the backend's sentence in the status block and the notice; the form stays, nothing is kept.
    await dialog.locator('button:has-text("Test SMTP and send code")').click();
    await dialog.locator(".smtp-status--error").waitFor();
    const refused = await dialog.locator(".smtp-status--error").textContent();
    assert.match(refused, /^Send failedVerification email was not sent\. .*The server rejected the username or password\. Confirm whether the provider requires an app-specific password\.$/);
    await eventually(async () => (await noticeText(app)).includes("Operation failed: Verification email was not sent."), "failure notice");
    assert.equal(await dialog.locator(".smtp-form").count(), 1);
    assert.deepEqual(await app.host.call("list_smtp_accounts"), []);

    await dialog.locator("#smtp-password").fill("smtp-secret-1");
    await dialog.locator('button:has-text("Test SMTP and send code")').click();
    await dialog.locator(".verification-step").waitFor();
    assert.match(await dialog.locator(".smtp-status--success").textContent(), /SMTP accepted the verification email for reader@mail\.test \(.+\)\. Check Inbox and Spam\./);
    await eventually(() => sink.messages().length === 1, "the first code mail");
    // A new code goes to the same stored account; only the latest code counts.
    await dialog.locator('button:has-text("Send a new code")').click();
    const [, mail] = await eventually(() => sink.messages().length === 2 && sink.messages(), "the second code mail");
    assert.equal(app.callsOf("begin_smtp_verification").at(-1).args.input.id, app.callsOf("begin_smtp_verification").at(-2).answer.accountId);
    assert.equal((await app.host.call("list_smtp_accounts")).length, 1);
    assert.deepEqual(mail.rcpt_tos, ["reader@mail.test"]);
    assert.equal(mail.auth_user, "sender");
    const code = readableText(mail.data).match(/verification code is (\d{6})/)[1];
    // The server has the mail before the page has its answer, and that answer empties the field:
    // the code goes in once the page is done asking.
    await dialog.locator('button:has-text("Send a new code"):enabled').waitFor();

    const verify = dialog.locator('button:has-text("Verify and add account")');
    const codeInput = dialog.locator(".code-input");
    await pasteInto(codeInput, `${code.slice(0, 3)}- ${code.slice(3)}`);
    assert.equal(await codeInput.inputValue(), code);
    await codeInput.fill("12ab");
    assert.equal(await codeInput.inputValue(), "12");
    assert.equal(await verify.isDisabled(), true);
    // Inserted in one piece without a paste event (as a drop is): cleaned first, then cut to six digits.
    for (const [inserted, kept] of [["730-828", "730828"], [" 1 2 3 4 5 6 7", "123456"]]) {
      await codeInput.fill("");
      await codeInput.focus();
      await app.page.keyboard.insertText(inserted);
      assert.equal(await codeInput.inputValue(), kept);
    }
    await pasteInto(codeInput, `${code.slice(0, 3)}- ${code.slice(3)}`);
    await verify.click();
    await eventually(async () => (await noticeText(app)).includes("SMTP account verified and ready."), "verified notice");
    await eventually(async () => (await app.page.textContent(".account-row .status-pill")) === "verified", "verified pill");
    const [begin] = app.callsOf("begin_smtp_verification");
    assert.equal(begin.args.input.password, "wrong-password");
    assert.deepEqual(Object.keys(begin.args.input), ["id", "name", "provider", "host", "port", "security", "username", "password",
      "fromEmail", "replyToEmail", "fromName", "verificationRecipient", "defaultLimit"]);
    assert.equal(begin.args.input.id, null);

    // A rename and the recipient in other letter case keep the connection: saved directly.
    await app.page.click('button[aria-label="Edit SMTP account"]');
    assert.equal(await dialog.locator("h2").textContent(), "Edit SMTP account");
    assert.equal(await dialog.locator("#smtp-password").inputValue(), "");
    await field("Account name").fill("Loopback renamed");
    await field("Send verification code to").fill("READER@mail.test");
    assert.equal(await dialog.locator(".smtp-direct-save-note").count(), 1);
    await dialog.locator("#smtp-password").fill("x");
    assert.equal(await dialog.locator('button[type="submit"]').textContent(), "Test SMTP and send code");
    await dialog.locator("#smtp-password").fill("");
    await dialog.locator('button:has-text("Save account changes")').click();
    await eventually(async () => (await noticeText(app)).includes("SMTP account updated."), "updated notice");
    await eventually(async () => (await app.page.textContent(".account-main strong")) === "Loopback renamed", "renamed row");
    assert.equal(app.callsOf("begin_smtp_verification").length, 3);
    assert.equal(app.callsOf("update_smtp_account_metadata").length, 1);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(sink.messages().length, 2);
    const [account] = await app.host.call("list_smtp_accounts");
    assert.equal(account.isVerified, true);

    // Typed passwords stay out of the page's storage.
    const stored = await app.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(stored.includes("smtp-secret-1") || stored.includes("wrong-password"), false);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("bulk edit and delete act on the listed selection; deleted accounts leave it", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: (host) =>
      importSmtp(host, [
        ["Alpha", "custom", "smtp.alpha.test", "587", "starttls", "a", "pa", "a@alpha.test"],
        ["Beta", "custom", "smtp.beta.test", "587", "starttls", "b", "pb", "b@beta.test"],
        ["Gamma", "custom", "smtp.gamma.test", "465", "ssl", "c", "pc", "c@gamma.test"],
      ]),
  });
  try {
    assert.deepEqual(
      await callModule(app.page, "/pages/accounts/accounts_page.js", "usageParts",
        { defaultLimit: 100, campaignSentToday: 80, testSentToday: 30, carvelloSentToday: 5 }),
      { campaign: 80, test: 20, carvello: 0 },
    );
    await openAccounts(app);
    const accounts = await app.host.call("list_smtp_accounts");
    const idOf = (name) => accounts.find((account) => account.name === name).id;
    const box = (name) => app.page.locator(`.account-row input[aria-label="Select ${name}"]`);
    const selectAll = app.page.locator(".account-select-all input");
    await selectAll.check();
    assert.match(await app.page.textContent(".bulk-action-bar"), /3\s*SMTP account\(s\) selected/);
    await box("Beta").uncheck();
    assert.equal(await selectAll.isChecked(), false);

    await app.page.click('.bulk-action-bar button:has-text("Bulk edit")');
    const update = modal(app).locator('button:has-text("Update accounts")');
    assert.equal(await update.isDisabled(), true);
    await modal(app).locator("select").selectOption("inactive");
    await update.click();
    await eventually(async () => (await noticeText(app)).includes("Selected SMTP accounts updated."), "updated notice");
    const sent = app.callsOf("bulk_update_smtp_accounts")[0].args.input;
    assert.deepEqual([...sent.accountIds].sort(), [idOf("Alpha"), idOf("Gamma")].sort());
    assert.equal(sent.defaultLimit, null);
    assert.equal(sent.isActive, false);
    const after = await app.host.call("list_smtp_accounts");
    assert.deepEqual(after.map((a) => [a.name, a.isActive]).sort(), [["Alpha", false], ["Beta", true], ["Gamma", false]]);

    // One account from its row: the single title, and keeping it sends nothing.
    await app.page.click('.account-row:has-text("Beta") button[aria-label="Delete SMTP account"]');
    assert.equal(await modal(app).locator("h2").textContent(), "Delete SMTP account?");
    await modal(app).locator('button:has-text("Keep accounts")').click();
    assert.equal(app.callsOf("delete_smtp_accounts").length, 0);

    await app.page.click('.bulk-action-bar button:has-text("Bulk delete")');
    assert.equal(await modal(app).locator("h2").textContent(), "Delete SMTP accounts?");
    const names = accounts.map((a) => a.name).filter((name) => name !== "Beta").join(", ");
    assert.equal(await modal(app).locator(".smtp-status--error strong").textContent(), names);
    await modal(app).locator('button:has-text("Confirm delete")').click();
    await eventually(async () => (await noticeText(app)).includes("Selected SMTP accounts deleted."), "deleted notice");
    await eventually(async () => (await app.page.locator(".account-row").count()) === 1, "one row left");
    assert.equal(await app.page.locator(".bulk-action-bar").count(), 0);

    await box("Beta").check();
    assert.match(await app.page.textContent(".bulk-action-bar"), /1\s*SMTP account\(s\) selected/);
    assert.equal(await selectAll.isChecked(), true);
    await app.page.click('.bulk-action-bar button:has-text("Bulk edit")');
    await modal(app).locator(".toggle-row input").check();
    await modal(app).locator('input[type="number"]').fill("250");
    await modal(app).locator('button:has-text("Update accounts")').click();
    await eventually(() => app.callsOf("bulk_update_smtp_accounts").length === 2, "second bulk edit");
    assert.deepEqual(app.callsOf("bulk_update_smtp_accounts")[1].args.input, { accountIds: [idOf("Beta")], defaultLimit: 250, isActive: null });

    // CSV in and out: the file's text goes in with its name; the export names its file and filter and has no password.
    await app.page.setInputFiles('[data-testid="smtp-import"]', {
      name: "more.csv", mimeType: "text/csv", buffer: Buffer.from(smtpCsv([["Delta", "custom", "smtp.delta.test", "587", "starttls", "d", "pd-secret", "d@delta.test"]])),
    });
    await eventually(async () => (await noticeText(app)).includes("Imported 1 SMTP account(s). Verify each before use."), "import notice");
    assert.equal(app.callsOf("import_smtp_accounts")[0].args.input.filename, "more.csv");
    await eventually(async () => (await app.page.locator(".account-row").count()) === 2, "imported row");
    const target = path.join(app.host.folder, "out.csv");
    app.saveAnswers.push(target);
    await app.page.click('button:has-text("Export CSV")');
    await eventually(async () => (await noticeText(app)).includes("SMTP accounts exported without passwords to " + target), "export notice");
    assert.deepEqual(app.dialogs.at(-1).options, { defaultPath: "quillmarsh-smtp-accounts.csv", filters: [{ name: "CSV file", extensions: ["csv"] }] });
    const written = fs.readFileSync(target, "utf8");
    assert.match(written, /Delta/);
    assert.equal(written.includes("pd-secret"), false);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("an inbox is proposed from the SMTP settings, tested against Dovecot, synchronised and disconnected", async () => {
  const app = await openApp(browser, {
    accepted: true,
    env: { QUILLMARSH_IMAP_CA_FILE: dovecot.caFile },
    before: async (host) => {
      await importSmtp(host, [["Plain host", "custom", "mail.test", "587", "starttls", "other@mail.test", "x", "other@mail.test"]]);
      await importSmtp(host, [["Reader", "custom", "SMTP.mail.test", "587", "starttls", "reader@mail.test", "imap-secret-2", "reader@mail.test"]]);
    },
  });
  try {
    await openAccounts(app);
    await app.page.click('[role="tab"]:has-text("Receive Account (IMAP)")');
    await app.page.locator(".empty-state:has-text('No receive accounts')").waitFor();
    // An import whose only row matches no sending account: its summary as an error notice, the list reloaded.
    const listed = app.callsOf("list_imap_accounts").length;
    await app.page.setInputFiles('[data-testid="imap-import"]', {
      name: "imap.csv", mimeType: "text/csv",
      buffer: Buffer.from("account_email,account_name,host,port,security,username,password,mailbox,use_smtp_password,enabled\n" +
        "nobody@else.test,Nobody,127.0.0.1,993,tls,nobody,pw,INBOX,false,true\n"),
    });
    await app.page.locator(".notice--error:has-text('IMAP import finished: 0 added, 0 updated, 1 invalid.')").waitFor();
    await eventually(() => app.callsOf("list_imap_accounts").length === listed + 1, "list reloaded after the import");
    await app.page.click('.panel-actions button:has-text("Add IMAP account")');
    const dialog = app.page.locator(".imap-setup-modal");
    const field = (label) => dialog.locator(`label.field:has(> span:text-is("${label}")) >> input`);
    const accounts = await app.host.call("list_smtp_accounts");
    const reader = accounts.find((a) => a.name === "Reader");
    const plain = accounts.find((a) => a.name === "Plain host");
    const select = dialog.locator("select").first();
    const proposals = {};
    for (const account of [plain, reader]) {
      await select.selectOption(String(account.id));
      proposals[account.name] = [await field("IMAP host").inputValue(), await field("IMAP username").inputValue()];
    }
    assert.deepEqual(proposals, { "Plain host": ["mail.test", "other@mail.test"], Reader: ["imap.mail.test", "reader@mail.test"] });
    assert.equal(await dialog.locator("#imap-mailbox").inputValue(), "INBOX");
    assert.equal(await dialog.locator('input[type="password"]').count(), 0);

    await dialog.locator('button[title="What is an IMAP mailbox?"]').click();
    await app.page.locator(".mailbox-help-modal").waitFor();
    await app.page.click('.mailbox-help-modal button:has-text("Got it")');
    assert.equal(await app.page.locator(".mailbox-help-modal").count(), 0);

    await field("IMAP host").fill("127.0.0.1");
    await field("Port").fill(String(dovecot.tlsPort));
    await dialog.locator("#imap-mailbox").fill("Nowhere");
    await dialog.locator('button:has-text("Test and save")').click();
    await eventually(async () => (await noticeText(app)).includes("Operation failed: Unable to open mailbox Nowhere"), "mailbox failure");
    assert.equal(await dialog.count(), 1);
    assert.deepEqual(await app.host.call("list_imap_accounts"), []);
    assert.equal(app.callsOf("sync_imap_accounts").length, 0);

    await dialog.locator("#imap-mailbox").fill("INBOX");
    await dialog.locator('button:has-text("Test and save")').click();
    await eventually(async () => (await noticeText(app)).includes("IMAP account connected and synchronized."), "connected notice", 20000);
    assert.deepEqual(app.callsOf("save_imap_account").at(-1).args.input, {
      smtpAccountId: reader.id, host: "127.0.0.1", port: dovecot.tlsPort, security: "tls", username: "reader@mail.test",
      password: "", mailbox: "INBOX", useSmtpPassword: true, enabled: true,
    });
    assert.deepEqual(app.callsOf("sync_imap_accounts").at(-1).args, { accountId: reader.id });
    const row = app.page.locator(".account-row--imap");
    await row.waitFor();
    assert.equal(await row.locator(".status-pill").textContent(), "connected");
    assert.match(await row.locator(".imap-account-activity").textContent(), /Last sync: /);
    assert.match(await app.page.textContent('[role="tab"]:has-text("Receive")'), /1/);

    await row.locator('button[aria-label="Edit IMAP account"]').click();
    assert.equal(await field("IMAP host").inputValue(), "127.0.0.1");
    assert.equal(await field("Port").inputValue(), String(dovecot.tlsPort));
    await dialog.locator(".check-row input").uncheck();
    assert.equal(await dialog.locator('input[type="password"]').getAttribute("placeholder"), "Leave blank to keep the protected password");
    // Disconnecting asks first, naming the account; no keeps the settings and the dialog.
    await dialog.locator('button:has-text("Disconnect inbox")').click();
    assert.deepEqual(app.confirmQuestions.slice(-1),
      [`Disconnect the inbox of Reader · ${reader.fromEmail}? Its IMAP settings and stored password are removed.`]);
    assert.equal(app.callsOf("delete_imap_account").length, 0);
    assert.equal(await dialog.count(), 1);
    assert.equal((await app.host.call("list_imap_accounts")).length, 1);
    app.confirmAnswers.push(true);
    await dialog.locator('button:has-text("Disconnect inbox")').click();
    await eventually(async () => (await noticeText(app)).includes("IMAP account disconnected."), "disconnected notice");
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await app.host.call("list_imap_accounts"), []);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
