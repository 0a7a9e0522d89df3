// The Settings page: the whole draft saved key by key, typed secrets only in the keyring and emptied at
// every save, providers and models, the property id, refusals that keep the draft, updates and About.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { execFileSync } from "node:child_process";
import { launchBrowser, openApp, App, eventually } from "./harness/index.mjs";
import { openOfficePage } from "./harness/office_navigation.mjs";
import { databasePath } from "./harness/sql.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openSettings(options = {}) {
  const app = options.app ?? new App();
  await app.open(browser, { accepted: true, ...options });
  app.consoleLines = [];
  app.page.on("console", (message) => app.consoleLines.push(message.text()));
  await app.workspaceLoaded();
  await openOfficePage(app.page, "Workspace", "Settings");
  return app;
}

const section = (app, id) => app.page.click(`.settings-navigation-item[data-section='${id}']`);

// Presses "Save settings" and waits for the answer; gives the payload that was sent.
async function save(app) {
  const before = app.callsOf("save_settings").length;
  await app.page.click(".workspace-header .header-action");
  await eventually(() => app.callsOf("save_settings")[before]?.answered, "save answered");
  return app.callsOf("save_settings")[before];
}

const notice = (app) => eventually(() => app.page.textContent(".notice").catch(() => null), "notice").then((t) => t.trim());

test("a save sends every draft key; a typed key reaches only the keyring and both secret inputs empty at every save", async () => {
  // The session keyring is shared with the other tests: start without a stored AI key.
  try {
    execFileSync("secret-tool", ["clear", "service", "com.quillmarsh.desktop.integrations", "account", "ai-api-key"], { stdio: "ignore" });
  } catch {
    // Nothing stored: nothing to clear.
  }
  const app = await openSettings();
  try {
    const stored = await app.host.call("get_settings");
    await app.page.fill("#settings-section-general input[type='number'] >> nth=1", "45");
    await app.page.fill("#settings-section-general input[type='number'] >> nth=3", "25");
    let call = await save(app);
    assert.deepEqual(Object.keys(call.args.settings).sort(), [...Object.keys(stored), "clearAiApiKey", "clearGoogleAnalyticsCredentials"].sort());
    assert.equal("aiApiKey" in call.args.settings, false);
    assert.equal("googleAnalyticsCredentialsJson" in call.args.settings, false);
    assert.equal(await notice(app), "Settings saved.");
    let read = await app.host.call("get_settings");
    assert.deepEqual([read.delayMinSeconds, read.maxRetryAttempts, read.aiApiKeyConfigured], [45, 25, false]);

    const key = "sk-test-4f1c2a9e7d";
    await section(app, "ai");
    assert.equal((await app.page.textContent("#settings-section-ai .integration-status")).trim(), "Key required");
    await app.page.fill(".ai-key-input", "  " + key + "  ");
    const release = app.hold("save_settings");
    await app.page.click(".workspace-header .header-action");
    // Emptied at once, before the answer.
    await eventually(async () => (await app.page.inputValue(".ai-key-input")) === "", "key input emptied");
    release();
    await eventually(() => app.callsOf("save_settings")[1]?.answered, "second save");
    call = app.callsOf("save_settings")[1];
    assert.equal(call.args.settings.aiApiKey, key);
    assert.equal(call.args.settings.clearAiApiKey, false);
    read = await app.host.call("get_settings");
    assert.equal(read.aiApiKeyConfigured, true);
    await eventually(async () => (await app.page.textContent("#settings-section-ai .integration-status")).trim() === "Key protected", "badge");
    assert.equal(await app.page.getAttribute(".ai-key-input", "placeholder"), "Protected key saved · enter a new value to replace it");
    // Neither the database, the page's storage nor its console saw the key.
    assert.equal(fs.readFileSync(databasePath(app.host)).includes(key), false);
    const storage = await app.page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.equal(storage.includes(key), false);
    assert.equal(app.consoleLines.some((line) => line.includes(key)), false);

    // An empty input keeps the stored key; the remove flag alone deletes it.
    call = await save(app);
    assert.equal("aiApiKey" in call.args.settings, false);
    assert.equal((await app.host.call("get_settings")).aiApiKeyConfigured, true);
    await app.page.click("#settings-section-ai .toggle-row:has-text('Remove saved AI key') input");
    await eventually(async () => (await app.page.textContent("#settings-section-ai .integration-status")).trim() === "Key required", "badge off");
    call = await save(app);
    assert.equal(call.args.settings.clearAiApiKey, true);
    assert.equal((await app.host.call("get_settings")).aiApiKeyConfigured, false);
  } finally {
    await app.close();
  }
});

test("provider and model choice, the digits-only property id, and refusals that keep the draft but empty the secrets", async () => {
  const app = await openSettings({
    before: async (host) => {
      const current = await host.call("get_settings");
      await host.call("save_settings", {
        settings: { ...current, aiModel: "gpt-4.1-custom", clearAiApiKey: false, clearGoogleAnalyticsCredentials: false },
      });
    },
  });
  try {
    await section(app, "ai");
    const modelLabels = () => app.page.$$eval("#settings-section-ai .field:has-text('Model') option", (n) => n.map((o) => o.textContent));
    assert.equal((await modelLabels())[0], "gpt-4.1-custom · Saved model");
    await app.page.selectOption("#settings-section-ai .field:has-text('AI provider') select", "claude");
    assert.equal(await app.page.inputValue("#settings-section-ai .field:has-text('Model') select"), "claude-sonnet-5");
    assert.deepEqual(await modelLabels(), [
      "Claude Sonnet 5 · Balanced",
      "Claude Opus 5 · Complex work",
      "Claude Haiku 4.5 · Fastest",
      "Claude Fable 5 · Highest capability",
    ]);
    assert.equal((await app.page.textContent("#settings-section-ai .field--wide > span")).trim(), "Anthropic API key");
    await app.page.selectOption("#settings-section-ai .field:has-text('Model') select", "claude-opus-5");

    await section(app, "analytics");
    await app.page.click("#settings-section-analytics .toggle-row input");
    await app.page.locator(".property-id-input").pressSequentially("G-12 3x");
    assert.equal(await app.page.inputValue(".property-id-input"), "123");
    await app.page.fill(".property-id-input", "");
    await app.page.fill(".credential-textarea", '{"client_email": "x@example.com"}');
    await save(app);
    assert.equal(await notice(app), "Operation failed: Enter the numeric GA4 Property ID before enabling Google Analytics.");
    assert.equal(await app.page.inputValue(".credential-textarea"), "");
    await app.page.fill(".property-id-input", "987654");
    await app.page.fill(".credential-textarea", '{"client_email": "x@example.com"}');
    const call = await save(app);
    assert.equal(call.args.settings.googleAnalyticsCredentialsJson, '{"client_email": "x@example.com"}');
    await eventually(async () => (await app.page.textContent(".notice")).includes("client_email and private_key"), "JSON refusal");
    assert.equal((await app.page.textContent(".notice")).trim(), "Operation failed: The service-account JSON must include client_email and private_key.");
    // The draft keeps what was chosen and typed; nothing of it was stored.
    assert.equal(await app.page.inputValue(".property-id-input"), "987654");
    assert.equal(await app.page.inputValue(".credential-textarea"), "");
    const stored = await app.host.call("get_settings");
    assert.deepEqual([stored.aiProvider, stored.aiModel, stored.googleAnalyticsEnabled], ["openai", "gpt-4.1-custom", false]);

    await app.page.click("#settings-section-analytics .toggle-row input");
    await save(app);
    const saved = await app.host.call("get_settings");
    assert.deepEqual([saved.aiProvider, saved.aiModel, saved.googleAnalyticsPropertyId], ["claude", "claude-opus-5", "987654"]);
  } finally {
    await app.close();
  }
});

test("updates open the catalog's installer page, About previews the draft language's agreement untranslated, other families' sections are drawn in the page", async () => {
  const app = new App();
  app.respond("check_for_updates", () => ({
    available: true,
    currentVersion: "2.3.5",
    latestVersion: "9.1.0",
    message: "A newer Quillmarsh installer is available.",
    notes: "",
    downloadUrl: "https://downloads.example/quillmarsh-9.1.0.exe",
  }));
  await openSettings({ app });
  try {
    await section(app, "updates");
    await app.page.click(".update-check");
    // The start-up check's own notice may still be up: wait for the answer to this click.
    await eventually(async () => (await notice(app)) === "A newer Quillmarsh installer is available.", "the check's notice");
    assert.equal((await app.page.textContent(".update-copy small")).trim(), "Version 9.1.0 is available.");
    assert.equal(await app.page.$(".update-notes"), null);
    await app.page.click(".update-download");
    await eventually(() => app.host.openedUrls().length === 1, "installer page opened");
    assert.deepEqual(app.host.openedUrls(), ["https://quillmarsh.example/download"]);

    // A colour mode chosen in the draft shows only once it is saved.
    await section(app, "appearance");
    await app.page.click(".color-mode-option:has-text('Dark mode') input");
    await new Promise((resolve) => setTimeout(resolve, 150));
    assert.equal(await app.page.getAttribute("html", "data-theme"), "light");
    await save(app);
    await eventually(async () => (await app.page.getAttribute("html", "data-theme")) === "dark", "dark after saving");

    // Sections of other families are drawn inside the page's own pane.
    await section(app, "contact-sync");
    await eventually(() => app.page.$eval("#settings-section-contact-sync", (e) => e.childElementCount > 0), "contact sync section");

    await section(app, "desktop");
    await app.page.selectOption("#settings-section-desktop select", "ms-MY");
    await section(app, "about");
    const runtime = await app.host.call("runtime_status");
    assert.equal((await app.page.textContent(".about-version small")).trim(), "v" + runtime.appVersion);
    await app.page.click(".about-agreement-button");
    await app.page.waitForSelector(".agreement-preview");
    assert.equal((await app.page.textContent(".modal-header h2")).trim(), "Perjanjian Pengguna Quillmarsh");
    assert.equal((await app.page.textContent(".modal-header p")).trim(), "Kemas kini terakhir: 31 Julai 2026");
    assert.equal(await app.page.$$eval(".agreement-preview-content h3", (n) => n.length), 10);
    assert.equal(await app.page.$$eval(".agreement-preview [data-i18n-skip]", (n) => n.length), 2);
    assert.equal((await app.page.textContent(".agreement-preview .agreement-end")).trim(), "Tamat perjanjian");
    await app.page.click(".modal-actions .primary-button");
    assert.equal(await app.page.$(".agreement-preview"), null);
    // Nothing was saved: the interface stays English.
    assert.equal((await app.page.textContent(".settings-navigation-item[data-section='about']")).trim(), "About");
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
