// The interface for every user, office layout: axe-core's WCAG 2.1 A and AA rules over every page, tab and
// dialog of the seeded world in both themes (one file per layout keeps each run short).
import { test, before, after } from "node:test";
import { launchBrowser } from "./harness/index.mjs";
import { expectNoAxeFindings } from "./harness/walk.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

for (const theme of ["light", "dark"]) {
  test(`no serious or critical WCAG 2.1 A/AA finding on any page, tab or dialog, office layout, ${theme} theme`, () =>
    expectNoAxeFindings(browser, "office", theme));
  test(`no serious or critical WCAG 2.1 A/AA finding on any page, tab or dialog of an empty workspace, office layout, ${theme} theme`, () =>
    expectNoAxeFindings(browser, "office", theme, { empty: true }));
}
