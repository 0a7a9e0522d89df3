// Suppressions and the verification tools against the real command host, dnsmasq and aiosmtpd.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, App, eventually } from "./harness/index.mjs";
import { goToPage } from "./harness/pages.mjs";
import { startDnsmasq, freeUdpPort } from "./harness/peers.mjs";
import { startSmtpServer } from "./harness/smtp.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const noticeText = (app) => eventually(() => app.page.textContent(".notice").catch(() => null), "notice");
const rowTexts = (app) =>
  app.page.$$eval(".suppression-row", (rows) => rows.map((row) => [...row.cells].slice(0, 3).map((cell) => cell.textContent.trim())));

test("suppressions: lower-case per list and global, Deleted list, filters, import, export, removal asks, rows drawn in view", async () => {
  const app = new App();
  const lists = {};
  await app.open(browser, {
    accepted: true,
    before: async (host) => {
      for (const name of ["Alpha", "Beta", "Gone"]) lists[name] = (await host.call("create_email_list", { input: { name, purpose: "" } })).id;
      await host.call("add_suppression", { input: { email: "left@example.com", listId: lists.Gone, reason: "old list" } });
    },
  });
  // A list the workspace no longer holds: its entries read "Deleted list".
  app.respond("list_email_lists", async (args, host) => (await host.call("list_email_lists", args)).filter((l) => l.id !== lists.Gone));
  try {
    await app.workspaceLoaded();
    await goToPage(app.page, "Suppression Contact");
    const page = app.page;
    assert.ok(await page.isDisabled(".suppression-form button[type=submit]"));

    // Adds one entry through the form and waits until the form is emptied after the answer.
    const addEntry = async (address, reason) => {
      const calls = app.callsOf("add_suppression").length;
      await page.fill(".suppression-email", address);
      await page.fill('.suppression-form input[aria-label="Reason"]', reason);
      await page.click(".suppression-form button[type=submit]");
      await eventually(() => app.callsOf("add_suppression").length === calls + 1 && app.callsOf("add_suppression")[calls].answered, "added");
      await eventually(async () => (await page.inputValue(".suppression-email")) === "", "form emptied");
    };
    // In capitals, globally; the same address again globally only replaces the reason.
    await addEntry("Ada@Example.COM", "asked");
    assert.equal((await noticeText(app)).trim(), "Address added to suppression contacts.");
    await addEntry("ADA@example.com", "asked twice");
    // For list Alpha: a separate entry, and the list choice stays after adding.
    await page.selectOption(".suppression-form select", String(lists.Alpha));
    await addEntry("Ada@Example.com", "");
    await eventually(async () => (await page.$$(".suppression-row")).length === 3, "three entries");
    assert.equal(await page.inputValue(".suppression-form select"), String(lists.Alpha));
    const stored = await app.host.call("list_suppressions", {});
    assert.deepEqual(
      stored.map((s) => [s.email, s.listId, s.reason]).sort(),
      [["ada@example.com", lists.Alpha, ""], ["ada@example.com", null, "asked twice"], ["left@example.com", lists.Gone, "old list"]].sort(),
    );
    const rows = await rowTexts(app);
    assert.ok(rows.some((r) => r.join("|") === "left@example.com|Deleted list|old list"), JSON.stringify(rows));
    assert.ok(rows.some((r) => r.join("|") === "ada@example.com|Alpha|No reason recorded"));
    assert.ok(rows.some((r) => r.join("|") === "ada@example.com|Global|asked twice"));
    assert.match(await page.textContent(".suppression-count"), /^3\s*suppressed$/);

    // Filters: "Global only" leaves out the deleted list's entry, "All contact lists" keeps it.
    const filter = ".suppression-list-filter";
    for (const [value, search, expected] of [
      ["global", "", 1],
      ["", "", 3],
      [String(lists.Alpha), "", 1],
      ["", "LEFT", 1],
    ]) {
      await page.selectOption(filter, value);
      await page.fill('input[aria-label="Search email address"]', search);
      await eventually(async () => (await page.$$(".suppression-row")).length === expected, `${value}/${search}: ${expected}`);
    }
    await page.selectOption(filter, "global");
    await page.fill('input[aria-label="Search email address"]', "nobody");
    await eventually(async () => (await page.textContent(".suppression-table tbody")).includes("No suppression contacts match these filters."), "empty");
    await page.fill('input[aria-label="Search email address"]', "");
    await page.selectOption(filter, "");

    // Import with list Beta chosen in the add form: every address for that list only.
    await page.selectOption(".suppression-form select", String(lists.Beta));
    await page.setInputFiles(".suppression-toolbar input[type=file]", {
      name: "blocked.csv",
      mimeType: "text/csv",
      buffer: Buffer.from("email,reason\nOne@Example.com,import\ntwo@example.com,import\n"),
    });
    await eventually(async () => (await noticeText(app)).trim() === "Suppression contacts imported.", "imported");
    const imported = (await app.host.call("list_suppressions", {})).filter((s) => s.reason === "import" || s.email.startsWith("one") || s.email.startsWith("two"));
    assert.deepEqual(imported.map((s) => [s.email, s.listId]).sort(), [["one@example.com", lists.Beta], ["two@example.com", lists.Beta]]);
    assert.equal(await page.inputValue(".suppression-toolbar input[type=file]"), "");

    // Export: nothing on cancel; the chosen path otherwise.
    const calls = app.callsOf("export_suppressions").length;
    await page.click(".suppression-toolbar .secondary-button");
    await eventually(() => app.dialogs.length === 1, "save dialog");
    assert.equal(app.dialogs[0].options.defaultPath, "quillmarsh-suppressions.csv");
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(app.callsOf("export_suppressions").length, calls);
    const target = path.join(app.host.folder, "out.csv");
    app.saveAnswers.push(target);
    await page.click(".suppression-toolbar .secondary-button");
    await eventually(async () => (await noticeText(app)).trim() === "Suppression contacts exported to " + target, "exported");
    const written = fs.readFileSync(target, "utf8");
    for (const address of ["ada@example.com", "one@example.com", "left@example.com"]) assert.ok(written.includes(address), address);

    // Removing asks first, naming the address; "no" sends nothing.
    const row = page.locator(".suppression-row", { hasText: "two@example.com" });
    await row.locator('button[title="Remove suppression"]').click();
    await eventually(() => app.confirmQuestions.length === 1, "question");
    assert.ok(app.confirmQuestions[0].includes("two@example.com"), app.confirmQuestions[0]);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(app.callsOf("delete_suppression").length, 0);
    app.confirmAnswers.push(true);
    await row.locator('button[title="Remove suppression"]').click();
    await eventually(async () => (await noticeText(app)).trim() === "Contact removed from suppression.", "removed");
    assert.equal((await app.host.call("list_suppressions", {})).some((s) => s.email === "two@example.com"), false);

    // A refused address: the backend's text, the inputs stay.
    await page.fill(".suppression-email", "not an address");
    await page.click(".suppression-form button[type=submit]");
    assert.equal((await eventually(() => app.page.textContent(".notice--error").catch(() => null))).trim(),
      "Operation failed: Enter a valid email address to suppress.");
    assert.equal(await page.inputValue(".suppression-email"), "not an address");

    // 5,000 entries: only the rows in view are drawn; scrolling and searching reach all of them.
    const many = Array.from({ length: 5000 }, (_, i) => ({
      id: i + 1, email: `user${i}@example.com`, scope: "global", listId: null, reason: "", createdAt: "2026-12-01 10:00:00",
    }));
    app.respond("list_suppressions", () => many);
    await page.fill(".suppression-email", "more@example.com");
    await page.click(".suppression-form button[type=submit]");
    await eventually(async () => (await page.textContent(".suppression-count")).includes("5,000"), "count");
    const drawn = (await page.$$(".suppression-row")).length;
    assert.ok(drawn > 0 && drawn < 100, `drawn ${drawn}`);
    await page.$eval(".suppression-table-wrap", (el) => {
      el.scrollTop = el.scrollHeight / 2;
    });
    await eventually(async () => (await page.textContent(".suppression-table tbody")).includes("user2500@example.com"), "middle rows");
    assert.ok((await page.$$(".suppression-row")).length < 100);
    await page.fill('input[aria-label="Search email address"]', "user4999@");
    await eventually(async () => (await page.$$(".suppression-row")).length === 1, "one match");
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("tools: verify email and Check DNS against dnsmasq, the SMTP tester against aiosmtpd", async () => {
  // The host reads its DNS servers at start; dnsmasq starts on that port once the seeded domain's token is known.
  const port = await freeUdpPort();
  let dns = null;
  const smtp = await startSmtpServer({ user: "tester", password: "s3cret" });
  const app = new App();
  try {
    await app.open(browser, {
      accepted: true,
      env: { QUILLMARSH_DNS_SERVERS: "127.0.0.1:" + port },
      before: async (host) => {
        await host.call("create_email_list", { input: { name: "Testers", purpose: "" } });
        const proof = await host.call("add_sender_domain", { domain: "proof.test" });
        dns = await startDnsmasq({
          port,
          mx: [{ domain: "mail.test", exchange: "mx.mail.test" }],
          hosts: [{ name: "nomx.test", address: "127.0.0.1" }],
          txt: [{ name: proof.dnsName, strings: ["v=spf1 -all " + proof.dnsValue] }],
        });
      },
    });
    await app.workspaceLoaded();
    await goToPage(app.page, "Verification tools");
    const page = app.page;

    for (const [address, status, invalid] of [
      ["Ada@Mail.TEST", "VALID", false],
      ["ada@nomx.test", "RISKY", false],
      ["not-an-address", "INVALID", true],
    ]) {
      await page.fill(".email-check-panel input", address);
      await page.click(".email-check-panel button[type=submit]");
      await eventually(async () => (await page.textContent(".email-check-panel .tool-result strong").catch(() => "")) === status, status);
      assert.equal(await page.$eval(".email-check-panel .tool-result", (el) => el.classList.contains("tool-result--invalid")), invalid);
    }

    // An empty domain still goes to the backend, which refuses it.
    await page.click(".domain-panel button[type=submit]");
    assert.equal((await eventually(() => page.textContent(".notice--error").catch(() => null))).trim(),
      "Operation failed: Enter a valid sending domain.");
    await page.fill(".domain-panel input", "https://Owned.test/");
    await page.click(".domain-panel button[type=submit]");
    assert.equal(await page.inputValue(".domain-panel input"), "");
    await eventually(async () => (await page.textContent(".notice"))?.trim() === "Domain added. Publish its TXT record, then check DNS.", "added");
    const owned = (await app.host.call("list_sender_domains", {})).find((d) => d.domain === "owned.test");
    assert.ok(owned);
    const row = (name) => page.locator(".domain-row", { hasText: name });
    await eventually(async () => (await row("owned.test").textContent()).includes(owned.dnsValue), "record shown");

    // Without its TXT record a domain stays pending; with it, it is verified.
    await row("owned.test").locator('button[title="Check DNS"]').click();
    await eventually(async () => (await page.textContent(".notice"))?.trim() === "TXT record not found yet.", "not found");
    await row("proof.test").locator('button[title="Check DNS"]').click();
    await eventually(async () => (await page.textContent(".notice"))?.trim() === "Domain ownership verified.", "verified");
    await eventually(async () => (await row("proof.test").locator(".status-pill").textContent()).trim() === "verified", "pill");
    assert.equal((await row("owned.test").locator(".status-pill").textContent()).trim(), "pending");

    // Deleting asks first.
    await row("owned.test").locator('button[title="Delete domain"]').click();
    await eventually(() => app.confirmQuestions.length === 1, "question");
    assert.ok(app.confirmQuestions[0].includes("owned.test"));
    assert.equal(app.callsOf("delete_sender_domain").length, 0);
    app.confirmAnswers.push(true);
    await row("owned.test").locator('button[title="Delete domain"]').click();
    await eventually(async () => (await page.textContent(".notice"))?.trim() === "Sending domain deleted.", "deleted");
    assert.deepEqual((await app.host.call("list_sender_domains", {})).map((d) => d.domain), ["proof.test"]);

    // SMTP tester: a refused form keeps the dialog open; a good one sends and closes; the fields stay.
    await page.click(".smtp-tester-panel .secondary-button");
    const dialog = page.locator(".modal", { hasText: "SMTP tester" });
    const field = (label) => dialog.locator(".field", { hasText: label }).locator("input, select");
    assert.equal(await field("Port").inputValue(), "587");
    assert.equal(await field("Security").inputValue(), "starttls");
    await dialog.locator("button[type=submit]").click();
    assert.equal((await eventually(() => page.textContent(".notice--error").catch(() => null))).trim(),
      "Operation failed: Enter complete and valid SMTP credentials.");
    assert.equal(await dialog.count(), 1);
    await field("SMTP host").fill("127.0.0.1");
    await field("Port").fill(String(smtp.port));
    await field("Security").selectOption("none");
    await field("Username").fill("tester");
    await field("Password").fill("s3cret");
    await field("From email").fill("from@mail.test");
    await field("Test recipient").fill("to@mail.test");
    await dialog.locator("button[type=submit]").click();
    await eventually(async () => (await page.textContent(".notice"))?.trim().startsWith("SMTP test successful: "), "sent", 20000);
    assert.equal(await dialog.count(), 0);
    const [message] = await eventually(() => (smtp.messages().length ? smtp.messages() : null), "message");
    assert.equal(message.auth_user, "tester");
    assert.deepEqual(message.rcpt_tos, ["to@mail.test"]);
    const [call] = app.callsOf("test_smtp_credentials").slice(-1);
    assert.deepEqual(call.args.input, {
      host: "127.0.0.1", port: smtp.port, security: "none", username: "tester", password: "s3cret",
      fromEmail: "from@mail.test", recipient: "to@mail.test",
    });
    await page.click(".smtp-tester-panel .secondary-button");
    assert.equal(await field("Password").inputValue(), "s3cret");
    await dialog.locator('button[aria-label="Close"]').click();
    // Leaving the page clears the tester.
    await goToPage(page, "Suppression Contact");
    await goToPage(page, "Verification tools");
    await page.click(".smtp-tester-panel .secondary-button");
    assert.equal(await field("Password").inputValue(), "");
    assert.equal(await field("SMTP host").inputValue(), "");
    await dialog.locator('button[aria-label="Close"]').click();

    // Generator: out of range is the backend's refusal; then three verified addresses, exported and moved.
    const generator = page.locator(".generator-panel");
    const generatorField = (label) => generator.locator(".field", { hasText: label }).locator("input, select");
    await generatorField("Number of emails").fill("5001");
    await generator.locator(".generator-form button[type=submit]").click();
    assert.equal((await eventually(() => page.textContent(".notice--error").catch(() => null))).trim(),
      "Operation failed: Generate between 1 and 5,000 email addresses at a time.");
    await generatorField("Number of emails").fill("3");
    await generatorField("Email domain").fill("mail.test");
    await generator.locator('.generator-form input[role="switch"]').check();
    await generator.locator(".generator-form button[type=submit]").click();
    await eventually(async () => (await generator.locator(".generator-list li").count()) === 3, "generated");
    assert.match(await generator.locator(".generator-summary").textContent(), /3\s*generated\s*0\s*invalid/);
    const exported = path.join(app.host.folder, "generated.csv");
    app.saveAnswers.push(exported);
    await generator.getByText("Export CSV").click();
    await eventually(async () => (await page.textContent(".notice"))?.trim() === "Generated emails exported to " + exported, "exported");
    assert.equal(fs.readFileSync(exported, "utf8").split(/\r?\n/)[0], "email,verification_status,verification_detail");
    const moveButton = generator.locator(".generator-move .primary-button");
    assert.ok(await moveButton.isDisabled());
    await generator.locator(".generator-move .field", { hasText: "Consent source" }).locator("input").fill("Signed up at the booth");
    await generator.locator('.generator-move input[role="switch"]').check();
    await moveButton.click();
    await eventually(async () => (await page.textContent(".notice"))?.trim() === "3 generated contacts moved to the selected list.", "moved");
    assert.equal((await app.host.call("list_contacts", { query: { limit: 10 } })).length, 3);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
    await dns?.close();
    await smtp.close();
  }
});

