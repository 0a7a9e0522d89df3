// A walk over everything the seeded world shows (tests/ui/fixtures/every_page.mjs): every page, every tab
// of a page, every Settings section, and every dialog the pages open, with a visit at each stop.
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import fs from "node:fs";
import { eventually, openApp, pageSettled } from "./app.mjs";
import { goToPage } from "./pages.mjs";
import { seedEveryPage } from "../fixtures/every_page.mjs";

export const PAGES = ["Dashboard", "Contacts", "Suppression Contact", "Campaigns", "Inbox", "Accounts", "Auto Reply", "Email Template",
  "Spintax", "Verification tools", "Reports", "Settings", "Help"];

// The world of every page in the given theme, with an AI key so the AI writer opens too.
export async function seedEveryDialog(host, layout, appearance = "light") {
  await seedEveryPage(host, layout);
  const settings = await host.call("get_settings");
  await host.call("save_settings", {
    settings: { ...settings, appearance, aiProvider: "openai", aiModel: "gpt-test", aiApiKey: "sk-test-key", clearAiApiKey: false,
      clearGoogleAnalyticsCredentials: false },
  });
}

const csv = (name, text) => ({ name, mimeType: "text/csv", buffer: Buffer.from(text) });
const settingsSection = (id) => (page) => page.click(`.settings-navigation-item[data-section='${id}']`);
// A preparation that needs an item of the world (`needs`, a selector): a walk over a world without one leaves
// out what comes after it.
const selectFirst = (selector) => Object.assign((page) => page.locator(selector).first().check(), { needs: selector });
const openItem = (selector, hasText) =>
  Object.assign((page) => page.locator(selector, { hasText }).click(), { needs: `${selector}:has-text(${JSON.stringify(hasText)})` });
const FIRST_CONTACT = ".contacts-table tbody input[type='checkbox']";

// Each dialog: the page it opens on, what comes before (a selection, a section), and the control that opens
// it; `file` instead of a press for the import, which opens once a file is chosen.
export const DIALOGS = [
  { name: "Build a campaign", page: "Campaigns", opener: ".header-action" },
  { name: "Edit campaign", page: "Campaigns", opener: 'button[title="Edit campaign"]' },
  { name: "Preview & final campaign review", page: "Campaigns", opener: 'button[title="Preview and final review"]' },
  { name: "Create an email list", page: "Contacts", opener: ".header-action" },
  { name: "Add contact", page: "Contacts", opener: '.contacts-action-row button:has-text("Add contact")' },
  { name: "Archived contacts", page: "Contacts", opener: 'button:text-is("Archived contacts")' },
  { name: "Delete contact", page: "Contacts", opener: 'button[aria-label="Delete contact"]' },
  {
    name: "Modify selected contacts", page: "Contacts", opener: '.bulk-action-bar button:text-is("Modify")',
    prepare: selectFirst(FIRST_CONTACT),
  },
  {
    name: "Import contacts", page: "Contacts", opener: '.contacts-action-row input[type="file"]',
    file: csv("people.csv", "email,first_name,last_name\nok1@example.com,Ann,Lee\nnot-an-address,Bo,Ng\n"),
  },
  // The import's other steps: columns the contacts lack mapped to fields, a consent it cannot read, and a
  // file it refuses.
  {
    name: "Import contacts with new columns", page: "Contacts", opener: '.contacts-action-row input[type="file"]',
    file: csv("columns.csv", "email,first_name,company,consent\nok2@example.com,Ann,Acme,perhaps\n"),
    then: (page) => page.locator("input[name='unknown-field-action'][value='map']").check(),
  },
  {
    name: "Import contacts refused", page: "Contacts", opener: '.contacts-action-row input[type="file"]',
    file: csv("refused.csv", "name,city\nAnn,Ipoh\n"),
  },
  {
    name: "Delete selected contacts", page: "Contacts", opener: ".bulk-action-bar .danger-button",
    prepare: selectFirst(FIRST_CONTACT),
  },
  { name: "Add SMTP account", page: "Accounts", opener: 'button:has-text("Add SMTP account")' },
  { name: "Edit SMTP account", page: "Accounts", opener: 'button[title="Edit SMTP account"]' },
  {
    name: "Bulk edit SMTP accounts", page: "Accounts", opener: '.bulk-action-bar button:has-text("Bulk edit")',
    prepare: selectFirst(".account-select-all input"),
  },
  {
    name: "IMAP account setup", page: "Accounts", opener: '.panel-actions button:has-text("Add IMAP account")',
    prepare: (page) => page.click(either('[role="tab"]:has-text("Receive Account (IMAP)")')),
  },
  { name: "Compose", page: "Inbox", opener: '.inbox-floating-actions .primary-button:has-text("Compose")' },
  {
    name: "Design with AI", page: "Email Template", opener: 'button:has-text("Design with AI")',
    prepare: openItem(".manager-item", "Season letter"),
  },
  { name: "SMTP tester", page: "Verification tools", opener: 'button:has-text("Test Now")' },
  { name: "Connect Google Analytics", page: "Settings", opener: ".help-button", prepare: settingsSection("analytics") },
  { name: "Agreement", page: "Settings", opener: ".about-agreement-button", prepare: settingsSection("about") },
];

export const TOP_DIALOG = '[aria-modal="true"]:not([inert] *)';

// The walk in another interface language: `t` gives a text as the interface shows it (the English text
// when the catalog has none). A text in a selector matches either, so an untranslated control is still found.
let translate = (text) => text;
let translating = false;
export function walkInLanguage(t) {
  translate = t;
  translating = t("Find a page") !== "Find a page";
}
const either = (selector) => selector
  .replace(/:(has-text|text-is)\("([^"]*)"\)/g, (whole, kind, text) =>
    translate(text) === text ? whole : `:is(:${kind}("${text}"), :${kind}("${translate(text)}"))`)
  .replace(/\[(title|aria-label)="([^"]*)"\]/g, (whole, name, text) =>
    translate(text) === text ? whole : `:is([${name}="${text}"], [${name}="${translate(text)}"])`);

async function reachPage(page, label) {
  if (!translating) return goToPage(page, label);
  const names = [label, translate(label)];
  // The office frame has no sidebar: its page search finds the page by its shown label.
  if ((await page.locator(".nav-item").count()) === 0) {
    await page.locator(".office-page-search input").fill(translate(label));
    await page.locator(".office-search-result").first().waitFor();
  }
  await page.evaluate((texts) => [...document.querySelectorAll(".nav-item, .office-search-result")]
    .find((item) => texts.includes((item.querySelector(".office-search-result-label") ?? item).textContent.replace(/\s+/g, " ").trim()))
    ?.click(), names);
  await eventually(async () => names.includes((await page.textContent(".workspace-header h1"))?.trim()), "page " + label);
}

// Whether the page, once it has answered its loads, shows what `selector` names (none named: it does).
async function present(page, selector) {
  if (!selector) return true;
  await pageSettled(page);
  return (await page.locator(selector).count()) > 0;
}

// The page has answered its loads and drawn them, its frames loaded and its entrance animations ended.
async function settle(page) {
  await pageSettled(page);
  for (const frame of page.frames()) {
    if (frame !== page.mainFrame()) await frame.waitForLoadState("load").catch(() => {});
  }
  await animationsDone(page);
}

const shownNotices = (page) => page.evaluate(() => window.__quillmarshNotices?.length ?? 0);

// Opens `dialog` on its page, by a click (or, with `keyboard`, by Enter on its focused opener); answers the opener.
// With `optional`, a dialog the page refuses with a notice (it needs what the world lacks) answers null.
export async function openDialog(page, dialog, { keyboard = false, optional = false } = {}) {
  await reachPage(page, dialog.page);
  await dialog.prepare?.(page);
  const opener = page.locator(either(dialog.opener)).first();
  await opener.waitFor({ state: dialog.file ? "attached" : "visible" });
  const noticesBefore = optional ? await shownNotices(page) : 0;
  if (dialog.file) {
    await opener.focus();
    await opener.setInputFiles(dialog.file);
  } else if (keyboard) {
    await opener.focus();
    await page.keyboard.press("Enter");
  } else {
    await opener.click();
  }
  const top = page.locator(TOP_DIALOG).first();
  if (optional) {
    // The page answers the press with the dialog or with a notice saying what it needs.
    const refused = async () => (await shownNotices(page)) > noticesBefore && (await pageSettled(page), (await top.count()) === 0);
    const answer = await eventually(async () => ((await top.count()) > 0 ? "opened" : (await refused()) && "refused"),
      `the dialog ${dialog.name} or a notice`, 10000).catch(() => "refused");
    if (answer === "refused") return null;
  }
  await top.waitFor({ state: "visible", timeout: 10000 })
    .catch((error) => Promise.reject(new Error(`the dialog ${dialog.name} did not open: ${error.message.split("\n")[0]}`)));
  await dialog.then?.(page);
  // The dialog's own loads (a preview, a list) settle before it is looked at.
  await settle(page);
  return opener;
}

// Closes every open dialog the way the user does: Escape, discarding what a dialog asks about.
// Each key waits for the page's answer (a dialog fewer, or the question about its changes) before the
// next: a busy page may take longer than any fixed pause to close one.
export async function closeDialogs(page) {
  const open = () => page.locator('[aria-modal="true"]').count();
  const discard = page.locator(".discard-question .danger-button");
  for (let round = 0; round < 6; round += 1) {
    const before = await open();
    if (before === 0) return;
    const asking = (await discard.count()) > 0;
    if (asking) await discard.click();
    else await page.keyboard.press("Escape");
    await eventually(
      async () => (await open()) < before || (!asking && (await discard.count()) > 0),
      asking ? "the dialog to close once its changes were discarded" : "the dialog to answer Escape",
    );
  }
  await eventually(async () => (await open()) === 0, "dialogs closed");
}

// Clicks every tab inside `scope` in turn, visiting each.
async function eachTab(page, scope, where, visit) {
  const tabs = page.locator(`${scope} [role="tab"]:visible`);
  const count = await tabs.count();
  for (let index = 0; index < count; index += 1) {
    const tab = tabs.nth(index);
    if (await tab.isDisabled()) continue;
    await tab.click();
    await settle(page);
    // Named by place, not label: a walk in another language meets the same stops under the same names.
    await visit(`${where} tab ${index + 1}`);
  }
}

// States of a page that no dialog covers, each visited after the pages: what comes before and its name.
export const PAGE_STATES = [
  {
    name: "Contacts with a selection", page: "Contacts",
    prepare: selectFirst(FIRST_CONTACT),
    shows: ".bulk-action-bar",
  },
];

// What each page opens of the seeded world before it is looked at: the item to open and what then shows.
const PAGE_SETUP = {
  Inbox: [".message-row-open", null, ".message-reader h2"],
  "Email Template": [".manager-item", "Season letter", ".layout-editor .layout-block"],
  Reports: [".report-button", "Autumn newsletter", ".delivery-table tbody tr.delivery-row"],
};

// Every page with its tabs and sections, then every dialog with its tabs; `visit(where)` at each stop.
// With `optional`, for a world that lacks some of it, what is not there is left out instead of awaited;
// without `dialogs`, only the pages are walked.
export async function walkEverything(page, visit, { optional = false, dialogs = true } = {}) {
  for (const label of PAGES) {
    await reachPage(page, label);
    if (PAGE_SETUP[label]) {
      const [item, hasText, shows] = PAGE_SETUP[label];
      const opener = page.locator(item, hasText ? { hasText } : {}).first();
      if (!optional || (await opener.count()) > 0) {
        await opener.click();
        await page.waitForSelector(shows);
      }
    }
    await settle(page);
    const sections = label === "Settings"
      ? await page.$$eval(".settings-navigation-item", (items) => items.map((item) => item.dataset.section))
      : [null];
    for (const section of sections) {
      if (section) {
        await settingsSection(section)(page);
        await settle(page);
      }
      const where = label + (section ? "/" + section : "");
      await visit(where);
      await eachTab(page, "main.workspace", where, visit);
    }
  }
  for (const state of PAGE_STATES) {
    await reachPage(page, state.page);
    // In a world that lacks it (no contact to select), the state is left out.
    if (optional && !(await present(page, state.prepare.needs))) continue;
    await state.prepare(page);
    await page.waitForSelector(state.shows);
    await visit(`${state.page} ${state.name}`);
  }
  for (const dialog of dialogs ? DIALOGS : []) {
    if (optional) {
      await reachPage(page, dialog.page);
      // A selection or an item the world lacks is not waited for.
      if (!(await present(page, dialog.prepare?.needs))) continue;
      await dialog.prepare?.(page);
      await pageSettled(page);
      const opener = page.locator(either(dialog.opener)).first();
      if (!(await (dialog.file ? opener.count() : opener.isVisible()))) continue;
      // A dialog that needs what the world lacks (a list for a contact) does not open there.
      if (!(await openDialog(page, dialog, { optional: true }))) continue;
    } else {
      await openDialog(page, dialog);
    }
    await visit(`dialog ${dialog.name}`);
    await eachTab(page, TOP_DIALOG, `dialog ${dialog.name}`, visit);
    await closeDialogs(page);
  }
}

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// Waits until the entrance animations (a section fading in, a dialog rising) have ended: a colour read
// halfway through one is not the colour the user reads.
export function animationsDone(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((animation) => Number.isFinite(animation.effect?.getComputedTiming().endTime))
    .map((animation) => animation.finished.catch(() => null))));
}

// axe-core's WCAG 2.1 A and AA rules over the page as it stands: the serious and critical findings, one line each.
export async function axeFindings(page, where) {
  await animationsDone(page);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
    });
    return result.violations.map((violation) => ({
      id: violation.id, impact: violation.impact,
      nodes: violation.nodes.map((node) => ({ target: node.target.join(" "), summary: node.failureSummary, html: node.html.slice(0, 120) })),
    }));
  });
  return violations
    .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
    .flatMap((violation) => violation.nodes.map((node) =>
      `${where}: ${violation.id} at ${node.target} ${node.html} (${node.summary.replace(/\s+/g, " ").slice(0, 200)})`));
}

// Nothing stored but the layout and theme: the empty states of a first start.
async function seedNothing(host, layout, appearance) {
  const settings = await host.call("get_settings");
  await host.call("save_settings", {
    settings: { ...settings, layoutTheme: layout, appearance, clearAiApiKey: false, clearGoogleAnalyticsCredentials: false },
  });
}

// The seeded world (or, with `empty`, a workspace with nothing in it) in a layout and theme, ready for a walk.
export function openWorld(browser, layout, theme, { empty = false } = {}) {
  return openApp(browser, {
    accepted: true,
    storage: { "quillmarsh.layoutTheme": layout, "quillmarsh.appearance": theme },
    before: (host) => (empty ? seedNothing : seedEveryDialog)(host, layout, theme),
  });
}

// The axe walk of one layout and theme: no serious or critical finding anywhere, no page error.
export async function expectNoAxeFindings(browser, layout, theme, { empty = false } = {}) {
  const app = await openWorld(browser, layout, theme, { empty });
  const page = app.page;
  try {
    await app.workspaceLoaded();
    await eventually(async () => (await page.getAttribute("html", "data-theme")) === theme, "theme " + theme);
    const findings = [];
    await walkEverything(page, async (where) => findings.push(...await axeFindings(page, where)), { optional: empty });
    assert.deepEqual(findings, []);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
}
