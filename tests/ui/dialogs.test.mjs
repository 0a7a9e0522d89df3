// Closing dialogs: the close button, Escape and a press on the backdrop never throw away what the user
// entered without asking (in the page, Keep or Discard); Cancel closes at once; untouched dialogs close at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { goToPage } from "./harness/pages.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const DISCARD = "Discard what you entered in this dialog?";
const dialogCount = (page) => page.locator('[role="dialog"]').count();
const question = (page) => page.locator(".discard-question");
// A press on the backdrop, outside any dialog (the backdrop keeps 24 to 28 pixels free round its dialog).
const pressBackdrop = (page) => page.mouse.click(6, 400);

// The ways of closing a dialog that are not an explicit Cancel: each asks once something was entered.
const WAYS = {
  backdrop: (page) => pressBackdrop(page),
  escape: (page) => page.keyboard.press("Escape"),
  close: (page, dialog) => page.click(`${dialog} > header button[aria-label="Close"]`),
};

// Every way asks; Keep (or Escape on the question) leaves the dialog and what was typed; Discard closes.
async function expectAskedEveryWay(page, dialog, field, typed) {
  for (const [name, close] of Object.entries(WAYS)) {
    await close(page, dialog);
    await question(page).waitFor();
    assert.equal((await question(page).locator("p").textContent()).trim(), DISCARD, name);
    if (name === "escape") await page.keyboard.press("Escape");
    else await question(page).locator('button:text-is("Keep")').click();
    await eventually(async () => (await question(page).count()) === 0, `kept after ${name}`);
    assert.equal(await page.locator(dialog).count(), 1, name);
    assert.equal(await page.inputValue(field), typed, name);
  }
  await WAYS.close(page, dialog);
  await question(page).locator('button:text-is("Discard")').click();
  await eventually(async () => (await page.locator(dialog).count()) === 0, "discarded");
}

test("closing the campaign editor asks first once something was typed, whichever way, and never before", async () => {
  const app = await openApp(browser, { accepted: true });
  const page = app.page;
  try {
    await app.workspaceLoaded();
    const openEditor = async () => {
      await page.click(".header-action");
      await page.waitForSelector(".modal", { state: "visible" });
    };
    // Nothing entered: every way closes at once, without a question.
    for (const [name, close] of Object.entries(WAYS)) {
      await openEditor();
      await close(page, ".modal");
      await eventually(async () => (await dialogCount(page)) === 0, `closed untouched by ${name}`);
    }
    const name = 'input[placeholder="July product update"]';
    await openEditor();
    await page.fill(name, "Spring launch");
    await expectAskedEveryWay(page, ".modal", name, "Spring launch");
    // The question is the page's own: the window's yes/no prompt is not used.
    assert.deepEqual(app.confirmQuestions, []);

    // The list dialog of the Contacts page, in another interface language: the question in that language.
    await goToPage(page, "Contacts");
    await page.selectOption(".language-select select", "zh-CN");
    await page.click(".header-action");
    await page.locator(".modal input").first().fill("News");
    await page.keyboard.press("Escape");
    await question(page).waitFor();
    assert.equal((await question(page).locator("p").textContent()).trim(), "放弃您在此对话框中输入的内容？");
    assert.deepEqual(await question(page).locator("button").allTextContents().then((texts) => texts.map((text) => text.trim())),
      ["保留", "放弃"]);
    await question(page).locator("button.danger-button").click();
    await eventually(async () => (await dialogCount(page)) === 0, "list dialog discarded");
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("the contact dialogs' frame and the IMAP setup ask the same way; Cancel closes at once; Escape takes the topmost", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      await host.call("create_email_list", { input: { name: "Customers", purpose: "" } });
      await host.call("import_smtp_accounts", {
        input: { filename: "a.csv", content: "name,host,port,username,password,from_email\nDesk,127.0.0.1,2525,u,p,desk@example.com\n" },
      });
    },
  });
  const page = app.page;
  try {
    await app.workspaceLoaded();
    await goToPage(page, "Contacts");
    const addContact = async () => {
      await page.click('.primary-button:has-text("Add contact")');
      await page.waitForSelector(".contact-dialog", { state: "visible" });
    };
    const first = ".contact-dialog input >> nth=0";
    await addContact();
    await page.fill(first, "Ada");
    await expectAskedEveryWay(page, ".contact-dialog", first, "Ada");
    // An explicit Cancel is the user's answer already.
    await addContact();
    await page.fill(first, "Ada");
    await page.click('.contact-dialog button:text-is("Cancel")');
    await eventually(async () => (await page.locator(".contact-dialog").count()) === 0, "cancelled");
    assert.equal(await question(page).count(), 0);

    // The mailbox help over the IMAP setup: Escape takes the upper one first.
    await goToPage(page, "Accounts");
    await page.click('button:has-text("Receive Account (IMAP)")');
    await page.locator('button:has-text("Add IMAP account")').first().click();
    await page.waitForSelector(".imap-setup-modal", { state: "visible" });
    await page.click(".imap-setup-modal .field-help-button");
    await page.waitForSelector(".mailbox-help-modal", { state: "visible" });
    await page.keyboard.press("Escape");
    await eventually(async () => (await page.locator(".mailbox-help-modal").count()) === 0, "help closed");
    assert.equal(await page.locator(".imap-setup-modal").count(), 1);
    const host = '.imap-setup-modal input[placeholder="imap.example.com"]';
    await page.fill(host, "imap.example.com");
    await expectAskedEveryWay(page, ".imap-setup-modal", host, "imap.example.com");
    assert.deepEqual(app.confirmQuestions, []);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("two-column form grids keep their fields on one line; the campaign editor's own inputs are styled fields", async () => {
  const app = await openApp(browser, { accepted: true });
  const page = app.page;
  try {
    await app.workspaceLoaded();
    await page.click(".header-action");
    await page.waitForSelector(".modal .form-grid");
    // Every pair of fields side by side in a grid starts at the same height.
    const offsets = await page.$$eval(".modal .form-grid", (grids) =>
      grids.map((grid) => {
        const fields = [...grid.children].filter((child) => child.classList.contains("field"));
        return fields.length < 2 ? 0 : Math.round(fields[1].getBoundingClientRect().top - fields[0].getBoundingClientRect().top);
      }));
    assert.ok(offsets.length > 0);
    assert.deepEqual(offsets, offsets.map(() => 0));
    // The template name box is drawn like the other inputs of the dialog, not as the platform's control.
    await page.click('.modal [role="tab"]:has-text("HTML"), .modal button:has-text("HTML")');
    const look = await page.$eval('.modal input[placeholder="Template name"]', (input) => {
      const style = getComputedStyle(input);
      return { radius: style.borderTopLeftRadius, height: Math.round(input.getBoundingClientRect().height), color: style.borderTopColor };
    });
    assert.equal(look.radius, "6px");
    assert.ok(look.height >= 36, `height ${look.height}`);
  } finally {
    await app.close();
  }
});
