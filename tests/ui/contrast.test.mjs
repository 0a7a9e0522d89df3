// Readable text on every page, in both themes and both layouts: the computed colour of each visible text
// against the background drawn behind it reaches 4.5:1 (3:1 for large text).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Runs in the page: every text that fails its ratio, with what it was measured against.
function lowContrastTexts() {
  const parse = (value) => {
    const match = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(value);
    return match ? [Number(match[1]), Number(match[2]), Number(match[3]), match[4] === undefined ? 1 : Number(match[4])] : null;
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const luminance = ([r, g, b]) => {
    const channel = (v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const canvas = parse(getComputedStyle(document.documentElement).backgroundColor);
  const page = canvas && canvas[3] === 1 ? canvas : [255, 255, 255, 1];
  // The colour behind an element: its own background and its ancestors', composed; null when an image,
  // a gradient or a filter decides it, or when the element is faded out (a disabled control).
  const backdrop = (element) => {
    const layers = [];
    for (let at = element; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (Number(style.opacity) < 1 || style.backgroundImage !== "none" || style.filter !== "none") return null;
      const colour = parse(style.backgroundColor);
      if (colour === null) return null;
      if (colour[3] > 0) layers.push(colour);
      if (colour[3] === 1) break;
    }
    return layers.reduceRight((below, layer) => over(layer, below), page);
  };
  const skipped = "iframe, .editor-canvas, .email-preview, .sr-only, [aria-hidden='true'], option, .status-spacer";
  const failures = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const element = node.parentElement;
    if (!text || !element || element.closest(skipped)) continue;
    if (element.getClientRects().length === 0) continue;
    const style = getComputedStyle(element);
    if (style.visibility !== "visible" || element.closest("button:disabled, fieldset:disabled")) continue;
    const colour = parse(style.color);
    const behind = backdrop(element);
    if (!colour || !behind || colour[3] === 0) continue;
    const shown = over(colour, behind);
    const size = Number.parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const value = ratio(shown, behind);
    if (value < (large ? 3 : 4.5)) {
      const classes = (at) => at.localName + (at.className && typeof at.className === "string" ? "." + at.className.trim().split(/\s+/).join(".") : "");
      failures.push(`${value.toFixed(2)} "${text.slice(0, 40)}" ${style.color} on rgb(${behind.slice(0, 3).map(Math.round).join(", ")}) ` +
        `${classes(element.parentElement ?? element)} > ${classes(element)}`);
    }
  }
  return [...new Set(failures)];
}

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
