// The Inbox against the real command host: stored messages seeded in its database, the local actions read
// back from it, replies through a loopback SMTP server, hostile messages that run, call and fetch nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";
import { messageId, openInbox, seedAccount, seedAttachment, seedMessages } from "./fixtures/mail_store.mjs";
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

const rowOf = (app, subject) => app.page.locator(".message-row", { hasText: subject });

// The Inbox open over these messages of one receive account, "Main".
async function openSeededInbox(messages) {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      const id = await seedAccount(host, { name: "Main", email: "main@example.com" });
      seedMessages(host, messages.map((message) => ({ accountId: id, ...message })));
    },
  });
  try {
    await openInbox(app);
  } catch (error) {
    await app.close();
    throw error;
  }
  return app;
}

// The Inbox open over three messages, two of which a search for "alp" finds.
const openSearchableInbox = () =>
  openSeededInbox([
    { senderEmail: "a@example.org", subject: "alpha one" },
    { senderEmail: "b@example.org", subject: "alps two" },
    { senderEmail: "c@example.org", subject: "beta" },
  ]);

test("reading, starring, spam, trash and block sender reach the store; replies address and title the answer", async () => {
  let main;
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      main = await seedAccount(host, { name: "Main desk", email: "desk@example.com", port: smtp.port, order: 1 });
      const news = await seedAccount(host, { name: "News room", email: "news@example.com", port: smtp.port, order: 0, lastError: "Login refused" });
      seedMessages(host, [
        { accountId: main, senderName: "Ada Lovelace", senderEmail: "ada@example.org", subject: "Engines", textBody: "Line one\nLine two", receivedAt: "2026-12-03T09:00:00Z" },
        { accountId: main, senderName: "", senderEmail: "bob@example.org", subject: "RE: Lunch", receivedAt: "2026-12-02T09:00:00Z", isRead: true },
        { accountId: main, senderName: "Spammer", senderEmail: "Spam@Example.net", subject: "Cheap pills", receivedAt: "2026-12-01T09:00:00Z" },
        { accountId: main, senderName: "Spammer", senderEmail: "spam@example.net", subject: "More pills", receivedAt: "2026-11-30T09:00:00Z", isRead: true },
        { accountId: main, toLine: " first@example.com ; second@example.com", subject: "Our offer", folder: "sent", isRead: true, receivedAt: "2026-11-29T09:00:00Z" },
        // A subject that equals a catalog key stays as its sender wrote it in any language.
        { accountId: news, senderName: "Dashboard", senderEmail: "weekly@example.org", subject: "Settings", snippet: "Inbox", receivedAt: "2026-11-28T09:00:00Z" },
      ]);
    },
  });
  try {
    await openInbox(app);
    const page = app.page;
    // The rail: the user's account order, the trouble line, totals per folder.
    assert.deepEqual(await page.locator(".mailbox-account-copy strong").allTextContents(), ["All accounts", "News room", "Main desk"]);
    // The seeded trouble text, or what a background check of the unreachable server wrote over it since.
    const storedTrouble = () => sql(app.host, `SELECT last_error FROM imap_accounts i JOIN smtp_accounts s ON s.id = i.smtp_account_id WHERE s.name = 'News room';`);
    await eventually(async () => {
      const shown = await page.getAttribute(".mailbox-account-error", "title");
      return Boolean(shown) && shown === storedTrouble();
    }, "the account's trouble line");
    assert.equal((await page.textContent('[data-folder="sent"] .mailbox-count')).trim(), "1");
    // Moving an account saves the whole order; a refused move puts the old order back.
    const railOrder = () => page.locator(".mailbox-account-button strong").allTextContents();
    assert.equal(await page.isDisabled('button[aria-label="Move account up: News room"]'), true);
    await page.click('button[aria-label="Move account down: News room"]');
    await eventually(async () => app.callsOf("reorder_imap_accounts").length === 1 && app.callsOf("reorder_imap_accounts")[0].answered, "order saved");
    assert.deepEqual(await railOrder(), ["Main desk", "News room"]);
    assert.equal(sql(app.host, "SELECT group_concat(a.name) FROM (SELECT s.name FROM imap_accounts i JOIN smtp_accounts s ON s.id = i.smtp_account_id ORDER BY i.sort_order) a;"), "Main desk,News room");
    app.fail("reorder_imap_accounts", "The account order is outdated. Refresh Accounts and try again.");
    await page.click('button[aria-label="Move account up: News room"]');
    await eventually(async () => (await page.textContent(".notice"))?.includes("Unable to save the account order. Refresh Accounts and try again."), "order refused");
    assert.deepEqual(await railOrder(), ["Main desk", "News room"]);
    app.fail("reorder_imap_accounts", null);
    // The first message is shown but not marked read by the reload that chose it.
    await eventually(async () => (await page.textContent(".message-reader h2")) === "Engines", "first message in the reader");
    assert.equal(app.callsOf("update_incoming_email").length, 0);

    // Opening an unread message marks it read at once and in the store; a read one sends nothing.
    await rowOf(app, "Cheap pills").click();
    await eventually(() => app.callsOf("update_incoming_email").length === 1, "read update");
    const cheap = messageId(app.host, "Cheap pills");
    assert.deepEqual(app.callsOf("update_incoming_email")[0].args, { input: { emailId: cheap, isRead: true } });
    await rowOf(app, "RE: Lunch").click();
    await page.waitForTimeout(200);
    assert.equal(app.callsOf("update_incoming_email").length, 1);

    // Star from the row: flag and counts.
    await rowOf(app, "Engines").locator('button[aria-label="Add star"]').click();
    await eventually(async () => (await page.textContent('[data-folder="starred"] .mailbox-count')).trim() === "1", "starred count");
    const stored = async () => Object.fromEntries((await app.host.call("list_incoming_emails", { search: "", unreadOnly: false, folder: "all" })).map((m) => [m.subject, m]));
    assert.equal((await stored()).Engines.isStarred, true);
    assert.equal((await stored())["Cheap pills"].isRead, true);

    // Reply rules: a reply keeps an existing "RE:" subject; the sent folder answers its first recipient.
    await rowOf(app, "RE: Lunch").click();
    await page.click('.reader-actions button:has-text("Reply")');
    await page.waitForSelector(".compose-modal");
    assert.equal(await page.textContent("#compose-title"), "Reply to message");
    assert.equal(await page.inputValue(".compose-to"), "bob@example.org");
    assert.equal(await page.inputValue(".compose-subject"), "RE: Lunch");
    await page.click('.compose-modal button[aria-label="Close"]');
    await rowOf(app, "Engines").click();
    await page.click('.reader-actions button:has-text("Reply")');
    assert.equal(await page.inputValue(".compose-subject"), "Re: Engines");
    assert.equal(await page.inputValue(".compose-name"), "Ada Lovelace");
    await page.fill(".compose-html-source, .compose-modal [contenteditable]", "Thanks");
    await page.click(".compose-modal .compose-send");
    await eventually(() => smtp.messages().length === 1, "reply received by the SMTP server");
    assert.deepEqual(smtp.messages()[0].rcpt_tos, ["ada@example.org"]);
    assert.match(smtp.messages()[0].data, /Subject: Re: Engines/);
    await eventually(async () => (await page.textContent(".notice"))?.includes("Email sent successfully."), "sent notice");
    assert.equal(await page.locator(".compose-modal").count(), 0);
    assert.equal(sql(app.host, "SELECT COUNT(*) FROM incoming_emails WHERE local_folder = 'sent' AND subject = 'Re: Engines';"), "1");

    await page.click('[data-folder="sent"]');
    await rowOf(app, "Our offer").click();
    await page.click('.reader-actions button:has-text("Reply")');
    assert.equal(await page.inputValue(".compose-to"), "first@example.com");
    assert.equal(await page.inputValue(".compose-name"), "");
    assert.equal(await page.inputValue(".compose-subject"), "Re: Our offer");
    await page.click(".compose-modal .secondary-button:has-text('Cancel')");
    // Sent messages offer neither Spam nor Block sender.
    assert.equal(await page.locator('.reader-toolbar [aria-label="Move to Spam"]').count(), 0);
    assert.equal(await page.locator('.reader-toolbar [aria-label="Block sender"]').count(), 0);

    // Spam and trash leave the message; block sender moves every message of that address to Spam.
    await page.click('.mailbox-folder-button:has-text("Inbox")');
    await rowOf(app, "Engines").click();
    await page.click('.reader-toolbar [aria-label="Move to Spam"]');
    await eventually(async () => (await page.textContent(".notice"))?.includes("Message moved to Spam."), "spam notice");
    assert.equal(sql(app.host, "SELECT local_folder FROM incoming_emails WHERE subject = 'Engines';"), "spam");
    await rowOf(app, "RE: Lunch").click();
    await page.click('.reader-toolbar [aria-label="Delete"]');
    await eventually(() => sql(app.host, "SELECT local_folder FROM incoming_emails WHERE subject = 'RE: Lunch';") === "trash", "trash");
    // The reader lets the trashed message go (a reload may then show the next one).
    await eventually(async () => (await page.$$eval(".message-reader h2", (titles) => titles.map((t) => t.textContent))).every((t) => t !== "RE: Lunch"), "left the message");
    await rowOf(app, "Cheap pills").click();
    await page.click('.reader-toolbar [aria-label="Block sender"]');
    await eventually(async () => (await page.textContent(".notice"))?.includes("Sender blocked and existing messages moved to Spam."), "block notice");
    assert.equal(sql(app.host, "SELECT group_concat(local_folder) FROM incoming_emails WHERE lower(sender_email) = 'spam@example.net';"), "spam,spam");

    // Message content is data: the translator leaves it alone in another language.
    await app.host.call("set_language", { language: "zh-CN" });
    await page.reload();
    await openInbox(app);
    await page.click('.mailbox-account-button:has-text("News room")');
    await eventually(async () => (await page.textContent(".message-reader h2")) === "Settings", "subject untranslated");
    assert.equal((await rowOf(app, "Settings").locator(".message-snippet").textContent()), "Inbox");
    assert.equal(await page.textContent(".reader-sender-copy strong"), "Dashboard");
  } finally {
    await app.close();
  }
});

test("a search typed quickly never shows the answer of a keystroke it replaced", async () => {
  const app = await openSearchableInbox();
  try {
    // The answer for "a" (which holds "beta") comes late, after "alp" was typed.
    app.respond("list_incoming_emails", async (args, host) => {
      const answer = await host.call("list_incoming_emails", args);
      if (args.search === "a") await new Promise((resolve) => setTimeout(resolve, 700));
      return answer;
    });
    await app.page.evaluate(() => {
      window.__sawBeta = false;
      new MutationObserver(() => {
        const subjects = [...document.querySelectorAll(".message-subject")].map((element) => element.textContent);
        if (document.querySelector(".message-search input").value === "alp" && subjects.includes("beta")) window.__sawBeta = true;
      }).observe(document.querySelector(".message-list"), { childList: true, subtree: true, characterData: true });
    });
    await app.page.fill(".message-search input", "a");
    await app.page.fill(".message-search input", "alp");
    await eventually(async () => app.callsOf("list_incoming_emails").some((call) => call.args.search === "alp" && call.answered), "alp answered");
    await app.page.waitForTimeout(300);
    assert.deepEqual((await app.page.locator(".message-subject").allTextContents()).sort(), ["alpha one", "alps two"]);
    assert.equal(await app.page.evaluate(() => window.__sawBeta), false);
    assert.equal(await app.page.locator(".message-list-state").count(), 0);
  } finally {
    await app.close();
  }
});

test("a keystroke's reload is sent beside the one still asking; with two asking only the newest waits", async () => {
  const app = await openSearchableInbox();
  try {
    const searched = () => app.callsOf("list_incoming_emails").map((call) => call.args.search).filter((text) => text !== "");
    const release = app.hold("list_incoming_emails");
    await app.page.fill(".message-search input", "a");
    await eventually(async () => searched().length === 1, "the first keystroke's list asked");
    // Sent while the first still waits for its answer.
    await app.page.fill(".message-search input", "al");
    await eventually(async () => searched().length === 2, "the second keystroke's list asked at once");
    // Two ask: these wait, and only the newest of them follows.
    await app.page.fill(".message-search input", "alp");
    await app.page.fill(".message-search input", "alph");
    await app.page.waitForTimeout(300);
    assert.deepEqual(searched(), ["a", "al"]);
    release();
    await eventually(async () => searched().length === 3, "the newest waiting list asked");
    await app.page.waitForTimeout(300);
    assert.deepEqual(searched(), ["a", "al", "alph"]);
    assert.deepEqual(await app.page.locator(".message-subject").allTextContents(), ["alpha one"]);
    assert.equal(await app.page.locator(".message-list-state").count(), 0);
  } finally {
    await app.close();
  }
});

test("while another folder's list is on its way the rows stay in place and the reader keeps its message", async () => {
  const app = await openSeededInbox([
    { senderEmail: "a@example.org", subject: "inbox letter", htmlBody: "<p>Inbox letter body</p>" },
    { senderEmail: "b@example.org", subject: "inbox note" },
    { senderEmail: "main@example.com", toLine: "c@example.org", subject: "sent reply", folder: "sent" },
  ]);
  try {
    const page = app.page;
    await rowOf(app, "inbox letter").click();
    await page.waitForSelector(".reader-html-frame");
    const firstRowTop = async () => (await page.locator(".message-row").first().boundingBox()).y;
    const top = await firstRowTop();
    const shown = await page.locator(".message-subject").allTextContents();
    await page.evaluate(() => {
      window.__frameBefore = document.querySelector(".reader-html-frame");
    });
    const release = app.hold("list_incoming_emails");
    await page.click('[data-folder="sent"]');
    await eventually(() => app.callsOf("list_incoming_emails").some((call) => call.args.folder === "sent"), "the sent list asked");
    assert.equal(await firstRowTop(), top);
    assert.deepEqual(await page.locator(".message-subject").allTextContents(), shown);
    assert.equal(await page.locator(".reader-title h2").textContent({ timeout: 1000 }), "inbox letter");
    assert.ok(await page.evaluate(() => document.querySelector(".reader-html-frame") === window.__frameBefore));
    assert.equal(await page.getAttribute(".message-list", "aria-busy"), "true");
    assert.match(await page.textContent(".message-list-head [role=status]"), /Loading inbox/);
    release();
    await eventually(async () => (await page.locator(".message-subject").allTextContents()).join() === "sent reply", "the sent list");
    assert.equal(await page.getAttribute(".message-list", "aria-busy"), "false");
    assert.equal(await page.locator(".message-list-head [role=status]").count(), 0);
    assert.equal(await page.textContent(".reader-title h2"), "sent reply");
    assert.equal(await page.locator(".reader-html-frame").count(), 0);
  } finally {
    await app.close();
  }
});

test("synchronising: none without a receive account, quietly every 10 s, never two at once", async () => {
  const app = await openApp(browser, { accepted: true });
  try {
    await openInbox(app);
    assert.match(await app.page.textContent(".mailbox-connect"), /Connect your first inbox/);
    await app.page.click('.inbox-floating-actions button:has-text("Refresh")');
    await eventually(async () => (await app.page.textContent(".notice"))?.includes("Add a receive account before synchronizing the inbox."), "notice");
    assert.equal((await app.page.textContent(".workspace-header h1")).trim(), "Accounts");
    await seedAccount(app.host, { name: "Main", email: "main@example.com" });
    await openInbox(app);
    await app.page.waitForSelector(".mailbox-account-button");
    // The quiet check starts by itself; a user refresh meanwhile sends nothing and says nothing.
    const release = app.hold("sync_imap_accounts");
    await eventually(() => app.callsOf("sync_imap_accounts").length === 1, "quiet check", 12000);
    assert.deepEqual(app.callsOf("sync_imap_accounts")[0].args, { accountId: null });
    await app.page.click('.inbox-floating-actions button:has-text("Refresh")');
    await app.page.waitForTimeout(300);
    assert.equal(app.callsOf("sync_imap_accounts").length, 1);
    assert.equal(await app.page.locator(".notice").count(), 0);
    release();
    // Whatever the closed mailbox port makes of it, quiet mode shows nothing.
    await eventually(() => app.callsOf("sync_imap_accounts")[0].answered, "quiet check answered");
    await app.page.waitForTimeout(300);
    assert.equal(await app.page.locator(".notice").count(), 0);
    // Only the user's refresh asks for its pass (what earlier passes skipped as too large is tried again).
    assert.ok(app.callsOf("sync_imap_accounts").every((call) => !("retrySkipped" in call.args)));
    await app.page.click('.inbox-floating-actions button:has-text("Refresh")');
    await eventually(() => app.callsOf("sync_imap_accounts").some((call) => call.args.retrySkipped === true), "user refresh");
  } finally {
    await app.close();
  }
});

const HOSTILE = `<html><head><base href="https://base.attacker.test/"><meta http-equiv="refresh" content="0;url=https://refresh.attacker.test/">
<link rel="stylesheet" href="https://css.attacker.test/a.css"><style>@import url(https://import.attacker.test/x.css); body{background:url(https://bg.attacker.test/b.png)}</style></head>
<body onload="window.top.__QUILLMARSH__.invoke('block_inbox_sender',{senderEmail:'x@y.z'})">
<script>window.top.__QUILLMARSH__.invoke('block_inbox_sender',{senderEmail:'script@y.z'})</script>
<p id="start" style="background-image:url('https://inline.attacker.test/c.png')">Hello reader</p>
<img id="tracker" src="https://pixel.attacker.test/open.gif?who=me" alt="">
<img id="relative" src="/quillmarsh-logo.png">
<img id="inline" src="cid:&lt;LOGO@Example&gt;">
<img id="handler" src="x" onerror="parent.__QUILLMARSH__.invoke('sync_imap_accounts',{accountId:null})">
<svg onload="alert(1)"><image href="https://svg.attacker.test/i.png"/></svg>
<iframe src="https://frame.attacker.test/"></iframe><object data="https://object.attacker.test/"></object>
<form action="https://form.attacker.test/"><input name="q"><button id="submit">Go</button></form>
<a id="js" href="javascript:parent.__QUILLMARSH__.invoke('exit_app',{})">js link</a>
<a id="web" href="HTTPS://Example.com/Path?q=1"><span id="web-text">web link</span></a>
<a id="mail" href="mailto:someone@example.com">mail</a>
<video poster="https://poster.attacker.test/p.png"></video><table background="https://table.attacker.test/t.png"><tr><td>cell</td></tr></table>
</body></html>`;

test("a hostile message runs nothing, reaches no bridge, fetches nothing until asked, and links go through the dialog", async () => {
  const outside = [];
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      const id = await seedAccount(host, { name: "Main", email: "main@example.com" });
      seedMessages(host, [{ accountId: id, senderEmail: "evil@attacker.test", subject: "Hostile", htmlBody: HOSTILE, textBody: "plain" }]);
      const email = messageId(host, "Hostile");
      const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
      seedAttachment(host, email, { filename: "logo.png", contentType: "image/png", bytes: png, contentId: "<logo@example>", inline: true });
      seedAttachment(host, email, { filename: "../../notes.TXT", contentType: "text/plain", bytes: Buffer.from("Résumé line"), partIndex: 1 });
    },
  });
  try {
    app.context.on("request", (request) => {
      if (!request.url().startsWith("https://quillmarsh.test/") && !request.url().startsWith("data:") && !request.url().startsWith("blob:")) {
        outside.push(request.url());
      }
    });
    await openInbox(app);
    const page = app.page;
    const callsBefore = app.calls.length;
    await page.waitForSelector(".reader-html-frame");
    const frame = page.frameLocator(".reader-html-frame");
    await frame.locator("#start").waitFor();
    const handle = await page.$(".reader-html-frame");
    assert.equal(await handle.getAttribute("sandbox"), "allow-same-origin allow-popups");
    assert.equal(await handle.getAttribute("referrerpolicy"), "no-referrer");
    const inner = await handle.contentFrame();
    await eventually(async () => (await inner.getAttribute("#inline", "src"))?.startsWith("data:image/png;base64,"), "cid image resolved");
    const facts = await inner.evaluate(() => ({
      removed: ["script", "iframe", "object", "form", "input", "button", "svg", "video", "base", "meta[http-equiv=refresh]", "link"]
        .filter((selector) => document.querySelector("body " + selector) || document.querySelector("head " + selector + ":not([http-equiv=Content-Security-Policy]):not([name=referrer]):not([charset])")),
      handlers: [...document.querySelectorAll("*")].filter((element) => element.getAttributeNames().some((name) => name.startsWith("on"))).length,
      tracker: [document.getElementById("tracker").getAttribute("src"), document.getElementById("tracker").getAttribute("data-remote-image-blocked"), document.getElementById("tracker").alt],
      relative: document.getElementById("relative").getAttribute("data-remote-image-blocked"),
      js: document.getElementById("js").hasAttribute("href"),
      web: [document.getElementById("web").getAttribute("target"), document.getElementById("web").getAttribute("rel")],
      styles: [...document.querySelectorAll("style")].map((style) => style.textContent).join(" ") + document.getElementById("start").getAttribute("style"),
      policy: document.querySelector("meta[http-equiv=Content-Security-Policy]").content,
      bridge: typeof window.__QUILLMARSH__ + "/" + typeof window.webkit,
    }));
    assert.deepEqual(facts.removed, []);
    assert.equal(facts.handlers, 0);
    assert.deepEqual(facts.tracker, [null, "true", "Remote image blocked"]);
    assert.equal(facts.relative, "true");
    assert.equal(facts.js, false);
    assert.deepEqual(facts.web, ["_blank", "noopener noreferrer nofollow"]);
    assert.doesNotMatch(facts.styles, /url\(|@import/i);
    assert.match(facts.policy, /img-src data: cid:;/);
    assert.equal(facts.bridge, "undefined/undefined");

    // The frame cannot reach the relay, by posting to the top page or with the top page's own object.
    const request = JSON.stringify({ "quillmarsh-bridge": "request", id: 77, op: "invoke", body: { name: "exit_app", args: {} } });
    await inner.evaluate((text) => {
      window.top.postMessage(text, "*");
      window.postMessage(text, "*");
    }, request);
    // A frame the page did not make, same-origin and allowed to script, gets no bridge of its own either.
    await page.evaluate(() => {
      const probe = document.createElement("iframe");
      probe.id = "probe";
      probe.setAttribute("sandbox", "allow-same-origin allow-scripts");
      probe.srcdoc = "<p>probe</p>";
      document.body.appendChild(probe);
    });
    const probe = await eventually(async () => page.frames().find((f) => f.parentFrame() && f !== inner && f.url() === "about:srcdoc"), "probe frame");
    await probe.waitForLoadState();
    const probeFacts = await probe.evaluate(async () => {
      const own = typeof window.__QUILLMARSH__ + "/" + typeof window.webkit;
      let relay = "none";
      if (typeof window.__quillmarshRelay === "function") {
        relay = await window.__quillmarshRelay(JSON.stringify({ op: "invoke", body: { name: "exit_app", args: {} } }));
      }
      return { own, relay };
    });
    assert.equal(probeFacts.own, "undefined/undefined");
    assert.notEqual(probeFacts.relay, "none");
    assert.match(probeFacts.relay, /refuses calls/);
    await page.waitForTimeout(500);
    assert.equal(app.exits, 0);
    // Only the page's own reads (and the root's contact reloads after a background sync) may follow.
    const later = app.calls.slice(callsBefore).map((call) => call.name);
    assert.deepEqual(later.filter((name) => !["get_incoming_attachment_content", "sync_imap_accounts", "list_imap_accounts", "list_incoming_emails", "list_inbox_folder_counts", "contact_sync_run", "list_contacts", "count_contacts", "list_suppressions"].includes(name)), []);
    assert.equal(app.callsOf("block_inbox_sender").length, 0);
    assert.deepEqual(outside, []);

    // A click on a web link (also on what it holds) asks first; Open now hands it to the host's opener.
    await inner.click("#web-text");
    await page.waitForSelector(".external-url-modal");
    assert.equal(await page.textContent(".external-url-copy code"), "HTTPS://Example.com/Path?q=1");
    assert.deepEqual(app.host.openedUrls(), []);
    await page.click('.external-url-modal button:has-text("Open now")');
    await eventually(() => app.host.openedUrls().length === 1, "opened through the host");
    assert.match(app.host.openedUrls()[0], /HTTPS:\/\/Example\.com\/Path\?q=1/);
    await inner.click("#mail");
    await inner.click("#js");
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".external-url-modal").count(), 0);
    assert.equal(page.frames().filter((f) => f.url().startsWith("https://example.com")).length, 0);

    // Remote images load only after the reader's own action, still without a referrer.
    assert.deepEqual(outside, []);
    let referer = "unset";
    await app.context.route("https://pixel.attacker.test/**", (route) => {
      referer = route.request().headers().referer ?? null;
      return route.fulfill({ status: 200, contentType: "image/gif", body: Buffer.from("R0lGODlhAQABAAAAACw=", "base64") });
    });
    await page.click(".reader-load-remote");
    await eventually(() => outside.some((url) => url.startsWith("https://pixel.attacker.test/")), "remote image requested");
    assert.equal(referer, null);
    assert.deepEqual(outside.filter((url) => !url.startsWith("https://pixel.attacker.test/")), []);

    // Attachments: the preview shows text, the download offers the last name segment with its filter.
    await page.click('button[aria-label="View attachment: ../../notes.TXT"]');
    await eventually(async () => (await page.textContent(".attachment-preview-text").catch(() => null)) === "Résumé line", "text preview");
    const target = app.host.folder + "/saved-notes.txt";
    app.saveAnswers.push(target);
    await page.click('.attachment-preview-modal .primary-button:has-text("Download")');
    await eventually(async () => (await page.textContent(".notice"))?.includes("Attachment saved to " + target), "saved");
    assert.deepEqual(app.dialogs.at(-1).options, { defaultPath: "notes.TXT", filters: [{ name: "Attachment file", extensions: ["txt"] }] });
  } finally {
    await app.close();
  }
});

// The columns of the reader at a width: how many grid tracks the page has and how wide the reader is.
const readerLayout = (page) =>
  page.evaluate(() => ({
    tracks: getComputedStyle(document.querySelector(".inbox-page")).gridTemplateColumns.split(" ").length,
    reader: Math.round(document.querySelector(".message-reader").getBoundingClientRect().width),
    list: Math.round(document.querySelector(".message-list-pane").getBoundingClientRect().width),
    narrowClass: document.querySelector(".workspace").classList.contains("has-mobile-reader"),
  }));

test("in the classic layout an opened message keeps three columns at desktop widths; narrow windows swap list and reader", async () => {
  const app = await openApp(browser, {
    accepted: true,
    storage: { "quillmarsh.layoutTheme": "classic" },
    before: async (host) => {
      const settings = await host.call("get_settings");
      await host.call("save_settings", { settings: { ...settings, layoutTheme: "classic", clearAiApiKey: false, clearGoogleAnalyticsCredentials: false } });
      const id = await seedAccount(host, { name: "Main", email: "main@example.com" });
      seedMessages(host, [
        { accountId: id, senderEmail: "a@example.org", subject: "First", textBody: "One", receivedAt: "2026-12-02T09:00:00Z" },
        { accountId: id, senderEmail: "b@example.org", subject: "Second", textBody: "Two", receivedAt: "2026-12-01T09:00:00Z" },
      ]);
    },
  });
  try {
    await app.workspaceLoaded();
    const page = app.page;
    await page.locator(".nav-item", { hasText: "Inbox" }).click();
    await page.waitForSelector(".message-row");
    for (const width of [1400, 1180, 1024]) {
      await page.setViewportSize({ width, height: 800 });
      await rowOf(app, width === 1180 ? "First" : "Second").click();
      await eventually(async () => (await page.textContent(".message-reader h2")) === (width === 1180 ? "First" : "Second"), "opened at " + width);
      const layout = await readerLayout(page);
      assert.equal(layout.tracks, 3, "columns at " + width);
      assert.ok(layout.reader >= 360 && layout.list >= 300, `reader ${layout.reader} and list ${layout.list} at ${width}`);
      assert.equal(layout.narrowClass, false, "narrow-reader class at " + width);
    }
    // A narrow window: the open message's reader replaces the list until the way back.
    await page.setViewportSize({ width: 900, height: 800 });
    // The class follows the window's width through a media listener, a moment after the CSS.
    await eventually(async () => {
      const layout = await readerLayout(page);
      return layout.list === 0 && layout.narrowClass;
    }, "the reader replaces the list, marked narrow");
    await page.click('button[aria-label="Back to inbox"]');
    await eventually(async () => {
      const layout = await readerLayout(page);
      return layout.reader === 0 && !layout.narrowClass;
    }, "back to the list, unmarked");
    await rowOf(app, "First").click();
    await eventually(async () => (await readerLayout(page)).list === 0, "reading again");
  } finally {
    await app.close();
  }
});

test("the reader's Delete keeps a full icon, and the floating actions never cover the end of a long message", async () => {
  const body = Array.from({ length: 120 }, (_, i) => `Line ${i + 1}`).join("\n") + "\nThe very last line";
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      const id = await seedAccount(host, { name: "Main", email: "main@example.com" });
      seedMessages(host, [{ accountId: id, senderEmail: "a@example.org", subject: "Long read", textBody: body }]);
    },
  });
  const page = app.page;
  try {
    await openInbox(app);
    await eventually(async () => (await page.textContent(".message-reader h2")) === "Long read", "opened");
    const icon = await page.$eval('.reader-toolbar button[aria-label="Delete"] svg', (svg) => {
      const box = svg.getBoundingClientRect();
      return [Math.round(box.width), Math.round(box.height)];
    });
    assert.deepEqual(icon, [16, 16]);
    // Scrolled to its end, the last line and the attachments' place stay clear of Refresh and Compose.
    const overlap = await page.evaluate(() => {
      for (const scroller of document.querySelectorAll(".message-reader, .page-content")) scroller.scrollTop = scroller.scrollHeight;
      const text = document.querySelector(".reader-text-body").getBoundingClientRect();
      const actions = document.querySelector(".inbox-floating-actions").getBoundingClientRect();
      return text.bottom > actions.top && text.right > actions.left;
    });
    assert.equal(overlap, false);
  } finally {
    await app.close();
  }
});
