// Every page at the window's smallest size and at the size it opens at, in both layouts: no control outside
// the window or cut by the box around it, nothing to scroll sideways, no column narrower than its content.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { layoutFaults } from "./harness/layout.mjs";
import { goToPage } from "./harness/pages.mjs";
import { seedEveryPage } from "./fixtures/every_page.mjs";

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

// The delivery table gives the response the room the address and the short columns leave, a short account
// name shows whole, and every cut text keeps its whole text as a tooltip; the live label stays on one line.
function reportFaults() {
  const faults = [];
  const headings = [...document.querySelectorAll(".delivery-table th")];
  const widths = headings.map((heading) => heading.getBoundingClientRect().width);
  if (Math.max(...widths.slice(1)) !== widths.at(-1)) faults.push(`the Response column is ${Math.round(widths.at(-1))} of ${widths.map(Math.round)}`);
  for (const cell of document.querySelectorAll(".delivery-table th, .delivery-table tr.delivery-row td")) {
    if (cell.scrollWidth > cell.clientWidth + 1 && cell.title !== cell.textContent.trim()) faults.push(`"${cell.textContent.trim()}" is cut without its tooltip`);
  }
  // A short account name (up to 8 characters) shows whole.
  for (const cell of document.querySelectorAll(".delivery-table tr.delivery-row td:nth-child(3)")) {
    const text = cell.textContent.trim();
    if (text.length <= 8 && cell.scrollWidth > cell.clientWidth + 1) faults.push(`the account "${text}" is cut`);
  }
  const live = document.querySelector(".live-indicator");
  if (live && live.getBoundingClientRect().height > 2 * Number.parseFloat(getComputedStyle(live).fontSize) + 2) faults.push(`the live label "${live.textContent}" wraps`);
  return faults;
}

// The address cells of a table: a typical address (up to 22 characters) shows whole at the opening size and at least 24 of its
// characters at the smallest one; a cut one ends in an ellipsis and keeps its whole text as a tooltip.
function addressFaults([cells, smallest]) {
  const TYPICAL_LENGTH = 22;
  const faults = [];
  for (const cell of document.querySelectorAll(cells)) {
    const text = cell.textContent.trim();
    if (!text.includes("@")) continue;
    const box = cell.getBoundingClientRect();
    const style = getComputedStyle(cell);
    const right = box.right - Number.parseFloat(style.paddingRight);
    // Characters drawn left of the content box's right edge (less an ellipsis' room once the text is cut).
    const cut = cell.scrollWidth > cell.clientWidth + 1;
    const range = document.createRange();
    const node = [...cell.childNodes].find((child) => child.nodeType === Node.TEXT_NODE && child.data.trim()) ?? cell.firstChild;
    let shown = 0;
    for (; shown < node.data.length; shown += 1) {
      range.setStart(node, shown);
      range.setEnd(node, shown + 1);
      if (range.getBoundingClientRect().right > right - (cut ? 8 : 0) + 0.5) break;
    }
    if (cut && (getComputedStyle(cell).textOverflow !== "ellipsis" || (cell.title || cell.parentElement.title) !== text)) {
      faults.push(`"${text}" is cut without an ellipsis and its tooltip`);
    }
    const wanted = smallest ? Math.min(24, text.length) : text.length <= TYPICAL_LENGTH ? text.length : 0;
    if (shown < wanted) faults.push(`"${text}" shows ${shown} of its ${text.length} characters`);
  }
  return faults;
}
const ADDRESS_CELLS = { Contacts: ".contacts-table tbody td > strong", Reports: ".delivery-table tbody td > strong" };

for (const layout of ["classic", "office"]) {
  test(`every page fits the window at its smallest and its opening size, ${layout} layout`, async () => {
    const app = await openApp(browser, {
      accepted: true,
      viewport: SIZES[0],
      storage: { "quillmarsh.layoutTheme": layout },
      before: (host) => seedEveryPage(host, layout),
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
            if (ADDRESS_CELLS[label]) {
              const found = await page.evaluate(addressFaults, [ADDRESS_CELLS[label], size.width === SIZES[0].width]);
              for (const fault of found) failures.push(`${where}: ${fault}`);
            }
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

// The editors' own controls at the smallest window: a check box stays beside its label, and the toolbar's
// selects draw the interface's frame instead of the platform's combo box.
test("the campaign editor's boxes sit by their labels and the editors' toolbar selects are styled", async () => {
  const app = await openApp(browser, { accepted: true, viewport: SIZES[0], before: (host) => seedEveryPage(host, "classic") });
  const page = app.page;
  const selects = () => page.$$eval(".editor-toolbar select", (all) => all.map((select) => {
    const style = getComputedStyle(select);
    return { appearance: style.appearance, border: style.borderTopStyle };
  }));
  try {
    await app.workspaceLoaded();
    await goToPage(page, "Campaigns");
    await page.click(".header-action");
    await page.waitForSelector(".editor-toolbar select");
    const gap = await page.$eval("label.toggle-row:has(input) ", (row) =>
      row.querySelector("span").getBoundingClientRect().left - row.querySelector("input").getBoundingClientRect().right);
    assert.ok(gap >= 0 && gap <= 16, `the label is ${gap} px from its box`);
    assert.deepEqual(await selects(), [{ appearance: "none", border: "solid" }, { appearance: "none", border: "solid" }]);
    await page.keyboard.press("Escape");
    await goToPage(page, "Inbox");
    await page.locator("button", { hasText: "Compose" }).first().click();
    await page.waitForSelector(".compose-modal .editor-toolbar select");
    assert.deepEqual(await selects(), [{ appearance: "none", border: "solid" }, { appearance: "none", border: "solid" }]);
  } finally {
    await app.close();
  }
});
