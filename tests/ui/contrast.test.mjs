// Readable text on every page and in every dialog the pages open, in both themes and both layouts: the
// computed colour of each visible text against the background drawn behind it reaches 4.5:1 (3:1 for large text).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { lowContrastTexts } from "./harness/contrast.mjs";
import { seedEveryPage } from "./fixtures/every_page.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const PAGES = ["Dashboard", "Contacts", "Suppression Contact", "Campaigns", "Inbox", "Accounts", "Auto Reply", "Email Template",
  "Spintax", "Verification tools", "Reports", "Settings", "Help"];

for (const layout of ["office", "classic"]) {
  test(`every page's and dialog's text is readable in both themes, ${layout} layout`, async () => {
    const app = await openApp(browser, {
      accepted: true,
      viewport: { width: 1280, height: 900 },
      storage: { "quillmarsh.layoutTheme": layout },
      before: (host) => seedEveryPage(host, layout),
    });
    const page = app.page;
    const failures = [];
    const check = async (where, root = null) => {
      await page.waitForTimeout(200);
      const lines = await page.evaluate(lowContrastTexts, root ? await page.$(root) : undefined);
      for (const line of lines) failures.push(`${where}: ${line}`);
    };
    try {
      await app.workspaceLoaded();
      for (const theme of ["light", "dark"]) {
        await page.evaluate((value) => {
          document.documentElement.dataset.theme = value;
        }, theme);
        for (const label of PAGES) {
          await navigate(page, label);
          await check(`${theme} ${label}`);
          for (const dialog of DIALOGS[label] ?? []) await checkDialog(page, dialog, (where) => check(`${theme} ${label}: ${where}`, DIALOG));
          await TABS[label]?.(page, (where) => check(`${theme} ${label}/${where}`));
          if (label === "Settings") {
            for (const section of await page.$$eval(".settings-navigation-item", (items) => items.map((item) => item.dataset.section))) {
              await page.click(`.settings-navigation-item[data-section='${section}']`);
              await check(`${theme} Settings/${section}`);
            }
          }
        }
      }
      assert.equal(failures.length, 0, [...new Set(failures)].join("\n"));
    } finally {
      await app.close();
    }
  });
}

const DIALOG = '[role="dialog"][aria-modal="true"]';

// The dialogs each page opens, found as the user finds them; each is measured as it opens and on each of its
// tabs, then closed with Escape (nothing was typed in it).
const button = (text) => async (page) => page.locator("button", { hasText: text }).first().click();
const titled = (title) => async (page) => page.locator(`button[title="${title}"]`).first().click();
const DIALOGS = {
  Contacts: [
    { name: "New list", open: button("New list") },
    { name: "Manage Variable", open: button("Manage Variable") },
    { name: "contact", open: titled("Edit contact") },
    { name: "archived contacts", open: button("Archived contacts") },
    {
      name: "bulk Modify",
      open: async (page) => {
        await page.locator(".contacts-table tbody input[type='checkbox']").first().check();
        await page.locator(".bulk-action-bar button", { hasText: "Modify" }).click();
      },
      after: async (page) => page.locator(".contacts-table tbody input[type='checkbox']").first().uncheck(),
    },
  ],
  Campaigns: [
    { name: "campaign editor", open: button("New campaign") },
    { name: "review", open: titled("Preview and final review") },
    { name: "delete", open: titled("Delete campaign") },
  ],
  Inbox: [{ name: "compose", open: button("Compose") }],
  Accounts: [
    { name: "SMTP account", open: button("Add SMTP account") },
    {
      name: "IMAP setup",
      open: async (page) => {
        await page.locator('[role="tab"]', { hasText: "Receive" }).first().click();
        await page.locator("button", { hasText: "Add IMAP account" }).first().click();
      },
    },
  ],
};

async function checkDialog(page, dialog, check) {
  await dialog.open(page);
  await page.waitForSelector(DIALOG);
  await check(dialog.name);
  const tabs = page.locator(`${DIALOG} [role="tab"]`);
  for (let index = 0; index < (await tabs.count()); index += 1) {
    const tab = tabs.nth(index);
    if (!(await tab.isVisible())) continue;
    await tab.click();
    await check(`${dialog.name}/${(await tab.textContent()).trim()}`);
  }
  await page.keyboard.press("Escape");
  await eventually(async () => (await page.$(DIALOG)) === null, "closed " + dialog.name);
  await dialog.after?.(page);
}

// A page's own tabs, each measured as it shows (the rule builder with its rule open).
const TABS = {
  "Auto Reply": async (page, check) => {
    for (const tab of await page.$$eval(".auto-reply-tab", (tabs) => tabs.map((item) => item.dataset.tab))) {
      await page.click(`.auto-reply-tab[data-tab="${tab}"]`);
      if (await page.locator(".rule-card").count()) await page.locator(".rule-card").first().click();
      await check(tab);
    }
  },
};

// The page by the navigation of whichever frame is drawn (the office search when no sidebar item shows).
async function navigate(page, label) {
  const item = page.locator(".nav-item", { hasText: label });
  if (await item.first().isVisible().catch(() => false)) await item.first().click();
  else {
    await page.fill('input[aria-label="Find a page"]', label);
    await page.locator(".office-search-result", { hasText: label }).first().click();
  }
  await eventually(async () => (await page.textContent(".workspace-header h1"))?.trim() === label, "page " + label);
}
