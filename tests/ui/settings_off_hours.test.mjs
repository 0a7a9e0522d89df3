// The off-hours and unsubscribe sections of Settings: days, hours and reply languages with their rules,
// footers with the preview's fallback, marks only while a feature is on, and what "Save settings" stores.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { openOfficePage } from "./harness/office_navigation.mjs";
import { startSmtpServer, readableText } from "./harness/smtp.mjs";
import { createList, importRows } from "./harness/contacts.mjs";
import { sql } from "./harness/sql.mjs";
import { startDovecot } from "./fixtures/dovecot.mjs";
import { openInbox } from "./fixtures/mail_store.mjs";

const DESK = { email: "desk@mail.test", password: "desk-secret" };
let browser;
let sink;
let dovecot;
before(async () => {
  [browser, sink, dovecot] = await Promise.all([
    launchBrowser(),
    startSmtpServer({ user: DESK.email, password: DESK.password }),
    startDovecot([{ name: DESK.email, password: DESK.password }]),
  ]);
});
after(async () => {
  await Promise.all([browser?.close(), sink?.close(), dovecot?.close()]);
});

async function openSection(id, options = {}) {
  const app = await openApp(browser, { accepted: true, ...options });
  await app.workspaceLoaded();
  await openOfficePage(app.page, "Workspace", "Settings");
  await app.page.click(`.settings-navigation-item[data-section='${id}']`);
  await app.page.waitForSelector(`#settings-section-${id}`);
  return app;
}

async function save(app) {
  const count = app.callsOf("save_settings").length;
  await app.page.click(".workspace-header .header-action");
  await eventually(() => app.callsOf("save_settings")[count]?.answered, "save answered");
  return app.callsOf("save_settings")[count];
}

const pressedDays = (app) =>
  app.page.$$eval(".off-hours-day[aria-pressed='true']", (buttons) => buttons.map((b) => Number(b.dataset.day)));
const shown = async (app, selector) => (await app.page.$(selector)) !== null;
const RANGE = ".off-hours-range-error";

// Types a code into the section's "Language to add" input; answers the add button's state and message.
async function typeLanguage(app, scope, text) {
  await app.page.fill(`${scope} .language-add-input`, text);
  const enabled = await app.page.isEnabled(`${scope} .language-add-button`);
  const error = await app.page.$(`${scope} .language-add-error`);
  return { enabled, message: error ? (await error.textContent()).trim() : "" };
}

test("off-hours: the last day stays, equal hours are refused and overnight kept, languages checked; the save stores it all", async () => {
  const app = await openSection("off-hours");
  const scope = "#settings-section-off-hours";
  try {
    // Off: no marks at all.
    await app.page.fill(".off-hours-end", "09:00");
    assert.equal(await shown(app, RANGE), false);
    await app.page.click(`${scope} .toggle-row input`);
    assert.equal(await shown(app, RANGE), true);
    assert.equal((await app.page.textContent(RANGE)).trim(), "Choose at least one business day and a valid business-hours range.");
    await app.page.fill(".off-hours-start", "22:00");
    await app.page.fill(".off-hours-end", "06:00");
    assert.equal(await shown(app, RANGE), false);

    for (const day of [1, 2, 3, 4]) await app.page.click(`.off-hours-day[data-day='${day}']`);
    assert.deepEqual(await pressedDays(app), [5]);
    await app.page.click(".off-hours-day[data-day='5']");
    assert.deepEqual(await pressedDays(app), [5], "the last day cannot be removed");
    await app.page.click(".off-hours-day[data-day='7']");
    await app.page.click(".off-hours-day[data-day='2']");
    assert.deepEqual(await pressedDays(app), [2, 5, 7]);
    assert.equal(await app.page.getAttribute(".off-hours-day[data-day='7']", "title"), "Sunday");

    const cases = [
      ["x1", false, "Enter a valid language code, such as fr, ja, or pt-BR."],
      ["en", false, "This language is already configured."],
      ["fr", true, ""],
    ];
    for (const [text, enabled, message] of cases) {
      assert.deepEqual(await typeLanguage(app, scope, text), { enabled, message }, text);
    }
    // Every language of the shared language list that is not configured yet is offered.
    const offered = () => app.page.$$eval(`${scope} datalist option`, (options) => options.map((option) => option.value));
    const all = await app.page.evaluate(async () => (await import("/pages/contacts/options.js")).LANGUAGE_OPTIONS.map((o) => o.code));
    assert.ok(all.length > 180);
    const before = await offered();
    const configured = await app.page.$$eval(`${scope} [data-language]`, (cards) => cards.map((card) => card.dataset.language.toLowerCase()));
    assert.ok(configured.length > 0);
    assert.deepEqual([...before].sort(), all.filter((code) => !configured.includes(code)).sort());
    await app.page.click(`${scope} .language-add-button`);
    assert.equal(await app.page.inputValue(`${scope} .language-add-input`), "");
    assert.equal((await offered()).length, before.length - 1);
    assert.equal((await offered()).includes("fr"), false);
    for (const text of ["fr", "FR"]) {
      assert.deepEqual(await typeLanguage(app, scope, text), { enabled: false, message: "This language is already configured." }, text);
    }
    await typeLanguage(app, scope, "pt_br");
    await app.page.press(`${scope} .language-add-input`, "Enter");
    const card = (code) => `.off-hours-reply[data-language='${code}']`;
    assert.equal((await app.page.textContent(`${card("pt-BR")} .language-card-header strong`)).trim(), "Brazilian Portuguese");
    assert.equal(await app.page.getAttribute(card("fr"), "class"), "language-card off-hours-reply is-invalid");
    assert.equal((await app.page.textContent(`${card("fr")} .field-error`)).trim(), "Complete this reply before saving.");
    await app.page.fill(`${card("fr")} input`, "Nous avons reçu votre message");
    await app.page.fill(`${card("fr")} textarea`, "Merci, nous répondrons bientôt.");
    await app.page.fill(`${card("pt-BR")} input`, "Recebemos sua mensagem");
    await app.page.fill(`${card("pt-BR")} textarea`, "Obrigado, responderemos em breve.");
    assert.equal(await app.page.$$eval(".off-hours-reply.is-invalid", (n) => n.length), 0);

    // Removing the default language makes the first remaining one the default.
    await app.page.selectOption(".off-hours-default-language", "fr");
    await app.page.click(`${card("fr")} .language-remove`);
    assert.equal(await app.page.inputValue(".off-hours-default-language"), "en");
    await app.page.selectOption(".off-hours-default-language", "pt-BR");
    assert.equal(await app.page.getAttribute(`${card("pt-BR")} .language-remove`, "aria-label"), "Remove language Brazilian Portuguese");

    const call = await save(app);
    assert.equal(call.error, undefined);
    // Sent in the order the languages were added; the backend keeps its maps in byte order of the key.
    assert.deepEqual(Object.keys(call.args.settings.offHoursReplies), ["en", "ms", "zh", "pt-BR"]);
    const stored = await app.host.call("get_settings");
    assert.equal(stored.offHoursAutoReplyEnabled, true);
    assert.deepEqual(stored.offHoursBusinessDays, [2, 5, 7]);
    assert.deepEqual([stored.offHoursBusinessStart, stored.offHoursBusinessEnd], ["22:00", "06:00"]);
    assert.deepEqual(Object.keys(stored.offHoursReplies), ["en", "ms", "pt-BR", "zh"]);
    assert.deepEqual(stored.offHoursReplies["pt-BR"], { subject: "Recebemos sua mensagem", body: "Obrigado, responderemos em breve." });
    assert.equal(stored.offHoursDefaultLanguage, "pt-BR");
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("unsubscribe: footers stored per language, the preview falls back to the application language, switching off clears marks and keeps texts", async () => {
  const app = await openSection("unsubscribe");
  const scope = "#settings-section-unsubscribe";
  const card = (code) => `.unsubscribe-footer[data-language='${code}']`;
  const previewText = async () => (await app.page.textContent(".unsubscribe-preview-text")).trim();
  const english = "Reply STOP to stop receiving these emails.";
  try {
    assert.equal(await app.page.inputValue(".unsubscribe-preview-language"), "en");
    assert.equal(await previewText(), english);
    await app.page.click(`${scope} .toggle-row input`);
    await typeLanguage(app, scope, "pt-BR");
    await app.page.click(`${scope} .language-add-button`);
    assert.equal(await app.page.getAttribute(card("pt-BR"), "class"), "language-card unsubscribe-footer is-invalid");
    assert.equal((await app.page.textContent(`${card("pt-BR")} .field-error`)).trim(), "Complete this footer before saving.");
    assert.equal((await typeLanguage(app, scope, "PT-br")).message, "This language is already configured.");

    // pt-BR has no text and there is no footer keyed pt: the application language's footer is shown.
    await app.page.selectOption(".unsubscribe-preview-language", "pt-BR");
    assert.equal(await previewText(), english);
    assert.notEqual(await app.page.getAttribute(".unsubscribe-preview-text", "data-i18n-skip"), null);

    await app.page.click(`${scope} .toggle-row input`);
    assert.equal(await app.page.$$eval(".unsubscribe-footer.is-invalid", (n) => n.length), 0);
    assert.equal(await app.page.inputValue(`${card("en")} textarea`), english);
    assert.equal(await app.page.$(`${card("pt-BR")} .field-error`), null);

    await app.page.fill(`${card("pt-BR")} textarea`, "Responda STOP para não receber mais estes e-mails.");
    assert.equal(await previewText(), "Responda STOP para não receber mais estes e-mails.");
    await app.page.focus(`${card("ms")} textarea`);
    assert.equal(await app.page.inputValue(".unsubscribe-preview-language"), "ms");
    assert.equal(await previewText(), "Balas STOP untuk berhenti menerima e-mel ini.");
    // Removing the previewed language moves the preview to the first remaining one.
    await app.page.click(`${card("ms")} .language-remove`);
    assert.equal(await app.page.inputValue(".unsubscribe-preview-language"), "en");

    await app.page.click(`${scope} .toggle-row input`);
    const call = await save(app);
    assert.deepEqual(Object.keys(call.args.settings.unsubscribeFooters), ["en", "zh-CN", "pt-BR"]);
    const stored = await app.host.call("get_settings");
    assert.equal(stored.unsubscribeMonitoringEnabled, true);
    assert.deepEqual(stored.unsubscribeFooters, {
      en: english,
      "zh-CN": "回复 STOP 以停止接收这些电子邮件。",
      "pt-BR": "Responda STOP para não receber mais estes e-mails.",
    });
  } finally {
    await app.close();
  }
});

// A zone away from UTC, for the browser and the host alike: the business hours are read on its clock.
const ZONE = "Asia/Kuala_Lumpur";
const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

// The desk's sending account on the SMTP fixture with its inbox on Dovecot, answered by a rule outside
// off hours; two senders saved as contacts with their languages.
async function seedDesk(host) {
  const csv = "name,host,port,security,username,password,from_email\n" +
    ["Desk", "127.0.0.1", sink.port, "none", DESK.email, DESK.password, DESK.email].join(",");
  await host.call("import_smtp_accounts", { input: { filename: "accounts.csv", content: csv } });
  const [account] = await host.call("list_smtp_accounts");
  sql(host, `UPDATE smtp_accounts SET is_verified = 1 WHERE id = ${account.id};`);
  await host.call("save_imap_account", {
    input: { smtpAccountId: account.id, host: "127.0.0.1", port: dovecot.tlsPort, security: "tls", username: DESK.email,
      password: "", mailbox: "INBOX", useSmtpPassword: true, enabled: true },
  });
  const rule = await host.call("save_auto_reply_rule", {
    input: { id: null, name: "Anything", priority: 1, matchMode: "any", conditions: [{ field: "subject", operator: "contains", value: "a" }],
      translations: { en: { subject: "", body: "Rule reply." } }, defaultLanguage: "en", noteTemplate: "", attachmentResourceIds: [], enabled: true },
  });
  await host.call("save_auto_reply_assignment", {
    input: { smtpAccountId: account.id, mode: "rule", enabled: true, agentIds: [], ruleIds: [rule.id] },
  });
  const list = await createList(host, "Clients");
  await importRows(host, list.id, [
    { email: "anna@client.test", first_name: "Anna", language: "English", language_code: "en" },
    { email: "bruno@client.test", first_name: "Bruno", language: "German", language_code: "de" },
  ]);
}

const messageIdOf = (address) => `<question.${address}>`;
const incoming = (name, address, subject) =>
  [`From: ${name} <${address}>`, `To: ${DESK.email}`, `Subject: ${subject}`, `Date: ${new Date().toUTCString()}`,
    `Message-ID: ${messageIdOf(address)}`, "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "",
    "Could you call me back about my order?", ""].join("\r\n");

test("saved off-hours settings answer a sender in the contact's language, and in the default language otherwise", async () => {
  const app = await openSection("off-hours", {
    env: { QUILLMARSH_IMAP_CA_FILE: dovecot.caFile, TZ: ZONE },
    timezoneId: ZONE,
    before: seedDesk,
  });
  const scope = "#settings-section-off-hours";
  const card = (code) => `.off-hours-reply[data-language='${code}']`;
  try {
    const page = app.page;
    // Every day is a business day but today, in the zone of both the browser and the host: now is off hours.
    const today = WEEKDAYS.indexOf(new Intl.DateTimeFormat("en-US", { timeZone: ZONE, weekday: "short" }).format(new Date())) + 1;
    assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), ZONE);
    const businessDays = [1, 2, 3, 4, 5, 6, 7].filter((day) => day !== today);
    await page.click(`${scope} .toggle-row input`);
    const pressed = await pressedDays(app);
    for (const day of businessDays.filter((d) => !pressed.includes(d))) await page.click(`.off-hours-day[data-day='${day}']`);
    if (pressed.includes(today)) await page.click(`.off-hours-day[data-day='${today}']`);
    assert.deepEqual(await pressedDays(app), businessDays);
    await page.fill(".off-hours-start", "08:30");
    await page.fill(".off-hours-end", "17:30");
    for (const code of ["ms", "zh"]) await page.click(`${card(code)} .language-remove`);
    await typeLanguage(app, scope, "fr");
    await page.click(`${scope} .language-add-button`);
    const replies = {
      en: { subject: "We are closed right now", body: "Thanks for writing. The desk opens again at 08:30." },
      fr: { subject: "Nous sommes fermes", body: "Merci de votre message. Nous ouvrons de nouveau a 08:30." },
    };
    for (const [code, reply] of Object.entries(replies)) {
      await page.fill(`${card(code)} input`, reply.subject);
      await page.fill(`${card(code)} textarea`, reply.body);
    }
    await page.selectOption(".off-hours-default-language", "fr");
    const call = await save(app);
    assert.equal(call.error, undefined);
    const stored = await app.host.call("get_settings");
    assert.deepEqual(
      [stored.offHoursAutoReplyEnabled, stored.offHoursBusinessDays, stored.offHoursBusinessStart, stored.offHoursBusinessEnd,
        stored.offHoursDefaultLanguage, stored.offHoursReplies],
      [true, businessDays, "08:30", "17:30", "fr", replies],
    );

    // Two messages reach the desk's inbox; the Inbox page's refresh synchronises it and runs the reply pass.
    dovecot.deliver(DESK.email, incoming("Anna", "anna@client.test", "A question"));
    dovecot.deliver(DESK.email, incoming("Bruno", "bruno@client.test", "Another question"));
    await openInbox(app);
    await page.click(".inbox-floating-actions .secondary-button");
    const answers = await eventually(() => {
      const sent = sink.messages().filter((m) => m.mail_from === DESK.email);
      return sent.length === 2 ? sent : null;
    }, "two off-hours replies", 30000);
    const header = (m, name) => new RegExp(`^${name}: (.*)$`, "m").exec(m.data)?.[1].trim();
    const received = Object.fromEntries(answers.map((m) => {
      const subject = header(m, "Subject");
      const language = subject === replies.en.subject ? "en" : "fr";
      // The reply is dated on the host's clock, in the zone the hours are read in.
      return [m.rcpt_tos[0], { subject, body: readableText(m.data).includes(replies[language].body), zone: header(m, "Date").slice(-5),
        inReplyTo: header(m, "In-Reply-To"), autoSubmitted: header(m, "Auto-Submitted") }];
    }));
    const reply = (address, language) => ({ subject: replies[language].subject, body: true, zone: "+0800",
      inReplyTo: messageIdOf(address), autoSubmitted: "auto-replied" });
    assert.deepEqual(received, { "anna@client.test": reply("anna@client.test", "en"), "bruno@client.test": reply("bruno@client.test", "fr") });
    // The history row turns to sent once the server has answered the send.
    const history = async () => (await app.host.call("list_auto_reply_history", {})).map((h) => [h.senderEmail, h.mode, h.status]).sort();
    const expected = [["anna@client.test", "off_hours", "sent"], ["bruno@client.test", "off_hours", "sent"]];
    await eventually(async () => JSON.stringify(await history()) === JSON.stringify(expected), "both replies recorded as sent")
      .catch(async () => assert.deepEqual(await history(), expected));
    await eventually(() => app.callsOf("sync_imap_accounts").some((c) => c.answered && !c.error), "the page's refresh answered");
    // One reply each, whichever pass (the page's refresh or the host's own mail check) took the message up.
    assert.equal(sink.messages().filter((m) => m.mail_from === DESK.email).length, 2);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
