// Readable text on every page, in both themes and both layouts: the computed colour of each visible text
// against the background drawn behind it reaches 4.5:1 (3:1 for large text).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { lowContrastTexts } from "./harness/contrast.mjs";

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
  test(`every page's text is readable in both themes, ${layout} layout`, async () => {
    const app = await openApp(browser, {
      accepted: true,
      viewport: { width: 1280, height: 900 },
      storage: { "quillmarsh.layoutTheme": layout },
      before: async (host) => {
        const settings = await host.call("get_settings");
        await host.call("save_settings", { settings: { ...settings, layoutTheme: layout, clearAiApiKey: false, clearGoogleAnalyticsCredentials: false } });
        await host.call("create_email_list", { input: { name: "Customers", purpose: "Announcements" } });
        await host.call("import_smtp_accounts", {
          input: { filename: "a.csv", content: "name,host,port,username,password,from_email\nDesk,127.0.0.1,2525,u,p,desk@example.com\n" },
        });
      },
    });
    const page = app.page;
    const failures = [];
    const check = async (where) => {
      await page.waitForTimeout(200);
      for (const line of await page.evaluate(lowContrastTexts)) failures.push(`${where}: ${line}`);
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
