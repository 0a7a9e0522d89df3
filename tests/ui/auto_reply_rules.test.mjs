// The Rule builder: checks before saving, languages, saving, attachments of a saved rule, the local test
// (no backend call), the discard questions, and assigning the rule to a receive account.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, App, openApp, callModule } from "./harness/index.mjs";
import { seedReceiveAccounts, openAutoReply, openTab, notice } from "./harness/auto_reply.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const autoReplyCalls = (app) => app.calls.filter((call) => call.name.includes("auto_reply"));

test("a rule is checked in order, saved, tested locally and assigned to an account", async () => {
  const app = new App();
  await app.open(browser, { accepted: true, viewport: { width: 1400, height: 2400 }, before: (host) => seedReceiveAccounts(host, [["Support desk", "support@example.com"]]) });
  try {
    const page = app.page;
    await openAutoReply(app);
    await openTab(app, "rules");
    assert.equal((await page.textContent(".rule-editor-panel h2")).trim(), "Create rule");
    assert.ok(await page.isDisabled('button:has-text("Add attachment")'), "no attachments before the first save");

    // The first failing check is the one reported; nothing is sent.
    const name = page.locator(".rule-basics input[type=text]");
    const priority = page.locator(".rule-basics input[type=number]");
    const value = page.locator('[aria-label="Condition value"]');
    const body = page.locator(".rule-language-panel textarea");
    const steps = [
      [async () => {}, "Enter a rule name."],
      [() => name.fill("Refunds <b>desk</b>"), "Complete every rule condition."],
      [() => priority.fill("10001"), "Priority must be between 0 and 10000."],
      [() => priority.fill("2.5"), "Priority must be between 0 and 10000."],
      [() => priority.fill(""), "Complete every rule condition."],
      [() => value.fill("   "), "Complete every rule condition."],
      [() => value.fill("refund"), "Enter a reply message for English or remove that language."],
    ];
    for (const [step, expected] of steps) {
      await step();
      await page.click('button:has-text("Save rule")');
      await notice(app, "Operation failed: " + expected);
    }
    assert.equal(app.callsOf("save_auto_reply_rule").length, 0);
    await priority.fill("5");

    // Languages: normalised on the way in, duplicates and bad codes refused.
    const language = page.locator(".rule-language-input");
    const addLanguage = async (text) => {
      await language.fill(text);
      await language.press("Enter");
    };
    await addLanguage("pt_br");
    await addLanguage("PT-BR");
    await notice(app, "Operation failed: That reply language is already configured.");
    for (const bad of ["x", "abcdefghi", "e1"]) {
      await addLanguage(bad);
      await notice(app, "Operation failed: Enter a valid language code, such as fr, ja, or pt-BR.");
    }
    await addLanguage("zh-hant-tw");
    const tabs = () => page.$$eval(".rule-language-tab", (nodes) => nodes.map((n) => n.dataset.code));
    assert.deepEqual(await tabs(), ["en", "pt-BR", "zh-Hant-TW"]);
    assert.equal(await page.getAttribute(".rule-language-tab.is-active", "data-code"), "zh-Hant-TW");
    app.confirmAnswers.push(true);
    await page.click('button:has-text("Remove language")');
    assert.deepEqual(await tabs(), ["en", "pt-BR"]);
    assert.match(app.confirmQuestions.at(-1), /^Remove .+ from this rule\?$/);
    assert.equal(await page.getAttribute(".rule-language-tab.is-active", "data-code"), "en");
    await body.fill("We have your refund request.");
    await page.click('.rule-language-tab[data-code="pt-BR"]');
    await body.fill("Recebemos o seu pedido.");
    await page.selectOption(".rule-defaults select", "pt-BR");
    await page.fill(".rule-defaults input", "Refund asked: {{subject}} by {{email}}");

    await page.click('button:has-text("Save rule")');
    await notice(app, "Auto-reply rule saved.");
    const [saveCall] = app.callsOf("save_auto_reply_rule");
    assert.deepEqual(saveCall.args.input, {
      id: null,
      name: "Refunds <b>desk</b>",
      priority: 5,
      matchMode: "all",
      conditions: [{ field: "subject", operator: "contains", value: "refund" }],
      translations: { en: { subject: "", body: "We have your refund request." }, "pt-BR": { subject: "", body: "Recebemos o seu pedido." } },
      defaultLanguage: "pt-BR",
      noteTemplate: "Refund asked: {{subject}} by {{email}}",
      attachmentResourceIds: [],
      enabled: true,
    });
    const ruleId = saveCall.answer.id;
    assert.equal((await page.textContent(".rule-editor-panel h2")).trim(), "Edit rule");
    // The name is shown as text, never as markup.
    assert.equal((await page.textContent(".rule-card.is-active strong")).trim(), "Refunds <b>desk</b>");
    assert.equal(await page.$(".rule-card b"), null);
    assert.equal(await page.$(".unsaved-indicator"), null);

    // An attachment of the saved rule is selected at once and makes the rule dirty until saved.
    const file = path.join(app.host.folder, "price list.pdf");
    fs.writeFileSync(file, Buffer.alloc(1500, 7));
    app.openAnswers.push(file);
    await page.click('button:has-text("Add attachment")');
    await notice(app, "Attachment added and selected. Save the rule to apply it.");
    assert.deepEqual(app.dialogs.at(-1).options, { directory: false, multiple: false, title: "Select an attachment" });
    assert.equal((await page.innerText(".resource-row")).replace(/\s+/g, " ").trim(), "price list.pdf 2 KB");
    assert.ok(await page.isChecked(".resource-row input[type=checkbox]"));
    await page.waitForSelector(".unsaved-indicator");
    await page.click('button:has-text("Save rule")');
    await notice(app, "Auto-reply rule saved.");
    const resourceId = app.callsOf("add_auto_reply_resource")[0].answer.id;
    assert.deepEqual(app.callsOf("save_auto_reply_rule")[1].args.input.attachmentResourceIds, [resourceId]);
    // Deleting it from a clean rule leaves the rule clean.
    app.confirmAnswers.push(true);
    await page.click('[aria-label="Delete attachment"]');
    await notice(app, "Managed attachment deleted.");
    assert.equal(app.confirmQuestions.at(-1), "This attachment is included in the reply. Remove it from the rule and delete the managed copy?");
    assert.equal((await page.textContent(".resource-empty")).trim(), "No reply attachments added.");
    assert.equal(await page.$(".unsaved-indicator"), null);

    // The local test answers from the page alone.
    await page.click(".rule-tester summary");
    await page.fill('.rule-tester input[type=email]', "Buyer@Shop.example");
    await page.fill(".rule-tester .field--wide input", "  REFUND   please ");
    await page.fill(".rule-tester input[placeholder='pt-BR']", "pt-PT");
    const before = autoReplyCalls(app).length;
    await page.click('button:has-text("Run test")');
    const result = page.locator(".rule-test-result");
    assert.equal(await result.getAttribute("class"), "rule-test-result is-match");
    const lines = (await result.innerText()).split("\n").map((line) => line.trim()).filter(Boolean);
    assert.deepEqual(lines, [
      "This rule matches the sample message.",
      "✓ Condition 1",
      "Winning rule: Refunds <b>desk</b> · Priority 5",
      "Selected reply language: pt-BR",
      "Re: REFUND   please",
      "Recebemos o seu pedido.",
      "Contact note: Refund asked:   REFUND   please  by Buyer@Shop.example",
    ]);
    // Disabled, the rule still reports its own match but no enabled rule wins.
    await page.click(".rule-actions .toggle-row input");
    assert.equal(await page.$(".rule-test-result"), null, "an edit clears the result");
    await page.fill(".rule-tester input[placeholder='pt-BR']", "");
    await page.click('button:has-text("Run test")');
    assert.deepEqual(
      (await result.innerText()).split("\n").map((line) => line.trim()).filter(Boolean).slice(0, 3),
      ["This rule matches the sample message.", "✓ Condition 1", "No enabled rule matches this sample."],
    );
    assert.equal(autoReplyCalls(app).length, before, "the local test calls no command");

    // Discard questions: leaving the tab or the rule while it is dirty, declined then accepted.
    await page.waitForSelector(".unsaved-indicator");
    app.confirmAnswers.push(false);
    await openTab(app, "history");
    assert.equal(app.confirmQuestions.at(-1), "Discard unsaved rule changes?");
    assert.equal(await page.getAttribute(".auto-reply-tab.is-active", "data-tab"), "rules");
    app.confirmAnswers.push(false);
    await page.click('button:has-text("New rule")');
    assert.equal(app.confirmQuestions.at(-1), "Discard unsaved rule changes?");
    assert.equal((await page.textContent(".rule-editor-panel h2")).trim(), "Edit rule");
    app.confirmAnswers.push(true);
    await page.click('button:has-text("New rule")');
    assert.equal((await page.textContent(".rule-editor-panel h2")).trim(), "Create rule");
    const asked = app.confirmQuestions.length;
    await openTab(app, "accounts");
    assert.equal(app.confirmQuestions.length, asked, "a clean rule leaves without a question");

    // Assignment: rule mode needs a rule; the picker lists the enabled rule with its priority.
    const card = page.locator(".assignment-card");
    assert.equal((await card.locator(".assignment-card-header").innerText()).replace(/\s+/g, " ").trim(), "SU Support desk support@example.com");
    await card.locator(".assignment-mode").selectOption("rule");
    assert.equal((await card.locator(".assignment-picker-summary").innerText()).trim(), "None selected");
    assert.equal((await card.locator(".assignment-warning").innerText()).trim(), "Select at least one enabled rule.");
    assert.ok(await card.locator('button:has-text("Save assignment")').isDisabled());
    await card.locator(".assignment-picker-summary").click();
    assert.equal((await card.locator(".assignment-picker-option").innerText()).replace(/\s+/g, " ").trim(), "Refunds <b>desk</b> Priority 5");
    await card.locator(".assignment-picker-option input").check();
    await page.click(".auto-reply-intro");
    assert.equal(await card.locator(".assignment-picker-list").count(), 0, "a press outside closes the picker");
    assert.equal((await card.locator(".assignment-picker-summary").innerText()).trim(), "Refunds <b>desk</b>");
    await card.locator('button:has-text("Save assignment")').click();
    await notice(app, "Account auto-reply assignment saved.");
    assert.deepEqual(app.callsOf("save_auto_reply_assignment")[0].args.input, {
      smtpAccountId: 1,
      accountName: "Support desk",
      accountEmail: "support@example.com",
      mode: "rule",
      enabled: true,
      agentIds: [],
      ruleIds: [ruleId],
    });
    const [stored] = await app.host.call("list_auto_reply_assignments");
    assert.deepEqual([stored.mode, stored.enabled, stored.ruleIds], ["rule", true, [ruleId]]);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("the local test's edge cases, and removing the default language", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    const page = app.page;
    await openAutoReply(app);
    const logic = (name, ...args) => callModule(page, "/pages/auto-reply/rule_logic.js", name, ...args);
    const rule = (fields) => ({ id: null, name: "Draft", priority: 10, matchMode: "all", translations: { en: { subject: "", body: "Hi" } },
      defaultLanguage: "en", noteTemplate: "", attachmentResourceIds: [], enabled: true, ...fields });
    const sample = (fields) => ({ sender: "buyer@shop.example", subject: "Order", body: "", language: "", ...fields });
    const condition = (field, operator, value) => ({ field, operator, value });
    // [what, edited rule, saved rules, sample, matches, winner name or null]
    const cases = [
      ["a sender without an at sign has no domain", rule({ conditions: [condition("domain", "contains", "shop")] }), [],
        sample({ sender: "buyer" }), false, null],
      ["the language is compared normalised", rule({ conditions: [condition("language", "equals", "PT-br ")] }), [],
        sample({ language: "pt-BR" }), true, "Draft"],
      ["an empty sample language reads the rule's default", rule({ defaultLanguage: "pt-BR",
        translations: { "pt-BR": { subject: "", body: "Olá" } }, conditions: [condition("language", "equals", "pt-br")] }), [],
        sample(), true, "Draft"],
      ["a disabled rule matches but never wins", rule({ enabled: false, conditions: [condition("subject", "starts_with", "ord")] }), [],
        sample(), true, null],
      ["a saved rule of the same priority wins over an unsaved one",
        rule({ conditions: [condition("subject", "ends_with", "DER")], matchMode: "any" }),
        [{ ...rule({ conditions: [condition("sender", "contains", "@shop")] }), id: 4, name: "Shop" }], sample(), true, "Shop"],
      ["a disabled saved rule is no candidate",
        rule({ conditions: [condition("body", "equals", "")] }),
        [{ ...rule({ conditions: [condition("sender", "contains", "@")], enabled: false }), id: 4, name: "Off" }], sample(), true, "Draft"],
    ];
    for (const [what, edited, saved, message, matches, winner] of cases) {
      const result = await logic("testRule", edited, saved, message);
      assert.equal(result.matches, matches, what);
      assert.equal(result.winner?.name ?? null, winner, what);
    }
    // The sample goes into the note as typed, "$&" included.
    const noted = await logic("testRule", rule({ noteTemplate: "{{subject}} / {{email}}", conditions: [condition("subject", "contains", "$")] }),
      [], sample({ subject: "Cost $& more", sender: "a$1@b.example" }));
    assert.equal(noted.reply.note, "Cost $& more / a$1@b.example");
    const pick = (translations, wanted) => logic("pickRuleTranslation", translations, wanted, "en").then((r) => r?.code ?? null);
    assert.equal(await pick({ de: { body: "Hallo" }, en: { body: "Hello" } }, "de-AT"), "de");
    assert.equal(await pick({ de: { body: " " }, en: { body: "Hello" } }, "de-AT"), "en");
    assert.equal(await pick({ de: { body: "" }, fr: { body: "Salut" } }, "it"), "fr");
    assert.equal(await pick({ de: { body: "" } }, "de"), null);
    for (const [own, original, expected] of [["", " RE: Order ", "RE: Order"], ["", "Order", "Re: Order"], [" Thanks ", "Order", "Thanks"]]) {
      assert.equal(await logic("ruleReplySubject", own, original), expected);
    }
    // The picker's summary counts only ids among its options, names in the options' order.
    const options = [{ id: 1, name: "A" }, { id: 2, name: "B" }, { id: 3, name: "C" }];
    for (const [selected, expected] of [[[], "None selected"], [[99], "None selected"], [[2, 1, 99], "A, B"], [[3, 1, 2], "3 selected"]]) {
      assert.equal(await callModule(page, "/pages/auto-reply/multi_select.js", "pickerSummary", options, selected, "en"), expected);
    }
    // The editor refuses more than 35 characters even when the tag itself would be valid.
    const language = (text) => callModule(page, "/pages/auto-reply/languages.js", "normalizeReplyLanguage", text);
    assert.equal(await language(" en-abcdefgh-abcdefgh-abcdefgh-abcde "), "en-abcdefgh-abcdefgh-abcdefgh-abcde");
    assert.equal(await language("en_abcdefgh_abcdefgh_abcdefgh_abcdef"), "");

    // Removing the default language makes the first remaining one the default.
    await openTab(app, "rules");
    await page.fill(".rule-language-input", "fr");
    await page.click('button:has-text("Add language")');
    await page.selectOption(".rule-defaults select", "fr");
    app.confirmAnswers.push(true);
    await page.click('button:has-text("Remove language")');
    assert.equal(await page.inputValue(".rule-defaults select"), "en");
    // With one language left removing is refused.
    await page.click('button:has-text("Remove language")');
    await notice(app, "Operation failed: A rule must keep at least one reply language.");
    assert.equal(app.confirmQuestions.length, 1);
  } finally {
    await app.close();
  }
});
