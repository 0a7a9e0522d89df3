// Every dialog holds the keyboard while it is open: opened with Enter it takes the focus (its first field
// where it has one), 40 Tabs either way stay inside it, and Escape gives the focus back to its opener.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness/index.mjs";
import { DIALOGS, TOP_DIALOG, closeDialogs, openDialog, openWorld } from "./harness/walk.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// What the keyboard reaches: the focused element, whether it is inside the topmost dialog.
const focusState = (page) => page.evaluate((selector) => {
  const active = document.activeElement;
  const dialog = [...document.querySelectorAll(selector)].at(-1);
  return {
    inside: Boolean(dialog && active && dialog.contains(active) && active !== dialog),
    field: Boolean(active?.matches('input:not([type="hidden"]), select, textarea, [contenteditable="true"]')),
    primary: Boolean(active?.matches(".primary-button")),
    name: active ? active.localName + (active.className ? "." + String(active.className).split(" ")[0] : "") : "none",
    hasField: [...(dialog?.querySelectorAll(".modal-body, .contact-dialog__body") ?? [])].some((body) =>
      body.querySelector('input:not([type="hidden"]):not([type="file"]):enabled, select:enabled, textarea:enabled')),
  };
}, TOP_DIALOG);

test("every dialog opened with Enter takes the focus, keeps it for 40 Tabs either way, and Escape gives it back", async () => {
  const app = await openWorld(browser, "classic", "light");
  const page = app.page;
  const failures = [];
  try {
    await app.workspaceLoaded();
    for (const dialog of DIALOGS) {
      const opener = await openDialog(page, dialog, { keyboard: true });
      const opened = await focusState(page);
      if (!opened.inside) failures.push(`${dialog.name}: the focus stayed on ${opened.name}`);
      else if (opened.hasField && !opened.field) failures.push(`${dialog.name}: the focus went to ${opened.name}, not its first field`);
      for (const key of ["Tab", "Shift+Tab"]) {
        for (let press = 0; press < 40; press += 1) {
          await page.keyboard.press(key);
          const state = await focusState(page);
          if (!state.inside) {
            failures.push(`${dialog.name}: ${key} ${press + 1} reached ${state.name} outside the dialog`);
            break;
          }
        }
      }
      // Nothing outside the dialog takes a press while it is open.
      assert.equal(await page.evaluate(() => document.querySelector(".workspace-header")?.closest("[inert]") !== null), true, dialog.name);
      await closeDialogs(page);
      const back = await opener.evaluate((element) => element === document.activeElement).catch(() => false);
      if (!dialog.file && !back) failures.push(`${dialog.name}: Escape left the focus on ${(await focusState(page)).name}, not its opener`);
      assert.equal(await page.locator("[inert]").count(), 0, `${dialog.name}: the page stays inert`);
    }
    assert.deepEqual(failures, []);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
