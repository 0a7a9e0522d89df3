// The walk of the text-fit tests: every page in Chinese and in Malay, in one layout, at the window's smallest size and at the size it
// opens at: no word broken across lines, no text over another, none cut without an ellipsis.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, eventually } from "./index.mjs";
import { SOURCE_DIR } from "./paths.mjs";
import { textFaults } from "./text_fit.mjs";
import { openWorld, walkEverything, walkInLanguage } from "./walk.mjs";


const catalog = (language) => JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "ui", "i18n", language + ".json"), "utf8"));

export function textFitTest(layout, size) {
  test(`every page's texts fit in Chinese and in Malay at ${size.width}x${size.height}, ${layout} layout`, async () => {
    const browser = await launchBrowser();
    let app;
    const found = [];
    try {
      app = await openWorld(browser, layout, "light");
      const page = app.page;
      await app.workspaceLoaded();
      for (const language of ["zh-CN", "ms-MY"]) {
        const own = catalog(language);
        await page.locator(".nav-item, .office-rail-item").first().click();
        await page.selectOption(".language-select select", language);
        await eventually(async () => (await page.getAttribute("html", "lang")) === language, "language " + language);
        walkInLanguage((text) => own[text] ?? text);
        {
          await page.setViewportSize(size);
          await walkEverything(page, async (where) => {
            for (const fault of await page.evaluate(textFaults)) found.push(`${language} ${size.width}x${size.height} ${where}: ${fault}`);
          }, { dialogs: false });
        }
      }
      walkInLanguage((text) => text);
      assert.deepEqual([...new Set(found)], []);
      assert.deepEqual(app.pageErrors, []);
    } finally {
      await app?.close();
      await browser.close();
    }
  });
}
