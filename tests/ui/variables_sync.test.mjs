// The Variables dialog, the Contact Sync section against sibling snapshots, and the Lumbrook
// connection section against the host's bridge, each mounted on its own in the served page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { launchBrowser, App, eventually } from "./harness/index.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Renders one export of a served module into its own element with the given props; callbacks named in
// `record` push their arguments to window.__calls[name]. The host's page keeps running beside it.
async function mount(app, modulePath, exportName, props = {}, record = []) {
  await app.page.evaluate(
    async ([file, name, given, recorded]) => {
      const { html, render } = await import("/shell/toolkit.js");
      const module = await import(file);
      window.__calls = {};
      const all = { ...given };
      for (const key of recorded) {
        window.__calls[key] = [];
        all[key] = (...values) => {
          window.__calls[key].push(values.map((v) => (v && typeof v === "object" && "message" in v ? v.message : v)));
        };
      }
      if (given.shell) {
        window.__calls.loadContacts = [];
        all.shell = { ...given.shell, loadContacts: async () => window.__calls.loadContacts.push([]) };
      }
      let holder = document.getElementById("mounted-under-test");
      if (!holder) {
        holder = document.createElement("div");
        holder.id = "mounted-under-test";
        // Above the workspace, so nothing of the root covers it.
        holder.style.cssText = "position:fixed;inset:0;z-index:1000;overflow:auto;padding:16px;background:white";
        document.body.append(holder);
      }
      window.__unmount = () => render(null, holder);
      render(html`<${module[name]} ...${all} />`, holder);
    },
    [modulePath, exportName, props, record],
  );
  return app.page.locator("#mounted-under-test");
}
const calls = (app, name) => app.page.evaluate((key) => window.__calls[key], name);

test("Variables: keys from labels, checks by the backend, archive and restore, delete asks, failures reported", async () => {
  const app = new App();
  await app.open(browser, { accepted: true });
  try {
    await app.workspaceLoaded();
    const dialog = await mount(app, "/pages/custom-fields/custom_fields.js", "CustomFieldManager", { language: "en" },
      ["close", "changed", "error"]);
    const field = (label) => dialog.locator(".field", { hasText: label }).locator("input, select");
    const save = dialog.locator(".field-manager__actions .primary-button");
    await eventually(async () => (await dialog.textContent()).includes("No active custom Variables."), "empty list");
    assert.ok(await save.isDisabled());

    // While adding, the key follows the label; typed keys keep only a-z, 0-9 and "_".
    await field("Variable Label *").fill("Customer Reference #2");
    assert.equal(await field("Variable Key *").inputValue(), "customer_reference_2");
    await field("Variable Key *").fill("");
    await field("Variable Key *").pressSequentially("Ref-No 1");
    assert.equal(await field("Variable Key *").inputValue(), "refno1");

    // Backend checks: a key starting with a digit, a select whose only choice is blank.
    const errors = async (count) => {
      await eventually(async () => (await calls(app, "error")).length === count, "error " + count);
      return (await calls(app, "error")).at(-1)[0];
    };
    await field("Variable Key *").fill("1ref");
    await save.click();
    assert.equal(await errors(1), "Field keys must start with a letter and contain only letters, numbers, or underscores.");
    assert.equal(await field("Variable Label *").inputValue(), "Customer Reference #2");
    await field("Variable Label *").fill("Tier");
    await field("Variable Type *").selectOption("single_select");
    await save.click();
    assert.equal(await errors(2), "Add at least one choice for a select field.");

    await dialog.locator(".field-options__row input").fill("Gold");
    await dialog.getByText("Add choice").click();
    await dialog.locator(".field-options__row input").nth(1).fill("Silver");
    await save.click();
    await eventually(async () => (await dialog.locator(".field-manager__item").count()) === 1, "saved");
    assert.equal((await calls(app, "changed")).length, 1);
    assert.equal(await field("Variable Label *").inputValue(), "");
    assert.match(await dialog.locator(".field-manager__item").textContent(), /Tier\s*tier · Single select/);

    // Editing: the key is fixed; a switch to Text keeps the choices and sends them.
    await dialog.locator(".field-manager__item").click();
    assert.equal(await dialog.locator("h3").textContent(), "Edit Variable");
    assert.ok(await field("Variable Key *").isDisabled());
    await field("Variable Label *").fill("Tier level");
    assert.equal(await field("Variable Key *").inputValue(), "tier");
    await field("Variable Type *").selectOption("text");
    await save.click();
    await eventually(async () => (await calls(app, "changed")).length === 2, "edited");
    const saved = app.callsOf("save_contact_custom_field").at(-1).args.input;
    assert.deepEqual([saved.fieldType, saved.options, saved.key], ["text", ["Gold", "Silver"], "tier"]);

    // A failed archive, restore or delete is reported like a failed save; the form keeps its content.
    await dialog.locator(".field-manager__item").click();
    app.fail("set_contact_custom_field_archived", "Unable to update the contact field: disk I/O error");
    await dialog.getByText("Archive Variable").click();
    assert.equal(await errors(3), "Unable to update the contact field: disk I/O error");
    assert.equal(await field("Variable Label *").inputValue(), "Tier level");
    app.fail("set_contact_custom_field_archived", null);
    await dialog.getByText("Archive Variable").click();
    await eventually(async () => (await dialog.textContent()).includes("No active custom Variables."), "archived");
    assert.equal(await field("Variable Label *").inputValue(), "");
    await dialog.getByRole("tab", { name: "Archived" }).click();
    await dialog.locator(".field-manager__item").click();
    app.fail("set_contact_custom_field_archived", "The contact field no longer exists.");
    await dialog.getByText("Restore Variable").click();
    assert.equal(await errors(4), "The contact field no longer exists.");
    app.fail("set_contact_custom_field_archived", null);

    // Delete asks with the label; "no" sends nothing; a failed delete is reported.
    await dialog.getByText("Delete permanently").click();
    await eventually(() => app.confirmQuestions.length === 1, "question");
    assert.equal(app.confirmQuestions[0], "Permanently delete “Tier level” and its values from every contact? This cannot be undone.");
    assert.equal(app.callsOf("delete_contact_custom_field").length, 0);
    app.confirmAnswers.push(true);
    app.fail("delete_contact_custom_field", "The contact field no longer exists.");
    await dialog.getByText("Delete permanently").click();
    assert.equal(await errors(5), "The contact field no longer exists.");
    app.fail("delete_contact_custom_field", null);
    app.confirmAnswers.push(true);
    await dialog.getByText("Delete permanently").click();
    await eventually(async () => (await dialog.textContent()).includes("No archived custom Variables."), "deleted");
    assert.deepEqual(await app.host.call("list_contact_custom_fields", { includeArchived: true }), []);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

// Executable name of each sibling, as its desktop entry starts it.
const PEERS = ["Lumbrook", "orrinvale", "Carvello", "Morrowfin", "Fennigate"];

// Desktop entries in `folder`/applications, the way an installed application announces itself.
function installApps(folder, executables) {
  const applications = path.join(folder, "applications");
  fs.mkdirSync(applications, { recursive: true });
  for (const executable of executables) {
    fs.writeFileSync(path.join(applications, `com.tandrel.${executable.toLowerCase()}.desktop`),
      `[Desktop Entry]\nType=Application\nName=${executable}\nExec=/opt/tandrel/${executable} %U\n`);
  }
}

function personEntry(syncId, email, firstName, lastName) {
  const contact = {
    firstName, lastName, displayName: `${firstName} ${lastName}`, displayNameCustom: false, email, phone: "", address: "",
    postalCode: "", countryName: "", countryCode: "", company: "", jobTitle: "", birthday: "", language: "", languageCode: "",
    currencyCode: "", taxNumber: "", leadSource: "", consent: "opt_in", notes: "", telegramUsername: "", telegramUserId: "",
    contactType: "", paymentTermsDays: null, isIncomplete: false, variables: {},
  };
  return { localId: syncId, syncId, sourceApp: "lumbrook", updatedAt: 5, state: "active", contact };
}

test("Contact Sync: detected siblings, switches, mode, Sync now against a sibling snapshot, errors in the section", async () => {
  const app = new App();
  const apps = fs.mkdtempSync(path.join(path.dirname(process.env.QUILLMARSH_BUILD_DIR ?? "/tmp"), "apps-"));
  try {
    installApps(apps, PEERS);
    await app.open(browser, { accepted: true, env: { XDG_DATA_DIRS: [apps, process.env.XDG_DATA_DIRS || "/usr/local/share:/usr/share"].join(":") } });
    await app.workspaceLoaded();
    // The root's own automatic runs stay out of this section's counts.
    app.respond("contact_sync_run", (args, host) => (args.automatic ? { published: 0, applied: 0, archived: 0, deleted: 0 } : host.call("contact_sync_run", args)));
    const section = await mount(app, "/pages/contact-sync/contact_sync.js", "ContactSyncSection", { shell: { language: "en" }, language: "en" });
    const peer = (id) => section.locator(`.toggle-row[data-app-id="${id}"]`);
    await eventually(async () => (await section.locator(".toggle-row").count()) === 5, "five peers");
    assert.equal(await section.locator(".contact-sync-icons img").count(), 5);
    assert.equal(await section.locator(".contact-sync-icons img").first().getAttribute("alt"), "Lumbrook");
    assert.match(await section.locator(".contact-sync-footer").textContent(), /Not synced yet/);
    const syncNow = section.locator(".contact-sync-footer button");
    assert.ok(await syncNow.isDisabled());

    await peer("lumbrook").locator("input").click();
    await eventually(async () => await peer("lumbrook").locator("input").isChecked(), "lumbrook on");
    assert.deepEqual(app.callsOf("contact_sync_update").at(-1).args, { input: { mode: "manual", appId: "lumbrook", enabled: true } });
    await section.getByText("Live", { exact: true }).click();
    await eventually(() => app.callsOf("contact_sync_update").length === 2, "mode");
    assert.deepEqual(app.callsOf("contact_sync_update").at(-1).args, { input: { mode: "live", appId: null, enabled: null } });
    await section.getByText("Manual", { exact: true }).click();
    await eventually(() => app.callsOf("contact_sync_update").length === 3 && app.callsOf("contact_sync_update")[2].answered, "manual");

    // Lumbrook's snapshot brings two contacts: the run reports them and the contacts reload.
    const snapshots = path.join(app.host.home, "Library", "Application Support", "Tandrel", "ContactSync", "v1", "snapshots");
    fs.mkdirSync(snapshots, { recursive: true });
    fs.writeFileSync(path.join(snapshots, "lumbrook.json"), JSON.stringify({
      version: 1, appId: "lumbrook",
      entries: [personEntry("s1", "grace@example.org", "Grace", "Hopper"), personEntry("s2", "linus@example.org", "Linus", "Pauling")],
    }, null, 2));
    await syncNow.click();
    const success = section.locator(".notice--success");
    await eventually(async () => (await success.count()) === 1, "success");
    const run = app.callsOf("contact_sync_run").filter((c) => !c.args.automatic).at(-1).answer;
    const incoming = run.applied + run.archived + run.deleted;
    assert.equal(incoming, 2);
    assert.equal((await success.textContent()).trim(),
      `Contact Sync completed. ${run.published} local changes published; 2 incoming changes applied.`);
    assert.equal((await calls(app, "loadContacts")).length, 1);
    const emails = (await app.host.call("list_contacts", { query: { limit: 10 } })).map((c) => c.email).sort();
    assert.deepEqual(emails, ["grace@example.org", "linus@example.org"]);
    assert.doesNotMatch(await section.locator(".contact-sync-footer").textContent(), /Not synced yet/);
    // Nothing new: no reload.
    await syncNow.click();
    await eventually(async () => /; 0 incoming changes applied\.$/.test((await success.textContent()).trim()), "second run");
    assert.equal((await calls(app, "loadContacts")).length, 1);

    // A refused change shows the backend's text in the section's own error line.
    app.fail("contact_sync_update", "Carvello is not installed on this device.");
    await peer("carvello").locator("input").click();
    await eventually(async () => (await section.locator('[role="alert"]').textContent().catch(() => "")) === "Carvello is not installed on this device.", "error");
    app.fail("contact_sync_update", null);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
    fs.rmSync(apps, { recursive: true, force: true });
  }
});

function freeTcpPort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const SMTP_CSV = "name,host,port,username,password,from_email\nSales,smtp.example.com,587,sales,pw1,sales@example.com\nSupport,smtp.example.com,587,help,pw2,help@example.com\n";

test("Lumbrook connection: status lines, switches, one operation at a time, failures re-read the status", async () => {
  const app = new App();
  const port = await freeTcpPort();
  await app.open(browser, {
    accepted: true,
    env: { QUILLMARSH_EMAIL_BRIDGE_PORT: String(port) },
    before: (host) => host.call("import_smtp_accounts", { input: { filename: "accounts.csv", content: SMTP_CSV } }),
  });
  try {
    await app.workspaceLoaded();
    const section = await mount(app, "/pages/contact-sync/email_bridge.js", "EmailBridgeSection", { shell: { language: "en" }, language: "en" });
    const statusLine = section.locator('[role="status"]');
    const alertLine = section.locator('[role="alert"]');
    const sharing = section.locator('input[aria-describedby="lumbrook-sharing-description"]');
    await eventually(async () => (await statusLine.textContent()) === "Not connected.", "disconnected");
    assert.equal(app.callsOf("email_bridge_command")[0].args.operation, "status");
    assert.deepEqual(app.callsOf("email_bridge_command")[0].args, { operation: "status", accountIds: null, confirmed: false });
    assert.match(await section.textContent(), /Active connections: 0/);
    assert.equal(await section.locator(".bridge-accounts .toggle-row").count(), 2);

    await sharing.click();
    await eventually(async () => (await statusLine.textContent()) === "Sharing is enabled. Turn on the Quillmarsh switch in Lumbrook to connect.", "connected");
    assert.deepEqual(app.callsOf("email_bridge_command").at(-1).args, { operation: "enable", accountIds: null, confirmed: true });
    assert.ok(await sharing.isChecked());

    // While one switch's operation runs, another switch does nothing.
    const release = app.hold("email_bridge_command");
    const before = app.callsOf("email_bridge_command").length;
    const switches = section.locator(".bridge-accounts input");
    await switches.nth(0).click();
    await eventually(async () => (await statusLine.textContent()) === "Checking connection…", "loading");
    await switches.nth(1).click({ force: true });
    await new Promise((resolve) => setTimeout(resolve, 300));
    release();
    await eventually(async () => (await statusLine.textContent()) !== "Checking connection…", "loaded");
    const made = app.callsOf("email_bridge_command").slice(before);
    assert.equal(made.length, 1);
    assert.equal(made[0].args.operation, "select");
    assert.equal(made[0].args.accountIds.length, 1);
    assert.deepEqual(made[0].answer.selected, made[0].args.accountIds);
    assert.ok(await switches.nth(0).isChecked());

    // A failed change shows its code's text and the freshly read status; a second failure clears the status.
    app.respond("email_bridge_command", (args, host) => {
      if (args.operation === "disable") throw "qlmr.port";
      return host.call("email_bridge_command", args);
    });
    await sharing.click();
    await eventually(async () => (await alertLine.textContent().catch(() => "")) === "The connection port is in use. Close the conflicting application and try again.", "port error");
    assert.ok(await sharing.isChecked());
    assert.equal(app.callsOf("email_bridge_command").at(-1).args.operation, "status");
    app.respond("email_bridge_command", () => {
      throw "socket closed";
    });
    await section.getByText("Refresh connection").click();
    await eventually(async () => (await alertLine.textContent().catch(() => "")) === "Connection unavailable. Open Quillmarsh and try again.", "unavailable");
    assert.ok(await sharing.isDisabled());
    assert.match(await section.textContent(), /Active connections: 0/);

    // Outside the desktop window the command is refused with its own code.
    app.respond("email_bridge_command", () => {
      throw "qlmr.desktop";
    });
    await mount(app, "/pages/contact-sync/email_bridge.js", "EmailBridgeSection", { shell: { language: "en" }, language: "en" });
    await app.page.evaluate(() => window.__unmount());
    await mount(app, "/pages/contact-sync/email_bridge.js", "EmailBridgeSection", { shell: { language: "en" }, language: "en" });
    await eventually(async () => (await alertLine.textContent().catch(() => "")) === "This connection requires the desktop applications.", "desktop");

    // An answer that arrives after the section was left is dropped.
    app.respond("email_bridge_command", null);
    const hold = app.hold("email_bridge_command");
    await app.page.evaluate(() => window.__unmount());
    await mount(app, "/pages/contact-sync/email_bridge.js", "EmailBridgeSection", { shell: { language: "en" }, language: "en" });
    await app.page.evaluate(() => window.__unmount());
    hold();
    await eventually(() => app.callsOf("email_bridge_command").every((c) => c.answered), "answered");
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await section.innerHTML(), "");
    assert.deepEqual(app.pageErrors, []);
    await app.host.call("email_bridge_command", { operation: "disable", accountIds: null, confirmed: true });
  } finally {
    await app.close();
  }
});
