// The command channel and the shared helpers, inside the host (through the real command host) and outside it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, serveTree, START_URL, callModule, eventually } from "./harness/index.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("outside the desktop window nothing answers: the bridge command with qlmr.desktop, the rest at once", async () => {
  const context = await browser.newContext();
  await serveTree(context);
  const page = await context.newPage();
  await page.goto(START_URL);
  const outcome = await page.evaluate(async () => {
    const { invokeCommand, openExternalUrl } = await import("/channel/channel.js");
    const settle = (promise) =>
      promise.then(
        (value) => ({ value }),
        (error) => ({ type: typeof error, text: typeof error === "string" ? error : error.message }),
      );
    const started = performance.now();
    const bridge = await settle(invokeCommand("email_bridge_command", { action: "status" }));
    const test = await settle(invokeCommand("test_send_campaign", { campaignId: 1 }));
    const other = await settle(invokeCommand("list_campaigns"));
    const mail = await settle(openExternalUrl("mailto:someone@example.com"));
    return { bridge, test, other, mail, elapsed: performance.now() - started };
  });
  assert.deepEqual(outcome.bridge, { type: "string", text: "qlmr.desktop" });
  assert.deepEqual(outcome.test, { type: "object", text: "Quillmarsh runs inside its desktop window." });
  assert.deepEqual(outcome.other, { type: "object", text: "Quillmarsh runs inside its desktop window." });
  assert.deepEqual(outcome.mail, { type: "object", text: "Only a valid HTTP or HTTPS external URL can be opened." });
  // No stand-in backend waits and then answers with sample data.
  assert.ok(outcome.elapsed < 100, `answered after ${outcome.elapsed} ms`);
  // The start-up screen says why it cannot go on.
  await eventually(async () => (await page.textContent(".startup-error"))?.includes("Quillmarsh runs inside its desktop window."), "start-up failure text");
  await context.close();
});

test("inside the host a failing command reaches the page as the backend's plain text", async () => {
  const app = await openApp(browser);
  try {
    const failure = await app.page.evaluate(async () => {
      const { invokeCommand } = await import("/channel/channel.js");
      try {
        await invokeCommand("create_email_list", { input: { name: "   ", purpose: "" } });
        return null;
      } catch (error) {
        return { type: typeof error, error };
      }
    });
    assert.equal(failure.type, "string");
    assert.equal(failure.error, app.callsOf("create_email_list")[0].error);
    assert.ok(failure.error.length > 0);
  } finally {
    await app.close();
  }
});

test("external links: any letter case of http(s) goes to open_external_url, anything else opens nothing", async () => {
  const app = await openApp(browser);
  try {
    const results = await app.page.evaluate(async () => {
      const { openExternalUrl } = await import("/channel/channel.js");
      const out = [];
      for (const url of ["HTTPS://quillmarsh.example/docs", "file:///etc/passwd", "mailto:a@b.example", "javascript:alert(1)"]) {
        out.push(await openExternalUrl(url).then(() => "opened", (error) => error.message));
      }
      return out;
    });
    assert.deepEqual(results, [
      "opened",
      "Only a valid HTTP or HTTPS external URL can be opened.",
      "Only a valid HTTP or HTTPS external URL can be opened.",
      "Only a valid HTTP or HTTPS external URL can be opened.",
    ]);
    assert.deepEqual(app.callsOf("open_external_url").map((call) => call.args), [{ url: "HTTPS://quillmarsh.example/docs" }]);
    await eventually(() => app.host.openedUrls().length === 1, "xdg-open");
    assert.deepEqual(app.host.openedUrls(), ["HTTPS://quillmarsh.example/docs"]);
  } finally {
    await app.close();
  }
});

test("dialogs: cancelled ones answer null, chosen paths come back, options arrive frozen and as given", async () => {
  const app = await openApp(browser);
  try {
    app.openAnswers.push(null, "/home/user/agents/support");
    app.saveAnswers.push("/home/user/report.xlsx", null);
    const answers = await app.page.evaluate(async () => {
      const { showOpenDialog } = await import("/channel/channel.js");
      const { chooseSavePath } = await import("/shell/shared.js");
      return [
        await showOpenDialog({ directory: false, title: "Select an attachment" }),
        await showOpenDialog({ directory: true, title: "Select an agent folder containing agent.md" }),
        await chooseSavePath("campaign-report.xlsx", "xlsx"),
        await chooseSavePath("contacts.csv", "csv"),
      ];
    });
    assert.deepEqual(answers, [null, "/home/user/agents/support", "/home/user/report.xlsx", null]);
    assert.deepEqual(
      app.dialogs.map((d) => [d.kind, d.options]),
      [
        ["open", { directory: false, multiple: false, title: "Select an attachment" }],
        ["open", { directory: true, multiple: false, title: "Select an agent folder containing agent.md" }],
        ["save", { defaultPath: "campaign-report.xlsx", filters: [{ name: "Excel workbook", extensions: ["xlsx"] }] }],
        ["save", { defaultPath: "contacts.csv", filters: [{ name: "CSV file", extensions: ["csv"] }] }],
      ],
    );
  } finally {
    await app.close();
  }
});

test("confirmation questions go through the page's standard prompt; only yes counts", async () => {
  const app = await openApp(browser);
  try {
    app.confirmAnswers.push(false, true);
    const answers = await app.page.evaluate(async () => {
      const { confirmAction } = await import("/channel/channel.js");
      return [confirmAction("Delete this auto-reply rule?"), confirmAction("Delete this auto-reply rule?"), confirmAction("Again?")];
    });
    assert.deepEqual(answers, [false, true, false]);
    assert.deepEqual(app.confirmQuestions, ["Delete this auto-reply rule?", "Delete this auto-reply rule?", "Again?"]);
  } finally {
    await app.close();
  }
});

test("helpers: language tags, language texts, attachment filters, time stamps, escaping, merge fields", async () => {
  const context = await browser.newContext();
  await serveTree(context);
  const page = await context.newPage();
  await page.goto(START_URL);
  try {
    const tags = [
      ["PT_br", "pt-BR"],
      ["zh-hant-tw", "zh-Hant-TW"],
      ["  EN  ", "en"],
      ["sr-latn-rs-1994", "sr-Latn-RS-1994"],
      ["e", ""],
      ["toolongtag", ""],
      ["en-", ""],
      ["en--us", ""],
      ["e1", ""],
      ["en-us!", ""],
      ["de-abcdefghi", ""],
      ["", ""],
    ];
    for (const [input, expected] of tags) {
      assert.equal(await callModule(page, "/shell/language.js", "normalizeLanguageTag", input), expected, input);
    }
    const texts = { EN: "Hello", ms: "  ", "zh-cn": "你好", pt: "Olá" };
    const picks = [
      [["zh-CN", "en"], "你好"],
      [["ms-MY", "pt"], "Olá"],
      [["pt_BR", "xx"], "Olá"],
      [["bad tag", "de"], "Hello"],
      [["ms", "de"], "Hello"],
    ];
    for (const [[preferred, fallback], expected] of picks) {
      assert.equal(await callModule(page, "/shell/language.js", "pickLanguageText", texts, preferred, fallback), expected);
    }
    assert.equal(await callModule(page, "/shell/language.js", "pickLanguageText", { fr: " ", de: "Hallo" }, "es", "it"), "Hallo");
    assert.equal(await callModule(page, "/shell/language.js", "pickLanguageText", { fr: " " }, "fr", "en"), "");

    const attachments = [
      ["report.final.PDF", { defaultPath: "report.final.PDF", filter: { name: "Attachment file", extension: "pdf" } }],
      ["C:\\mail\\photo.JPEG", { defaultPath: "photo.JPEG", filter: { name: "Attachment file", extension: "jpeg" } }],
      ["archive.abcdefghijklm", { defaultPath: "archive.abcdefghijklm" }],
      ["notes.t-x", { defaultPath: "notes.t-x" }],
      ["README", { defaultPath: "README" }],
      ["folder/   ", { defaultPath: "attachment" }],
      ["../../.bashrc", { defaultPath: "bashrc" }],
      ["..\\..\\.ssh\\authorized_keys", { defaultPath: "authorized_keys" }],
      ["..", { defaultPath: "attachment" }],
      [" . .profile. ", { defaultPath: "profile" }],
      ["in\u0000voice\r\n.pdf", { defaultPath: "in_voice__.pdf", filter: { name: "Attachment file", extension: "pdf" } }],
      ["invoice\u202Efdp.exe", { defaultPath: "invoice_fdp.exe", filter: { name: "Attachment file", extension: "exe" } }],
      ['a<b>:"c|d?*.txt', { defaultPath: "a_b___c_d__.txt", filter: { name: "Attachment file", extension: "txt" } }],
      ["in\u200Bvo\u200C\u200Dice\uFEFF\u00AD.pdf", { defaultPath: "invoice.pdf", filter: { name: "Attachment file", extension: "pdf" } }],
      ["\u061Cpay\u2028slip\u2029.p\u{E0064}df", { defaultPath: "payslip.pdf", filter: { name: "Attachment file", extension: "pdf" } }],
      ["\u2028\u200B", { defaultPath: "attachment" }],
    ];
    for (const [name, expected] of attachments) {
      assert.deepEqual(await callModule(page, "/channel/channel.js", "attachmentSaveOptions", name), expected, name);
    }

    const stamps = await page.evaluate(async () => {
      const { parseStoredTimestamp } = await import("/shell/shared.js");
      return ["2026-07-31 09:15:00", "2026-07-31T09:15:00z", "2026-07-31 09:15:00+02:00"].map((t) =>
        parseStoredTimestamp(t).toISOString(),
      );
    });
    assert.deepEqual(stamps, ["2026-07-31T09:15:00.000Z", "2026-07-31T09:15:00.000Z", "2026-07-31T07:15:00.000Z"]);
    assert.equal(await callModule(page, "/shell/shared.js", "escapeHtml", `<a href="x">&'</a>`), `&lt;a href="x"&gt;&amp;'&lt;/a&gt;`);
    const names = await callModule(
      page,
      "/shell/shared.js",
      "mergeFieldNames",
      [{ key: "tier", archived: false }, { key: "old", archived: true }, { key: "email", archived: false }],
      [{ customFields: { shoe_size: 9, tier: "gold" } }, { customFields: {} }],
    );
    assert.equal(names.length, 21 + 2);
    assert.deepEqual(names.slice(0, 3), ["first_name", "last_name", "display_name"]);
    assert.deepEqual(names.slice(-2), ["tier", "shoe_size"]);
  } finally {
    await context.close();
  }
});
