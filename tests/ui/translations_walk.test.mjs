// Every page and dialog in Chinese and in Malay shows no interface text outside the catalogs: each text and
// each named attribute drawn at every stop is either the language's own catalog text or the user's data.
// Nothing here lists known texts: a text is judged only against the three catalogs and the host's answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { SOURCE_DIR } from "./harness/paths.mjs";
import { openWorld, seedEveryDialog, walkEverything, walkInLanguage } from "./harness/walk.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const catalog = (language) => JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, "ui", "i18n", language + ".json"), "utf8"));
const ENGLISH = catalog("en");
const LANGUAGES = ["zh-CN", "ms-MY"];

// Every text the interface draws at this stop, with where it sits: text nodes (an option's while its select
// shows) and the attributes that name or describe an element, inside marked data too (a status drawn as
// data is still the interface's word). Left out: what the user edits (fields' values, the HTML editors),
// code samples, frames' documents, the language picker, whose names are each language's own, and the
// agreement, a document written in each language of its own.
function shownTexts() {
  const edited = "script, style, code, pre, textarea, [contenteditable='true'], .editor-canvas, .editor-source, .language-select, .gate-language-select, .agreement-preview";
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
  const where = (element) => element.localName + (typeof element.className === "string" && element.className.trim()
    ? "." + element.className.trim().split(/\s+/).slice(0, 2).join(".") : "");
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.replace(/\s+/g, " ").trim();
    const element = node.parentElement;
    if (!text || !element || element.closest(edited) || element.closest("[aria-hidden='true'], [inert]")) continue;
    const option = element.closest("option, optgroup");
    const holder = option ? option.closest("select") : element;
    if (!holder || !shown(holder) || holder.closest("datalist")) continue;
    found.push({ text, at: where(holder) });
  }
  for (const element of document.body.querySelectorAll("[placeholder], [title], [aria-label], [alt], [aria-description], [aria-roledescription], [aria-valuetext]")) {
    if (element.closest("[inert], .language-select, .gate-language-select, .editor-canvas") || !shown(element)) continue;
    for (const name of ["placeholder", "title", "aria-label", "alt", "aria-description", "aria-roledescription", "aria-valuetext"]) {
      const text = (element.getAttribute(name) ?? "").replace(/\s+/g, " ").trim();
      if (text) found.push({ text, at: `${where(element)}[${name}]` });
    }
  }
  return found;
}

// The names the platform gives in the interface language (languages, regions, months, weekdays, day
// periods): not catalog texts, but the locale's own.
function localeWords(language) {
  const words = new Set();
  const add = (text) => text && words.add(text);
  for (const type of ["language", "region"]) {
    const names = new Intl.DisplayNames([language], { type, fallback: "none" });
    const codes = type === "language"
      ? ["en", "ms", "zh", "zh-CN", "ms-MY", "en-US", "de", "fr", "es", "ja", "ko", "id", "ta", "hi", "ar", "pt", "ru", "it", "th", "vi"]
      : [...Array(26)].flatMap((_, a) => [...Array(26)].map((__, b) => String.fromCharCode(65 + a, 65 + b)));
    for (const code of codes) {
      try { add(names.of(code)); } catch { /* not a code */ }
    }
  }
  for (let month = 0; month < 12; month += 1) {
    const date = new Date(Date.UTC(2026, month, 15, 9));
    for (const month_ of ["long", "short"]) add(date.toLocaleString(language, { month: month_ }));
    for (const weekday of ["long", "short"]) add(date.toLocaleString(language, { weekday }));
  }
  for (const hour of [3, 9, 15, 21]) {
    for (const part of new Intl.DateTimeFormat(language, { hour: "numeric", hour12: true }).formatToParts(new Date(2026, 0, 1, hour))) {
      if (part.type === "dayPeriod") add(part.value);
    }
  }
  return [...words];
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// A catalog text with its "{{name}}" placeholders (and single-brace markers) as "any text".
const patternOf = (text) => new RegExp("^" + escapeRegExp(text).replace(/\\\{\\\{\w+\\\}\\\}|\\\{[a-z]+\\\}/g, "(.+?)") + "$", "s");

// The Latin words of texts, their placeholders and markers left out.
const latinWords = (texts) => new Set(texts.flatMap((text) => text.replace(/\{\{?\s*\w+\s*\}\}?/g, " ").match(/[A-Za-z]{2,}/g) ?? [])
  .map((word) => word.toLowerCase()));
// The Latin words a language writes as its own: those the Chinese catalog keeps (names of products,
// protocols and codes) and, for Malay, the words of its catalog that no English key uses.
function ownWords(language) {
  const kept = latinWords(Object.values(catalog("zh-CN")));
  if (language === "zh-CN") return kept;
  const englishWords = latinWords(Object.keys(ENGLISH));
  for (const word of latinWords(Object.values(catalog(language)))) if (!englishWords.has(word)) kept.add(word);
  return kept;
}

// The judge of one language: a shown text is English left over when it is a catalog key (or fills a key's
// pattern) that the language writes otherwise, or when, once the language's own texts, the user's data and
// what every language writes alike are taken out of it, a Latin word remains that the language does not use.
function judge(language, data, locale, codes = new Set()) {
  const own = catalog(language);
  const ownTexts = new Set(Object.values(own));
  const words = ownWords(language);
  for (const word of latinWords(locale)) words.add(word);
  const keyPatterns = Object.keys(ENGLISH).filter((key) => /\{\{\w+\}\}/.test(key)).map((key) => ({ key, pattern: patternOf(key) }));
  // A pattern with no word of its own ("{{name}} · {{value}}") would pass any text: its pieces are taken out below.
  const ownPatterns = Object.keys(ENGLISH).filter((key) => /\{\{\w+\}\}|\{[a-z]+\}/.test(own[key]))
    .filter((key) => /\p{L}/u.test(own[key].replace(/\{\{\w+\}\}|\{[a-z]+\}/g, ""))).map((key) => patternOf(own[key]));
  // Longest first, so a text is taken out whole before any part of it; short ones only as whole words.
  const pieces = [...new Set([...data, ...ownTexts])].filter((text) => text.trim().length > 1).sort((a, b) => b.length - a.length)
    .map((text) => (text.length > 3 ? text : new RegExp(`(?<![A-Za-z])${escapeRegExp(text)}(?![A-Za-z])`, "g")));
  const neutral = [
    /\S+@\S+/g, /\b\w+:\/\/\S+/g, /\{\{\s*\w+\s*\}\}/g, /\b[\w-]+\.(csv|txt|xlsx|html?|png|jpe?g|pdf|json)\b/gi,
    /\b[\w-]+(\.[\w-]+)+\b/g, /\b[A-Z0-9][A-Z0-9&/+-]{1,7}\b/g, /\d+/g,
  ];
  // Language tags ("en", "ms-MY"): two letters only when they name a language.
  const languageNames = new Intl.DisplayNames(["en"], { type: "language", fallback: "none" });
  const tags = /\b([a-z]{2,3})(-[A-Z][A-Za-z]{1,3})?\b/g;
  const untag = (text) => text.replace(tags, (whole, code) => {
    try { return languageNames.of(code) ? " " : whole; } catch { return whole; }
  });
  const longData = [...data].filter((text) => text.length > 40).map((text) => text.replace(/\s+/g, " "));
  const fault = (text, depth = 0) => {
    if (ownTexts.has(text)) return null;
    // A translated text with placeholders: what fills them is judged too (an English message or a status
    // value inside an otherwise translated text).
    const fillings = ownPatterns.map((pattern) => text.match(pattern)).filter(Boolean);
    if (fillings.length) {
      if (depth > 2) return null;
      const inside = fillings.map((match) => match.slice(1).map((value) => fault(value.trim(), depth + 1)).find(Boolean));
      return inside.every(Boolean) ? `English inside a translated text: ${inside[0]}` : null;
    }
    if (text in ENGLISH && own[text] !== text) return "a catalog key left in English";
    const filled = keyPatterns.find(({ key, pattern }) => pattern.test(text) && own[key] !== key);
    if (filled) return `"${filled.key}" left in English`;
    // A lower-case identifier that no key holds is a code (a merge field, a folder): alike in every language;
    // but a one-word status or mode value the host answered is a word the interface must name.
    if (/^[a-z][a-z0-9]*(_[a-z0-9]+)*$/.test(text) && !(codes.has(text) && /^[a-z]+$/.test(text))) return null;
    // Part of a long text of the user's (a template's first lines) is still theirs.
    if (text.length > 20 && longData.some((long) => long.includes(text))) return null;
    let rest = text;
    for (const piece of pieces) {
      if (typeof piece === "string") { if (rest.includes(piece)) rest = rest.split(piece).join(" "); }
      else rest = rest.replace(piece, " ");
    }
    for (const pattern of neutral) rest = rest.replace(pattern, " ");
    rest = untag(rest);
    const word = (rest.match(/[A-Za-z]{2,}/g) ?? []).find((found) => !words.has(found.toLowerCase()));
    return word ? `"${word}" is in no catalog of ${language}` : null;
  };
  return (text) => fault(text);
}

// A field of an answer that holds one of a set of values (a status, a mode, a format), not the user's text.
const CODE_FIELD = /(status|state|mode|format|kind|type|security|operator|outcome|result)$/i;

// Every text of every answer the host gave the interface: the user's data as the pages draw it, and apart
// from it the codes (one-word values of a status or mode field), which the interface must name in its words.
function answeredTexts(app) {
  const texts = new Set();
  const codes = new Set();
  const visit = (value, field = "") => {
    if (typeof value === "string") {
      if (CODE_FIELD.test(field) && /^[a-z]+(_[a-z]+)*$/.test(value)) {
        codes.add(value);
        return;
      }
      if (value.length <= 20000) texts.add(value.trim());
      // Long texts (bodies, documents) are drawn by lines, and lists of values as parts.
      for (const line of value.split(/\n+|,\s*/)) if (line.trim() && line.length <= 400) texts.add(line.trim());
    } else if (Array.isArray(value)) value.forEach((item) => visit(item, field));
    else if (value && typeof value === "object") Object.entries(value).forEach(([key, item]) => visit(item, key));
  };
  for (const call of app.calls) {
    if (!call.answered || call.error !== undefined) continue;
    try { visit(call.answer); } catch { /* not JSON */ }
  }
  // An answer's English message is the interface's to translate, not data; nor is a code that is also data.
  for (const text of [...texts]) if (text in ENGLISH || codes.has(text)) texts.delete(text);
  return { texts, codes };
}

// The walk of one world in both languages: every stop's texts judged, one line per fault.
async function englishLeftIn(app, extraStops) {
  const page = app.page;
  const found = new Set();
  for (const language of LANGUAGES) {
    const own = catalog(language);
    await page.locator(".nav-item, .office-rail-item").first().click();
    await page.selectOption(".language-select select", language);
    await eventually(async () => (await page.getAttribute("html", "lang")) === language, "language " + language);
    walkInLanguage((text) => own[text] ?? text);
    const locale = await page.evaluate(localeWords, language);
    const stops = [];
    const visit = async (where) => stops.push({ where, texts: await page.evaluate(shownTexts) });
    await walkEverything(page, visit, { optional: true });
    await extraStops?.(page, visit);
    const answered = answeredTexts(app);
    const fault = judge(language, answered.texts, locale, answered.codes);
    for (const { where, texts } of stops) {
      for (const { text, at } of texts) {
        const why = fault(text);
        if (why) found.add(`${language} ${where} ${at}: "${text.slice(0, 100)}" (${why})`);
      }
    }
  }
  walkInLanguage((text) => text);
  return [...found];
}

// Stops of the office frame's own states: the page search with results and without.
async function searchStops(page, visit) {
  const search = page.locator(".office-page-search input");
  if ((await search.count()) === 0) return;
  await search.fill("a");
  await visit("page search with results");
  await search.fill("zzzzqq");
  await visit("page search without results");
  await search.fill("");
  await page.keyboard.press("Escape");
}

test("no text or attribute of any page, tab or dialog of a full workspace is outside the Chinese or the Malay catalog", async () => {
  const app = await openApp(browser, { accepted: true, storage: { "quillmarsh.layoutTheme": "classic" },
    before: (host) => seedEveryDialog(host, "classic") });
  try {
    await app.workspaceLoaded();
    assert.deepEqual(await englishLeftIn(app), []);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

// The empty states: a first start with nothing stored, in the office frame.
test("no text or attribute of any page, tab or dialog of an empty workspace is outside the Chinese or the Malay catalog", async () => {
  const app = await openWorld(browser, "office", "light", { empty: true });
  try {
    await app.workspaceLoaded();
    assert.deepEqual(await englishLeftIn(app, searchStops), []);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

// The judge itself, on made texts: it must find what is left in English and pass data and translations.
test("the judge finds keys, filled patterns and stray words, and passes translations and data", () => {
  const fault = judge("ms-MY", new Set(["Autumn newsletter", "Ada Lovelace"]), ["Disember"]);
  const own = catalog("ms-MY");
  assert.equal(fault(own["Dashboard"]), null);
  assert.equal(fault("Autumn newsletter"), null);
  assert.equal(fault("Ada Lovelace · ada@example.org · 18 Disember 2026"), null);
  assert.match(fault("Dashboard"), /left in English/);
  assert.match(fault("Operation failed: disk full"), /left in English/);
  assert.match(fault("Autumn newsletter: Complete"), /"Complete"/);
  assert.match(fault("1–3 of 3"), /left in English/);
  assert.match(fault("Autumn newsletter of 3"), /"of"/);
  assert.equal(fault("first_name"), null);
  assert.match(judge("zh-CN", new Set(), [])("draft"), /left in English|no catalog/);
  // Inside a translated text: an English message or a status value where a placeholder stood; data passes.
  const failed = (detail) => own["Operation failed: {{detail}}"].replace("{{detail}}", detail);
  assert.equal(fault(failed("Autumn newsletter")), null);
  assert.match(fault(failed("Campaign paused safely.")), /inside a translated text/);
  assert.match(fault(failed("the disk is full")), /inside a translated text/);
  // A status value the host answered is no code of the user's: shown as it stands it is English left.
  const withCodes = judge("ms-MY", new Set(["Autumn newsletter"]), [], new Set(["throttled", "opt_in"]));
  assert.match(withCodes("throttled"), /"throttled"/);
  assert.match(withCodes("Autumn newsletter throttled"), /"throttled"/);
  assert.equal(withCodes("first_name"), null);
});
