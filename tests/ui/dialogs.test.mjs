// Closing dialogs: a stray press on the backdrop never throws away what the user entered without asking,
// and Escape closes the topmost dialog as its close button does, in every kind of dialog frame.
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
// A press on the backdrop, outside any dialog (the backdrop keeps 24 to 28 pixels free round its dialog).
const pressBackdrop = (page) => page.mouse.click(6, 400);

test("the campaign editor asks before a backdrop press discards what was typed; Escape closes it like its close button", async () => {
  const app = await openApp(browser, { accepted: true });
  const page = app.page;
  try {
    await app.workspaceLoaded();
    const openEditor = async () => {
      await page.click(".header-action");
      await page.waitForSelector(".modal", { state: "visible" });
    };
    // Nothing entered: the backdrop closes at once, without a question.
    await openEditor();
    await pressBackdrop(page);
    await eventually(async () => (await dialogCount(page)) === 0, "closed untouched");
    assert.deepEqual(app.confirmQuestions, []);

    // Something typed: the user is asked; no keeps the dialog and every letter.
    await openEditor();
    await page.fill('input[placeholder="July product update"]', "Spring launch");
    app.confirmAnswers.push(false);
    await pressBackdrop(page);
    assert.deepEqual(app.confirmQuestions, [DISCARD]);
    assert.equal(await dialogCount(page), 1);
    assert.equal(await page.inputValue('input[placeholder="July product update"]'), "Spring launch");
    // Yes discards.
    app.confirmAnswers.push(true);
    await pressBackdrop(page);
    await eventually(async () => (await dialogCount(page)) === 0, "closed after yes");

    // Escape closes as the close button does, typed or not, and asks nothing.
    await openEditor();
    await page.fill('input[placeholder="July product update"]', "Summer");
    await page.keyboard.press("Escape");
    await eventually(async () => (await dialogCount(page)) === 0, "closed by Escape");
    assert.equal(app.confirmQuestions.length, 2);

    // The list dialog of the Contacts page, in another interface language too.
    await goToPage(page, "Contacts");
    await page.click(".header-action");
    await page.fill('input[placeholder="Product updates"]', "News");
    await page.keyboard.press("Escape");
    await eventually(async () => (await dialogCount(page)) === 0, "list dialog closed by Escape");
    await page.selectOption(".language-select select", "zh-CN");
    await page.click(".header-action");
    await page.locator(".modal input").first().fill("News");
    app.confirmAnswers.push(false);
    await pressBackdrop(page);
    assert.equal(app.confirmQuestions.length, 3);
    assert.equal(await dialogCount(page), 1);
  } finally {
    await app.close();
  }
});

test("Escape closes only the topmost dialog; the contact dialogs' frame and the IMAP setup ask and close the same way", async () => {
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
    await page.click('.primary-button:has-text("Add contact")');
    await page.waitForSelector(".contact-dialog", { state: "visible" });
    await page.locator(".contact-dialog input").first().fill("ada@example.org");
    await pressBackdrop(page);
    assert.deepEqual(app.confirmQuestions, [DISCARD]);
    assert.equal(await page.locator(".contact-dialog").count(), 1);
    await page.keyboard.press("Escape");
    await eventually(async () => (await page.locator(".contact-dialog").count()) === 0, "contact dialog closed");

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
    await page.locator(".imap-setup-modal input").first().fill("imap.example.com");
    app.confirmAnswers.push(false);
    await pressBackdrop(page);
    assert.equal(app.confirmQuestions.length, 2);
    assert.equal(await page.locator(".imap-setup-modal").count(), 1);
    await page.keyboard.press("Escape");
    await eventually(async () => (await dialogCount(page)) === 0, "setup closed");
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
