// The off-hours and unsubscribe sections of Settings: days, hours and reply languages with their rules,
// footers with the preview's fallback, marks only while a feature is on, and what "Save settings" stores.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { openOfficePage } from "./harness/office_navigation.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openSection(id) {
  const app = await openApp(browser, { accepted: true });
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
    assert.equal(await app.page.getAttribute(".off-hours-day[data-day='7']", "aria-label"), "Sunday");

    const cases = [
      ["x1", false, "Enter a valid language code, such as fr, ja, or pt-BR."],
      ["en", false, "This language is already configured."],
      ["fr", true, ""],
    ];
    for (const [text, enabled, message] of cases) {
      assert.deepEqual(await typeLanguage(app, scope, text), { enabled, message }, text);
    }
    await app.page.click(`${scope} .language-add-button`);
    assert.equal(await app.page.inputValue(`${scope} .language-add-input`), "");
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
