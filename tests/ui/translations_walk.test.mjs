// Every page and dialog in Chinese and in Malay shows no text as English shows it: what stays the same in
// every language (names and other data, addresses, numbers, codes and brand names) is excepted by rule.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { SOURCE_DIR } from "./harness/paths.mjs";
import { seedEveryDialog, walkEverything, walkInLanguage } from "./harness/walk.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const catalog = (language) => JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "ui", "i18n", language + ".json"), "utf8"));

// The interface's own texts at this stop: text nodes and placeholders of what is shown, leaving out what
// the page marks as data (the translator's skip marker), code and editable content, and the language
// picker's names, which each language writes in its own way.
function shownTexts() {
  const left = "[data-i18n-skip], script, style, code, pre, textarea, [contenteditable='true'], iframe, [inert], [aria-hidden='true'], .language-select, .gate-language-select";
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility === "visible";
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.replace(/\s+/g, " ").trim();
    const element = node.parentElement;
    if (!text || !element || element.closest(left)) continue;
    // An option shows while its select does (a data list's options are suggestions, not texts).
    const option = element.closest("option");
    const holder = option ? option.closest("select") : element;
    if (!holder || !shown(holder)) continue;
    texts.push(text);
  }
  for (const field of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (shown(field) && !field.closest(left) && field.placeholder.trim()) texts.push(field.placeholder.trim());
  }
  return [...new Set(texts)];
}

// What every language writes alike: texts without a Latin letter (numbers, dates, Chinese), addresses, host
// names, links, file names, merge fields, codes and acronyms, and what the language's catalog keeps as it is.
function sameInEveryLanguage(text, own) {
  if (!/[A-Za-z]/.test(text)) return true;
  if (/@|:\/\/|\{\{|\.(csv|txt|xlsx|html?|png|jpe?g)\b|^[\w-]+(\.[\w-]+)+$/i.test(text)) return true;
  if (/^[A-Z0-9][A-Z0-9 .&/+:·-]{0,7}$/.test(text) || /^[a-z]{2}(-[A-Z]{2})?$/.test(text)) return true;
  return own[text] === text;
}

test("no text of any page or dialog shows in English in the Chinese or the Malay interface", async () => {
  const app = await openApp(browser, { accepted: true, storage: { "quillmarsh.layoutTheme": "classic" },
    before: (host) => seedEveryDialog(host, "classic") });
  const page = app.page;
  const english = new Map();
  const found = [];
  try {
    await app.workspaceLoaded();
    await walkEverything(page, async (where) => english.set(where, new Set(await page.evaluate(shownTexts))));
    for (const language of ["zh-CN", "ms-MY"]) {
      const own = catalog(language);
      await page.locator(".nav-item").first().click();
      await page.selectOption(".language-select select", language);
      await eventually(async () => (await page.getAttribute("html", "lang")) === language, "language " + language);
      walkInLanguage((text) => own[text] ?? text);
      await walkEverything(page, async (where) => {
        for (const text of await page.evaluate(shownTexts)) {
          if (english.get(where)?.has(text) && !sameInEveryLanguage(text, own)) found.push(`${language} ${where}: "${text}"`);
        }
      });
    }
    walkInLanguage((text) => text);
    assert.equal(found.length, 0, [...new Set(found)].join("\n"));
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
