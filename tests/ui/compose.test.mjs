// The compose dialog against the real command host and a loopback SMTP server: Cc, Bcc and attachments
// received, the Sent copy stored, the text part keeping its lines, the saved contact filling the name,
// the attachment limits (inclusive), and a send that went out but reported a later failure.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually, callModule } from "./harness/index.mjs";
import { openInbox, seedAccount } from "./fixtures/mail_store.mjs";
import { startSmtpServer } from "./harness/smtp.mjs";
import { sql } from "./harness/sql.mjs";

let browser;
let smtp;
before(async () => {
  browser = await launchBrowser();
  smtp = await startSmtpServer();
});
after(async () => {
  await browser?.close();
  await smtp?.close();
});

async function openCompose(app) {
  await openInbox(app);
  await app.page.click('.inbox-floating-actions .primary-button:has-text("Compose")');
  await app.page.waitForSelector(".compose-modal");
}

const MB = 1024 * 1024;
const CONTACT_TEXTS = [
  "displayName", "phone", "address", "postcode", "country", "countryCode", "jobTitle", "birthday", "language",
  "languageCode", "currency", "taxNumber", "leadSource", "notes", "product", "purpose",
];
// Large files are made inside the page: sending tens of megabytes through the driver is slow.
const chooseSized = (page, files) =>
  page.evaluate((list) => {
    const transfer = new DataTransfer();
    const megabyte = new Blob([new Uint8Array(1024 * 1024)]);
    for (const [name, size] of list) {
      const parts = Array(Math.floor(size / megabyte.size)).fill(megabyte);
      parts.push(new Uint8Array(size % megabyte.size));
      transfer.items.add(new File(parts, name, { type: "application/octet-stream" }));
    }
    const input = document.querySelector(".compose-file-input");
    input.files = transfer.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, files);

test("a message with Cc, Bcc and attachments reaches the server with its lines and leaves a Sent copy", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      await seedAccount(host, { name: "Desk", email: "desk@example.com", port: smtp.port });
      const list = await host.call("create_email_list", { input: { name: "Friends", purpose: "" } });
      await host.call("save_contact", {
        input: {
          ...Object.fromEntries(CONTACT_TEXTS.map((key) => [key, ""])),
          listId: list.id, email: "grace@example.org", firstName: "Grace", lastName: "Hopper", company: "Navy",
          displayNameCustom: false, customFields: {}, consent: "Unknown", consentSource: "manual", status: "subscribed",
        },
      });
    },
  });
  try {
    await openCompose(app);
    const page = app.page;
    assert.equal(await page.textContent("#compose-title"), "New message");
    // Without an at sign nothing is looked up; a saved address fills the name and offers its placeholders.
    await page.fill(".compose-to", "grace");
    await page.waitForTimeout(400);
    assert.equal(app.callsOf("list_contacts").filter((call) => call.args.query?.limit === 20).length, 0);
    await page.fill(".compose-to", " Grace@Example.org");
    await eventually(async () => (await page.inputValue(".compose-name")) === "Grace Hopper", "name from the contact");
    assert.deepEqual(app.callsOf("list_contacts").filter((call) => call.args.query?.limit === 20).at(-1).args, {
      query: { search: "grace@example.org", archived: false, limit: 20 },
    });
    assert.deepEqual(await page.locator(".compose-placeholders button").allTextContents(), ["{{first_name}}", "{{display_name}}", "{{company}}"]);

    await page.click(".compose-cc-toggle");
    await page.fill(".compose-cc", " cc1@example.org ;; cc2@example.org, ");
    await page.click(".compose-bcc-toggle");
    await page.fill(".compose-bcc", "hidden@example.org");
    // A hidden Cc field still sends what it holds.
    await page.click(".compose-cc-toggle");
    await page.fill(".compose-subject", "Quarterly notes");
    await page.click('.compose-format-tabs button:has-text("HTML")');
    await page.fill(".compose-html-source", "<p>Hello {{first_name}},</p><div>First line<br>Second line</div><ul><li>one</li><li>two</li></ul>");
    await page.setInputFiles(".compose-file-input", [
      { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("attached text") },
      { name: "data.bin", mimeType: "", buffer: Buffer.from([0, 1, 2]) },
    ]);
    await eventually(async () => (await page.textContent(".compose-attachment-count")) === "2 attachments", "two attachments");
    await page.click(".compose-send");
    await eventually(() => smtp.messages().length === 1, "message received");
    const [{ rcpt_tos, data: raw }] = smtp.messages();
    assert.deepEqual([...rcpt_tos].sort(), ["cc1@example.org", "cc2@example.org", "grace@example.org", "hidden@example.org"]);
    assert.match(raw, /^Cc: .*cc1@example\.org.*cc2@example\.org/m);
    assert.doesNotMatch(raw, /hidden@example\.org/);
    assert.match(raw, /Subject: Quarterly notes/);
    assert.match(raw, /filename="?notes\.txt/);
    assert.match(raw, /filename="?data\.bin/);
    const input = app.callsOf("send_individual_email")[0].args.input;
    assert.equal(input.textBody, "Hello {{first_name}},\nFirst line\nSecond line\none\ntwo");
    assert.deepEqual(input.ccEmails, ["cc1@example.org", "cc2@example.org"]);
    assert.equal(input.attachments[1].contentType, "application/octet-stream");
    assert.equal(input.toEmail, "Grace@Example.org");
    await eventually(async () => (await page.locator(".compose-modal").count()) === 0, "dialog closed");
    assert.equal(sql(app.host, "SELECT local_folder || '|' || subject FROM incoming_emails WHERE local_folder = 'sent';"), "sent|Quarterly notes");
  } finally {
    await app.close();
  }
});

test("attachment limits are inclusive, and a send that went out but failed later closes as sent", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: (host) => seedAccount(host, { name: "Desk", email: "desk@example.com", port: smtp.port }),
  });
  try {
    await openCompose(app);
    const page = app.page;
    const notice = () => page.textContent(".notice").catch(() => "");
    await chooseSized(page, [["big.bin", 21 * MB]]);
    await eventually(async () => (await notice()).includes("big.bin exceeds the 20 MB per-file attachment limit."), "per-file refusal");
    assert.equal(await page.locator(".compose-attachments li").count(), 0);
    // The limits themselves, both inclusive.
    const cases = [
      [[], [20 * MB], null],
      [[], [20 * MB + 1], "x.bin exceeds the 20 MB per-file attachment limit."],
      [[15 * MB], [11 * MB], "Email attachments exceed the 25 MB total limit."],
      [[12.5 * MB], [12.5 * MB], null],
      [[12.5 * MB], [12.5 * MB + 1], "Email attachments exceed the 25 MB total limit."],
    ];
    for (const [current, added, expected] of cases) {
      const answer = await callModule(page, "/pages/compose/compose_rules.js", "attachmentRefusal",
        current.map((size) => ({ size })), added.map((size) => ({ name: "x.bin", size })));
      assert.equal(answer, expected, JSON.stringify([current, added]));
    }

    // The text part: lines at br and block elements; the plain template form keeps its lines.
    const texts = [
      ["<p>One</p><p>Two</p>", "One\nTwo"],
      ["a<br>b<br/><br>c", "a\nb\n\nc"],
      ["<div><span>x</span> <b>y</b></div><ul><li>1</li><li>2</li></ul>", "x y\n1\n2"],
      ["<p>  </p><img src=\"data:image/png;base64,AA==\">", ""],
    ];
    for (const [markup, expected] of texts) {
      assert.equal(await callModule(page, "/pages/compose/compose_rules.js", "htmlToPlainText", markup), expected, markup);
    }
    assert.equal(await callModule(page, "/pages/compose/compose_rules.js", "plainTextToHtml", "a < b\nc"), "a &lt; b<br>c");
    // An HTML template switches to the HTML tab; Blank message empties the body and keeps the tab.
    const optionOf = (suffix) =>
      page.$$eval(".compose-template option", (options, end) => options.find((o) => o.textContent.endsWith(end))?.value ?? null, suffix);
    const plainTemplate = await optionOf(" · Plain text");
    if (plainTemplate !== null) {
      await page.selectOption(".compose-template", plainTemplate);
      assert.equal(await page.textContent(".compose-format-tabs .is-active"), "Rich text");
    }
    await page.selectOption(".compose-template", await optionOf(" · HTML"));
    assert.equal(await page.textContent(".compose-format-tabs .is-active"), "HTML");
    assert.match(await page.inputValue(".compose-html-source"), /<html|<table|<p/i);
    await page.selectOption(".compose-template", "");
    assert.equal(await page.inputValue(".compose-html-source"), "");
    assert.equal(await page.textContent(".compose-format-tabs .is-active"), "HTML");
    await page.click('.compose-format-tabs button:has-text("Rich text")');

    // Only white-space markup is no text: Send stays off.
    await page.fill(".compose-to", "someone@example.org");
    await page.fill(".compose-subject", "Hello");
    await page.click('.compose-format-tabs button:has-text("HTML")');
    await page.fill(".compose-html-source", "<p> </p><img src=\"data:image/png;base64,AA==\">");
    assert.equal(await page.isDisabled(".compose-send"), true);
    await page.fill(".compose-html-source", "<p>Body</p>");
    assert.equal(await page.isDisabled(".compose-send"), false);

    app.respond("send_individual_email", async (args, host) => {
      await host.call("send_individual_email", args);
      throw "The email was sent, but the Sent folder copy could not be stored.";
    });
    await page.click(".compose-send");
    await eventually(async () => (await page.locator(".compose-modal").count()) === 0, "closed as sent");
    await eventually(async () => (await notice()).includes("The email was sent, but the Sent folder copy could not be stored."), "warning");
    assert.equal(await page.getAttribute(".notice", "class"), "notice notice--error");
    assert.equal(app.callsOf("send_individual_email").length, 1);
    assert.equal(smtp.messages().filter((m) => m.data.includes("Subject: Hello")).length, 1);
  } finally {
    await app.close();
  }
});
