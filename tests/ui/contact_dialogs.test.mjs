// The contact editor, the bulk dialog, the import dialog and the exports against the real host.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openApp, App, eventually } from "./harness/index.mjs";
import { createList, importRows, openContactsPage, tableEmails, waitForNotice } from "./harness/contacts.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const EDITOR = ".standard-contact-form";

function csvFile(name, text) {
  return { name, mimeType: name.toLowerCase().endsWith(".txt") ? "text/plain" : "text/csv", buffer: Buffer.from(text) };
}

// Each test has its own command host and browser context, so they run side by side.
describe("contact dialogs", { concurrency: 3 }, () => {
  test("the editor's checks come in order, then the backend's, and a valid contact is saved", async () => {
    let list;
    const app = await openApp(browser, {
      accepted: true,
      before: async (host) => {
        list = await createList(host, "News");
        await importRows(host, list.id, [{ email: "taken@example.com", first_name: "T", last_name: "Aken" }]);
      },
    });
    const page = app.page;
    const field = (label) =>
      page.locator(`${EDITOR} label.field:has(> span:text-is("${label}"))`).locator("input, textarea, select").first();
    const message = () => page.textContent(`${EDITOR} .import-warning p`).then((text) => text.trim());
    try {
      await openContactsPage(app);
      await page.click('.contacts-action-row button:has-text("Add contact")');
      await page.waitForSelector(EDITOR);
      await page.click(`${EDITOR} .more-fields-button`);
      const save = `${EDITOR} button[type="submit"]`;
      for (const [label, value, expected] of [
        [null, null, "First name is required."],
        ["First Name *", "Ann", "Last name is required."],
        ["Last Name *", "Lee", "Enter a valid email address."],
        ["Email *", "ann@nodot", "Enter a valid email address."],
        ["Email *", "ann@example.com", null],
        ["Phone number", "+0 123 456 789", "Phone must use E.164 format, such as +6591234567."],
        ["Phone number", "+65 (9123) 45-67", null],
        ["Currency", "s1g", "Currency must be a three-letter code."],
      ]) {
        if (label) await field(label).fill(value);
        if (expected === null) continue;
        await page.click(save);
        assert.equal(await message(), expected, `${label} ${value}`);
      }
      // A change clears the message; currency is upper-cased with anything but letters dropped.
      assert.equal(await field("Currency").inputValue(), "SG");
      await field("Currency").fill("sgd");
      assert.equal(await page.$(`${EDITOR} .import-warning`), null);
      assert.equal(await field("Currency").inputValue(), "SGD");
      assert.equal(await field("Display Name").inputValue(), "Ann Lee");

      const countryHelp = () => page.textContent(`${EDITOR} label:has(input[list="quillmarsh-country-options"]) small`);
      await field("Country").fill("Fran");
      assert.equal((await countryHelp()).trim(), "Search by full country name.");
      await field("Country").fill("FRANCE");
      assert.equal((await countryHelp()).trim(), "Saved as FRANCE (FR)");
      assert.equal(await field("Birthday").getAttribute("max"), new Date().toISOString().slice(0, 10));

      await page.click(save);
      await waitForNotice(app, "Contact saved.");
      const input = app.callsOf("save_contact")[0].args.input;
      assert.equal(input.listId, list.id);
      assert.equal(input.countryCode, "FR");
      assert.equal(input.phone, "+65 (9123) 45-67");
      assert.equal(input.displayNameCustom, false);
      assert.equal(await page.$(EDITOR), null);
      await eventually(async () => (await tableEmails(page)).includes("ann@example.com"), "saved row");

      // The backend's refusal shows through the notice; the dialog stays with what was typed.
      await page.click('.contacts-action-row button:has-text("Add contact")');
      await field("First Name *").fill("Tim");
      await field("Last Name *").fill("Aken");
      await field("Email *").fill("taken@example.com");
      await page.click(save);
      await waitForNotice(app, "Operation failed: Another contact already uses this email address or phone number.");
      assert.equal(await field("Email *").inputValue(), "taken@example.com");
    } finally {
      await app.close();
    }
  });

  test("a bulk change writes the country with its code and merges custom values", async () => {
    const app = await openApp(browser, {
      accepted: true,
      before: async (host) => {
        const list = await createList(host, "News");
        for (const key of ["tier", "keep"]) {
          await host.call("save_contact_custom_field", { input: { id: null, label: key, key, fieldType: "text", options: [] } });
        }
        await importRows(host, list.id, [
          { email: "a@example.com", first_name: "A", last_name: "A", country: "Germany", country_code: "DE", "custom.tier": "gold", "custom.keep": "x" },
          { email: "b@example.com", first_name: "B", last_name: "B", country: "Germany", country_code: "DE", "custom.keep": "y" },
        ]);
      },
    });
    const page = app.page;
    const dialog = '.modal:has-text("Modify selected contacts")';
    try {
      await openContactsPage(app);
      await eventually(async () => (await tableEmails(page)).length === 2, "rows");
      await page.check('input[aria-label="Select all visible contacts"]');
      await page.click('.bulk-action-bar button:text-is("Modify")');
      await page.waitForSelector(dialog);
      const update = `${dialog} .dialog-actions .primary-button`;
      assert.equal((await page.textContent(update)).trim(), "Update 2 contacts");
      assert.equal(await page.isDisabled(update), true);
      assert.equal((await page.textContent(`${dialog} .bulk-ready-hint`)).trim(), "Unchecked fields remain unchanged.");
      // Typing into a field ticks its box and readies Update; unticking keeps what was typed out of the change.
      const purposeBox = `${dialog} .bulk-field-row:has-text("Purpose") input[type="checkbox"]`;
      await page.fill(`${dialog} input[aria-label="Purpose"]`, "Newsletter");
      assert.equal(await page.isChecked(purposeBox), true);
      assert.equal(await page.isDisabled(update), false);
      assert.equal(await page.$(`${dialog} .bulk-ready-hint`), null);
      await page.uncheck(purposeBox);
      assert.equal(await page.isDisabled(update), true);

      await page.check(`${dialog} .bulk-field-row:has-text("Country") input[type="checkbox"]`);
      const country = `${dialog} input[aria-label="Country"]`;
      await page.fill(country, "Fran");
      await page.click(`${dialog} .modal-header h2`);
      assert.equal(await page.inputValue(country), "");
      await page.fill(country, "France");
      await page.click(`${dialog} .modal-header h2`);
      assert.equal(await page.inputValue(country), "France");

      await page.check(`${dialog} .bulk-custom-header input[type="checkbox"]`);
      await page.click(`${dialog} button:has-text("Add value")`);
      await page.click(`${dialog} button:has-text("Add value")`);
      const rows = [["Tier ", "silver"], ["  tier", "platinum"], ["Loyalty  level", "high"]];
      for (const [index, [key, value]] of rows.entries()) {
        await page.fill(`${dialog} .bulk-custom-row >> nth=${index} >> input[placeholder="field_name"]`, key);
        await page.fill(`${dialog} .bulk-custom-row >> nth=${index} >> input[placeholder="Personalized value"]`, value);
      }
      await page.click(update);
      await waitForNotice(app, "2 contacts updated.");
      const input = app.callsOf("bulk_update_contacts")[0].args.input;
      assert.deepEqual(
        { ...input, contactIds: undefined },
        { contactIds: undefined, country: "France", countryCode: "FR", customFields: { tier: "platinum", loyalty_level: "high" } },
      );
      const stored = await app.host.call("list_contacts", { query: { listId: null, limit: 10 } });
      const byEmail = Object.fromEntries(stored.map((contact) => [contact.email, contact]));
      assert.deepEqual(byEmail["a@example.com"].customFields, { tier: "platinum", keep: "x", loyalty_level: "high" });
      assert.deepEqual(byEmail["b@example.com"].customFields, { tier: "platinum", keep: "y", loyalty_level: "high" });
      assert.deepEqual(stored.map((contact) => [contact.country, contact.countryCode]), [["France", "FR"], ["France", "FR"]]);
    } finally {
      await app.close();
    }
  });

  test("a bulk country the rule clears unticks its box: the stored countries stay as they were", async () => {
    const app = await openApp(browser, {
      accepted: true,
      before: async (host) => {
        const list = await createList(host, "News");
        await importRows(host, list.id, ["a", "b", "c"].map((name) => (
          { email: `${name}@example.com`, first_name: name, last_name: name, country: "Singapore", country_code: "SG", purpose: "Old" })));
      },
    });
    const page = app.page;
    const dialog = '.modal:has-text("Modify selected contacts")';
    const update = `${dialog} .dialog-actions .primary-button`;
    const country = `${dialog} input[aria-label="Country"]`;
    const countryBox = `${dialog} .bulk-field-row:has-text("Country") input[type="checkbox"]`;
    const hint = async () => (await page.textContent(`${dialog} .bulk-ready-hint`)).trim();
    const leaveField = () => page.click(`${dialog} .modal-header h2`);
    try {
      await openContactsPage(app);
      await eventually(async () => (await tableEmails(page)).length === 3, "rows");
      await page.check('input[aria-label="Select all visible contacts"]');
      await page.click('.bulk-action-bar button:text-is("Modify")');
      await page.waitForSelector(dialog);

      // A ticked country that is not one of the names keeps Update off, with the reason.
      await page.fill(country, "malaysia");
      assert.equal(await page.isChecked(countryBox), true);
      assert.equal(await page.isDisabled(update), true);
      assert.equal(await hint(), "Search by full country name.");
      // Leaving the field clears the text and its box: nothing is left to change.
      await leaveField();
      assert.equal(await page.inputValue(country), "");
      assert.equal(await page.isChecked(countryBox), false);
      assert.equal(await page.isDisabled(update), true);
      assert.equal(await hint(), "Unchecked fields remain unchanged.");
      // Ticked by hand and left empty, it still counts as no country.
      await page.check(countryBox);
      assert.equal(await page.isDisabled(update), true);
      assert.equal(await hint(), "Search by full country name.");
      await page.uncheck(countryBox);

      // Another field changed beside a cleared country: only that field is sent and stored.
      await page.fill(`${dialog} input[aria-label="Purpose"]`, "Newsletter");
      await page.fill(country, "malaysia");
      await leaveField();
      assert.equal(await page.isChecked(countryBox), false);
      await page.click(update);
      await waitForNotice(app, "3 contacts updated.");
      const input = app.callsOf("bulk_update_contacts")[0].args.input;
      assert.deepEqual({ ...input, contactIds: undefined }, { contactIds: undefined, purpose: "Newsletter" });
      const stored = await app.host.call("list_contacts", { query: { listId: null, limit: 10 } });
      assert.deepEqual(stored.map((contact) => [contact.email, contact.country, contact.countryCode, contact.purpose]).sort(), [
        ["a@example.com", "Singapore", "SG", "Newsletter"],
        ["b@example.com", "Singapore", "SG", "Newsletter"],
        ["c@example.com", "Singapore", "SG", "Newsletter"],
      ]);
    } finally {
      await app.close();
    }
  });

  test("an import with errors goes through Continue import", async () => {
    const app = await openApp(browser, { accepted: true, before: (host) => createList(host, "News") });
    const page = app.page;
    const dialog = ".import-review";
    try {
      await openContactsPage(app);
      await page.setInputFiles(
        '.contacts-action-row input[type="file"]',
        csvFile("people.csv", "email,first_name,last_name\nok1@example.com,A,B\nnot-an-address,C,D\nok2@example.com,E,F\n"),
      );
      await eventually(async () => (await page.textContent(`${dialog} .import-totals`).catch(() => "")).includes("Total rows"), "preview");
      const totals = await page.$$eval(`${dialog} .import-totals strong`, (cells) => cells.map((cell) => cell.textContent));
      assert.deepEqual(totals, ["3", "2", "1", "0"]);
      assert.match(await page.textContent(`${dialog} .import-file-summary`), /KB · Comma-separated CSV/);
      assert.match(await page.textContent(`${dialog} .import-issue-table`), /3.*email.*Email format is invalid/);
      await page.click(`${dialog} button:text-is("Warnings (0)")`);
      assert.equal((await page.textContent(`${dialog} .import-issue-table tbody`)).trim(), "No warnings.");
      assert.match(await page.textContent(`${dialog} .import-warning`), /1 import error found/);
      const start = `${dialog} .dialog-actions .primary-button`;
      assert.equal((await page.textContent(start)).trim(), "Continue import");
      await page.click(start);
      const result = await eventually(() => app.callsOf("import_contacts")[0]?.answer, "import result");
      assert.equal(app.callsOf("import_contacts")[0].args.input.continueOnErrors, true);
      await waitForNotice(
        app,
        `Imported ${result.imported}; updated ${result.updated}; skipped ${result.skipped}; incomplete or invalid ${result.invalid}.`,
      );
      assert.equal(result.invalid, 1);
      assert.equal(await page.$(dialog), null);
      await eventually(async () => (await tableEmails(page)).length === 3, "imported rows");
      assert.deepEqual(app.callsOf("preview_contact_import")[0].args.input.fieldMappings, {});
    } finally {
      await app.close();
    }
  });

  test("500 issues scroll in their own windowed region; Continue import stays in view", async () => {
    const app = await openApp(browser, { accepted: true, before: (host) => createList(host, "News") });
    const page = app.page;
    const dialog = ".import-review";
    try {
      await openContactsPage(app);
      const rows = Array.from({ length: 500 }, (_, i) => `bad-${i + 1},N${i},L${i}`).join("\n");
      await page.setInputFiles('.contacts-action-row input[type="file"]', csvFile("many.csv", "email,first_name,last_name\n" + rows + "\n"));
      await eventually(async () => (await page.textContent(`${dialog} .import-totals`).catch(() => "")).includes("Total rows"), "preview");
      const start = page.locator(`${dialog} .dialog-actions .primary-button`);
      assert.equal((await start.textContent()).trim(), "Continue import");
      const inView = () => start.evaluate((button) => {
        const box = button.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return box.bottom <= window.innerHeight && box.top >= 0 && button.contains(hit);
      });
      assert.equal(await inView(), true, "the button is visible without scrolling");
      const drawn = () => page.locator(`${dialog} .import-issue-table tbody tr:not(.virtual-spacer)`).count();
      assert.ok((await drawn()) < 60, "only the rows in view are drawn");
      // Scrolling the region reaches the last issue; the button is still in view.
      await page.$eval(`${dialog} .import-issue-wrap`, (wrap) => { wrap.scrollTop = wrap.scrollHeight; });
      await eventually(async () => (await page.textContent(`${dialog} .import-issue-table tbody`)).includes("501"), "the last row");
      assert.ok((await drawn()) < 60);
      assert.equal(await inView(), true);
      // The whole dialog body scrolled to its end keeps the buttons in view too.
      await page.$eval(`${dialog} .contact-dialog__body`, (body) => { body.scrollTop = body.scrollHeight; });
      assert.equal(await inView(), true);
    } finally {
      await app.close();
    }
  });

  test("a failed first check is shown with import kept off, and typing waits for a pause", async () => {
    const app = new App();
    app.fail("preview_contact_import", "The contact CSV must include an email column.");
    await app.open(browser, { accepted: true, before: (host) => createList(host, "News") });
    const page = app.page;
    const dialog = ".import-review";
    const start = `${dialog} .dialog-actions .primary-button`;
    try {
      await openContactsPage(app);
      await page.setInputFiles('.contacts-action-row input[type="file"]', csvFile("LIST.TXT", "ok1@example.com\nok2@example.com\n"));
      await eventually(async () => (await page.$(`${dialog} .import-failure`)) !== null, "failure shown");
      assert.match(await page.textContent(`${dialog} .import-failure`), /Operation failed: The contact CSV must include an email column\./);
      assert.match(await page.textContent(`${dialog} .import-columns`), /^Accepted columns: email, first_name, last_name, .*purpose$/);
      assert.doesNotMatch(await page.textContent(dialog), /Checking the import file…/);
      assert.equal(await page.isDisabled(start), true);
      assert.match(await page.textContent(`${dialog} .import-file-summary`), /UTF-8 tab-separated text/);

      app.fail("preview_contact_import", null);
      const before = app.callsOf("preview_contact_import").length;
      const consent = `${dialog} label:has-text("Consent source *") input`;
      await page.fill(consent, "");
      const typed = "Signup desk";
      await page.type(consent, typed, { delay: 15 });
      await eventually(async () => (await page.$(`${dialog} .import-totals`)) !== null, "preview after typing");
      const runs = app.callsOf("preview_contact_import").slice(before);
      assert.ok(runs.length < typed.length, `${runs.length} checks for ${typed.length + 1} changes`);
      assert.equal(runs.at(-1).args.input.consentSource, typed);
      assert.equal(await page.isDisabled(start), false);
      assert.equal((await page.textContent(start)).trim(), "Import contacts");

      // A blank consent source turns the import off; the backend refuses the check with its own words.
      await page.fill(consent, "  ");
      assert.equal(await page.isDisabled(start), true);
      await waitForNotice(app, "Operation failed: Record the consent source before importing contacts.");
    } finally {
      await app.close();
    }
  });

  test("exports go where the save dialog answered, and nothing happens on cancel", async () => {
    let listId;
    const app = await openApp(browser, {
      accepted: true,
      before: async (host) => {
        listId = (await createList(host, "News")).id;
        await importRows(host, listId, [{ email: "a@example.com", first_name: "A", last_name: "A" }]);
      },
    });
    const page = app.page;
    const out = (name) => path.join(app.host.folder, name);
    try {
      await openContactsPage(app);
      await page.click(`.list-button[data-contact-list-id="${listId}"]`);
      const entry = async (button, item) => {
        await page.click(`.contacts-action-row button:text-is("${button}")`);
        await page.click(`.contacts-action-row .action-popover button:text-is("${item}")`);
        assert.equal(await page.$(".contacts-action-row .action-popover"), null);
      };

      app.saveAnswers.push(out("people.csv"));
      await entry("Export", "Export CSV");
      await waitForNotice(app, `Contacts exported to ${out("people.csv")}`);
      assert.deepEqual(app.dialogs.at(-1).options, { defaultPath: "quillmarsh-contacts.csv", filters: [{ name: "CSV file", extensions: ["csv"] }] });
      assert.deepEqual(app.callsOf("export_contacts")[0].args, { listId, format: "csv", outputPath: out("people.csv") });
      assert.match(fs.readFileSync(out("people.csv"), "utf8"), /^__custom_fields_schema,.*\n.*a@example\.com/s);

      app.saveAnswers.push(out("template.txt"));
      await entry("Download template", "TXT template");
      await waitForNotice(app, `Import template saved to ${out("template.txt")}`);
      assert.deepEqual(app.dialogs.at(-1).options.filters, [{ name: "Tab-separated text", extensions: ["txt"] }]);
      assert.match(fs.readFileSync(out("template.txt"), "utf8"), /\t/);

      // Cancelled: the save dialog answers nothing, and nothing is written or shown.
      const dialogs = app.dialogs.length;
      await entry("Export", "Export TXT");
      await entry("Download template", "CSV template");
      await eventually(() => app.dialogs.length === dialogs + 2, "both save dialogs");
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(app.callsOf("export_contacts").length, 1);
      assert.equal(app.callsOf("export_contact_template").length, 1);
      assert.match((await page.textContent(".notice").catch(() => "")) ?? "", /^(Import template saved to .*)?$/);
    } finally {
      await app.close();
    }
  });
});
