// Every page at the window's smallest size and at the size it opens at, in both layouts: no control outside
// the window or cut by the box around it, nothing to scroll sideways, no column narrower than its content.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { layoutFaults } from "./harness/layout.mjs";
import { goToPage } from "./harness/pages.mjs";
import { seedWorld, saveCampaign } from "./fixtures/campaign_world.mjs";
import { seedAccount, seedMessages } from "./fixtures/mail_store.mjs";
import { sql } from "./harness/sql.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SIZES = [
  { width: 1024, height: 680 },
  { width: 1280, height: 800 },
];

const LONG_REPLY = "SMTP delivery failed: 550 5.7.1 the receiving server refused the message for policy reasons";

// A world with something on every page: contacts, an account with its inbox, campaigns, a report, a template.
async function seed(host, layout) {
  const settings = await host.call("get_settings");
  await host.call("save_settings", { settings: { ...settings, layoutTheme: layout, clearAiApiKey: false, clearGoogleAnalyticsCredentials: false } });
  const world = await seedWorld(host, { port: 9, count: 40 });
  const campaign = await saveCampaign(host, world, { name: "Autumn newsletter for every customer list" });
  await saveCampaign(host, world, { name: "Spring launch" });
  sql(
    world.database,
    `INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, attempt_count, provider_response)
     SELECT ${campaign.id}, id, ${world.accountId}, CASE id % 2 WHEN 0 THEN 'failed' ELSE 'successful' END, 1,
            CASE id % 2 WHEN 0 THEN '${LONG_REPLY}' ELSE '250 2.0.0 accepted' END FROM contacts ORDER BY id LIMIT 12;
     UPDATE campaigns SET status = 'completed' WHERE id = ${campaign.id};`,
  );
  const account = await seedAccount(host, { name: "Main desk", email: "desk@example.com" });
  seedMessages(
    host,
    Array.from({ length: 6 }, (_, index) => ({
      accountId: account,
      senderName: "Ada Lovelace of the Analytical Engine Society",
      senderEmail: "ada@example.org",
      toLine: "desk@example.com",
      subject: `Quarterly figures and the plans for the next season, part ${index + 1}`,
      snippet: "A long first line of the message that runs well past the list's width",
      textBody: "Hello,\n\nthe figures are attached.\n",
      isStarred: index === 0,
      receivedAt: `2026-12-0${index + 1}T09:00:00Z`,
    })),
  );
  await host.call("save_html_template", {
    input: { id: null, name: "Season letter", templateFormat: "html", htmlContent: "<h1>Hello</h1><p>News</p>", textContent: "" },
  });
}

const PAGES = ["Dashboard", "Contacts", "Suppression Contact", "Campaigns", "Inbox", "Accounts", "Auto Reply", "Email Template",
  "Spintax", "Verification tools", "Reports", "Settings", "Help"];

// What each page needs beyond being opened, so the parts the user works with are drawn.
const OPEN = {
  Inbox: async (page) => {
    await page.locator(".message-row").first().click();
    await page.waitForSelector(".message-reader h2");
  },
  "Email Template": async (page) => {
    await page.locator(".manager-item", { hasText: "Season letter" }).click();
    await page.waitForSelector(".layout-editor .layout-block");
  },
  Reports: async (page) => {
    await page.locator(".report-button", { hasText: "Autumn newsletter" }).click();
    await page.waitForSelector(".delivery-table tbody tr.delivery-row");
  },
};

// The delivery table gives the response the room the short columns leave, and every cut text keeps its
// whole text as a tooltip; the live label stays on one line.
function reportFaults() {
  const faults = [];
  const headings = [...document.querySelectorAll(".delivery-table th")];
  const widths = headings.map((heading) => heading.getBoundingClientRect().width);
  if (Math.max(...widths) !== widths.at(-1)) faults.push(`the Response column is ${Math.round(widths.at(-1))} of ${widths.map(Math.round)}`);
  for (const cell of document.querySelectorAll(".delivery-table th, .delivery-table tr.delivery-row td")) {
    if (cell.scrollWidth > cell.clientWidth + 1 && cell.title !== cell.textContent.trim()) faults.push(`"${cell.textContent.trim()}" is cut without its tooltip`);
  }
  const live = document.querySelector(".live-indicator");
  if (live && live.getBoundingClientRect().height > 2 * Number.parseFloat(getComputedStyle(live).fontSize) + 2) faults.push(`the live label "${live.textContent}" wraps`);
  return faults;
}

for (const layout of ["classic", "office"]) {
  test(`every page fits the window at its smallest and its opening size, ${layout} layout`, async () => {
    const app = await openApp(browser, {
      accepted: true,
      viewport: SIZES[0],
      storage: { "quillmarsh.layoutTheme": layout },
      before: (host) => seed(host, layout),
    });
    const page = app.page;
    const failures = [];
    try {
      await app.workspaceLoaded();
      await eventually(async () => (await page.getAttribute("html", "data-layout")) === layout, "layout " + layout);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const label of PAGES) {
          await goToPage(page, label);
          await OPEN[label]?.(page);
          // Each Settings section is a page of its own to the user.
          const sections = label === "Settings"
            ? await page.$$eval(".settings-navigation-item", (items) => items.map((item) => item.dataset.section))
            : [null];
          for (const section of sections) {
            if (section) await page.click(`.settings-navigation-item[data-section='${section}']`);
            await page.waitForTimeout(150);
            const where = `${size.width}×${size.height} ${label}${section ? "/" + section : ""}`;
            for (const fault of await page.evaluate(layoutFaults)) failures.push(`${where}: ${fault}`);
            if (label === "Reports") {
              for (const fault of await page.evaluate(reportFaults)) failures.push(`${where}: ${fault}`);
            }
            if (label === "Email Template") {
              const stage = await page.$eval(".layout-stage", (column) => {
                const heading = column.querySelector(".layout-stage-heading").getBoundingClientRect();
                return { width: column.getBoundingClientRect().width, overlap: heading.bottom > column.querySelector(".layout-blocks").getBoundingClientRect().top + 0.5 };
              });
              // The structure column stays wide enough to read a block's title and first words under its heading.
              if (stage.width < 180 || stage.overlap) failures.push(`${where}: the structure column is ${Math.round(stage.width)} wide${stage.overlap ? ", its blocks over its heading" : ""}`);
            }
          }
        }
      }
      assert.equal(failures.length, 0, failures.join("\n"));
    } finally {
      await app.close();
    }
  });
}
