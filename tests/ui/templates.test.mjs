// The Email Template page (list, three views, save/update/delete, upload, export, variables), the layout
// builder's generated document per block type, the AI writer, and the Spintax page's previews and refusals.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { launchBrowser, App, eventually } from "./harness/index.mjs";

let browser;
// A loopback stand-in for the AI provider's chat endpoint: it answers the queued texts in turn and keeps
// every request it was sent.
// With `stall` set it answers nothing and counts the requests whose client gave up on them.
const provider = { answers: [], requests: [], stall: false, abandoned: 0 };
const server = http.createServer((request, response) => {
  let body = "";
  request.on("data", (chunk) => (body += chunk));
  request.on("end", () => {
    provider.requests.push({ path: request.url, authorization: request.headers.authorization, body: JSON.parse(body || "{}") });
    if (provider.stall) {
      response.on("close", () => (provider.abandoned += 1));
      return;
    }
    const content = provider.answers.length ? provider.answers.shift() : "";
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ choices: [{ message: { role: "assistant", content } }] }));
  });
});

// One window for the file: an AI key for the loopback provider, and one stored complete document.
let shared;
before(async () => {
  browser = await launchBrowser();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  shared = new App();
  await shared.open(browser, {
    accepted: true,
    env: { QUILLMARSH_OPENAI_URL: `http://127.0.0.1:${server.address().port}` },
    before: async (host) => {
      const current = await host.call("get_settings", {});
      await host.call("save_settings", {
        settings: { ...current, aiProvider: "openai", aiModel: "gpt-test", aiApiKey: "sk-test-key", clearAiApiKey: false, clearGoogleAnalyticsCredentials: false },
      });
      await host.call("save_html_template", {
        input: { id: null, name: "Whole document", templateFormat: "html", htmlContent: "<!doctype html><html><body><p>Stored</p></body></html>", textContent: "" },
      });
    },
  });
});
after(async () => {
  await shared?.close();
  server.close();
  await browser?.close();
});

const BUILDER = "/pages/templates/layout_builder.js";

async function openContent(app, page = "Email Template") {
  await app.workspaceLoaded();
  await app.page.click('.office-rail-item[aria-label="Content"]');
  if (page !== "Email Template") await app.page.click(`.office-navigation-item:has-text("${page}")`);
  await app.page.locator(page === "Spintax" ? ".spintax-layout" : ".template-workspace").waitFor();
}


const workspace = (app) => app.page.locator(".template-workspace");
const blockTitles = (app) => app.page.$$eval(".layout-block strong", (items) => items.map((item) => item.textContent));

test("the builder's document: one row per block type as written, the frame around them, and the edge cases", async () => {
  const app = shared;
  {
    const block = (type, patch = {}) => ({ type, content: "", url: "", alt: "", align: "left", color: "#332946", background: "#ffffff",
      height: 28, padding: 18, margin: 0, borderWidth: 0, borderColor: "#dcd5e7", ...patch });
    const cell = (padding = 18, border = 0, background = "#ffffff") =>
      `padding:${padding}px;margin:0;border:${border}px solid #dcd5e7;background:${background}`;
    const rows = [
      [block("heading", { content: "Big & <bold>", align: "center", padding: 24 }),
        `<td align="center" style="${cell(24)};color:#332946"><h1 style="margin:0px;font-family:Arial,sans-serif;font-size:30px;line-height:1.2">Big &amp; &lt;bold&gt;</h1></td>`],
      [block("text", { content: "Line <b>one</b>\nline \"two\"", margin: 4 }),
        `<td align="left" style="${cell()};color:#332946;font-family:Arial,sans-serif;font-size:16px;line-height:1.65"><div style="margin:4px">Line &lt;b&gt;one&lt;/b&gt;<br>line &quot;two&quot;</div></td>`],
      [block("button", { content: "Go", url: "https://example.com/?a=1&b=2", color: "#ffffff", background: "#8b5dff", align: "right" }),
        `<td align="right" style="${cell(18, 0, "#8b5dff")}"><a href="https://example.com/?a=1&amp;b=2" style="display:inline-block;margin:0px;padding:13px 22px;border-radius:7px;background:#563a9c;color:#ffffff;font-family:Arial,sans-serif;font-size:15px;font-weight:700;text-decoration:none">Go</a></td>`],
      [block("image", { url: "https://example.com/i.png", alt: "A \"quote\"", borderWidth: 2 }),
        `<td align="left" style="${cell(18, 2)}"><img src="https://example.com/i.png" alt="A &quot;quote&quot;" width="528" style="display:block;width:100%;max-width:528px;height:auto;margin:0px;border:0"></td>`],
      [block("divider", { padding: -5, margin: -3 }),
        `<td style="${cell(0)}"><div style="margin:0px;height:1px;background:#332946"></div></td>`],
      [block("spacer", { height: 3, padding: 0 }),
        `<td height="8" style="height:8px;${cell(0)};font-size:1px;line-height:1px">&nbsp;</td>`],
      [block("html", { content: "<p>Raw <i>markup</i></p>", borderWidth: -1 }),
        `<td style="${cell(18, 0)}"><div style="margin:0px"><p>Raw <i>markup</i></p></div></td>`],
    ];
    const head = '<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"></head>' +
      '<body style="margin:0;padding:0;background:#f4f1f8"><table role="presentation" width="100%" cellspacing="0" cellpadding="0" style="width:100%;background:#f4f1f8"><tr><td align="center" style="padding:32px 14px">' +
      '<table role="presentation" width="600" cellspacing="0" cellpadding="0" style="width:100%;max-width:600px;background:#fff;border-radius:12px;overflow:hidden">';
    const tail = "</table></td></tr></table></body></html>";
    const documentText = "<!DOCTYPE html><html><body><p>Whole</p></body></html>";
    const inputs = [
      ...rows.map(([given]) => [given]),
      [block("html", { content: documentText })],
      [block("html", { content: "<HTML >x" })],
      [block("html", { content: "<htmlish>" })],
      [block("html", { content: documentText }), block("divider")],
    ];
    // One round trip for every case: each entry is the document generated from one list of blocks.
    const generated = await app.page.evaluate(async ([path, lists]) => {
      const { blocksToHtml } = await import(path);
      return lists.map((blocks) => blocksToHtml(blocks));
    }, [BUILDER, inputs]);
    rows.forEach(([given, expected], index) => assert.equal(generated[index], head + "<tr>" + expected + "</tr>" + tail, given.type));
    const [whole, upperCase, lookalike, wrapped] = generated.slice(rows.length);
    assert.equal(whole, documentText);
    assert.equal(upperCase, "<HTML >x");
    assert.equal(lookalike.startsWith(head), true);
    assert.equal(wrapped.startsWith(head + `<tr><td style="${cell()}"><div style="margin:0px">${documentText}</div></td></tr>`), true);
  }
});

test("templates: the builder's blocks, save, update, export by the name rule, delete with confirmation", async () => {
  const app = shared;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quillmarsh-templates-"));
  try {
    await openContent(app);
    assert.equal((await workspace(app).locator("h2").textContent()).trim(), "Create email template");
    assert.deepEqual(await blockTitles(app), ["Custom HTML"]);
    assert.equal(await app.page.inputValue(".layout-properties textarea.layout-code"), "<h1>Hello {{first_name}}</h1><p>Write your message here.</p>");

    // A stored complete document is one block; a second block wraps both in the generated document.
    await app.page.click('.manager-item:has-text("Whole document")');
    assert.equal((await workspace(app).locator("h2").textContent()).trim(), "Edit email template");
    assert.deepEqual(await blockTitles(app), ["Custom HTML"]);
    await app.page.click('.layout-tool[data-block-type="divider"]');
    assert.deepEqual(await blockTitles(app), ["Custom HTML", "Divider"]);
    assert.equal((await app.page.textContent(".layout-stage-heading span")).trim(), "2 blocks");
    // The blocks survive a trip to the preview and back.
    await app.page.getByRole("tab", { name: "Preview" }).click();
    const preview = app.page.locator("iframe.template-live-preview");
    assert.equal(await preview.getAttribute("sandbox"), "");
    assert.match(await preview.getAttribute("srcdoc"), /<td style="padding:18px;margin:0;border:0px solid #dcd5e7;background:#ffffff"><div style="margin:0px"><!doctype html>/);
    await app.page.getByRole("tab", { name: "Layout editor" }).click();
    assert.deepEqual(await blockTitles(app), ["Custom HTML", "Divider"]);
    // Deleting blocks: the one before is selected; the last one leaves a default text block.
    await app.page.click('.layout-properties button[title="Delete block"]');
    await app.page.click('.layout-properties button[title="Delete block"]');
    assert.deepEqual(await blockTitles(app), ["Text"]);
    assert.match(await app.page.inputValue(".layout-properties textarea"), /^Write a concise message for \{\{first_name\}\}/);
    await app.page.fill(".layout-properties textarea", "Hi <b>there</b>\nsecond line");
    await workspace(app).getByRole("button", { name: "Update template" }).click();
    await eventually(() => app.callsOf("list_html_templates").length >= 2, "list reloaded");
    const saved = app.callsOf("save_html_template").at(-1).args.input;
    assert.equal(saved.name, "Whole document");
    assert.match(saved.htmlContent, /Hi &lt;b&gt;there&lt;\/b&gt;<br>second line/);
    assert.equal(typeof saved.id, "number");

    // A variable clicked in the layout view switches to the visual view and lands in the editor.
    await app.page.click('.variable-help button:has-text("{{email}}")');
    await eventually(async () => (await app.page.textContent(".template-workspace .editor-canvas"))?.includes("{{email}}"), "token inserted");

    // A plain template: export suggests the name with each run of forbidden characters as one "-".
    await app.page.click('.manager-rail button[title="New email template"]');
    await app.page.fill('.template-workspace input[placeholder="Product announcement"]', "Q3: news?");
    await app.page.selectOption(".template-workspace select", "plain");
    assert.equal(await app.page.locator(".template-workspace .editor-canvas--plain").count(), 1);
    await workspace(app).getByRole("button", { name: "Save template" }).click();
    await eventually(async () => (await workspace(app).locator("h2").textContent()).trim() === "Edit email template", "saved");
    app.saveAnswers.push(null);
    await app.page.click(".template-export");
    await eventually(() => app.dialogs.length === 1, "save dialog");
    assert.deepEqual(app.dialogs[0].options, { defaultPath: "Q3- news-.txt", filters: [{ name: "Plain-text email", extensions: ["txt"] }] });
    assert.equal(app.callsOf("export_html_template").length, 0);
    const target = path.join(folder, "out.txt");
    app.saveAnswers.push(target);
    await app.page.click(".template-export");
    await eventually(() => app.callsOf("export_html_template").length === 1 && app.callsOf("export_html_template")[0].answered, "exported");
    assert.equal(fs.readFileSync(target, "utf8"), "Hello {{first_name}},\n\nWrite your message here.");

    // The header's "New template" starts a new template; picking the saved one again goes on from there.
    await app.page.click(".workspace-header .header-action");
    assert.equal((await workspace(app).locator("h2").textContent()).trim(), "Create email template");
    assert.equal(await app.page.inputValue('.template-workspace input[placeholder="Product announcement"]'), "");
    await app.page.click('.manager-item:has-text("Q3: news?")');
    assert.equal(await app.page.locator(".template-workspace .editor-canvas--plain").count(), 1);

    // Delete asks first; a "no" keeps it, a "yes" resets the editor and the list.
    const listed = await app.page.locator(".manager-item").count();
    app.confirmAnswers.push(false);
    await app.page.click('.template-workspace button[title="Delete template"]');
    assert.deepEqual(app.confirmQuestions, ["Delete email template “Q3: news?”?"]);
    assert.equal(app.callsOf("delete_html_template").length, 0);
    app.confirmAnswers.push(true);
    await app.page.click('.template-workspace button[title="Delete template"]');
    await eventually(async () => (await workspace(app).locator("h2").textContent()).trim() === "Create email template", "reset");
    await eventually(async () => (await app.page.locator(".manager-item").count()) === listed - 1, "list reloaded");
    assert.equal(await app.page.locator('.manager-item:has-text("Q3: news?")').count(), 0);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test("the AI writer through a loopback provider: blank requirement sends nothing, use-current off generates anew, a refusal stays in the dialog", async () => {
  const app = shared;
  provider.answers.push("", "```html\n<h1>Written by AI</h1>\n```");
  {
    await openContent(app);
    await app.page.click(".ai-button");
    const dialog = app.page.locator(".ai-dialog");
    assert.equal((await dialog.locator(".eyebrow").textContent()).trim(), "openai · gpt-test");
    assert.equal(await app.page.evaluate(() => document.activeElement.classList.contains("ai-prompt")), true);
    await dialog.getByRole("button", { name: "Apply AI changes" }).click();
    assert.match(await dialog.textContent(), /Describe the audience, purpose, tone and call to action\./);
    assert.equal(app.callsOf("generate_ai_email").length, 0);

    await dialog.locator("textarea.ai-prompt").fill("A launch email");
    await dialog.locator('.ai-use-current input[type="checkbox"]').uncheck();
    assert.match(await dialog.textContent(), /Your requirement is sent directly to the selected AI provider\./);
    await dialog.getByRole("button", { name: "Design HTML email" }).click();
    await eventually(async () => /AI request failed/.test(await dialog.textContent()), "failure shown");
    assert.match(await dialog.textContent(), /The AI provider returned an empty email\./);
    await dialog.getByRole("button", { name: "Design HTML email" }).click();
    await eventually(async () => (await app.page.locator(".ai-dialog").count()) === 0, "dialog closed");
    assert.deepEqual(app.callsOf("generate_ai_email").map((call) => call.args.input), [
      { instruction: "A launch email", currentHtml: null, mode: "generate", outputFormat: "html" },
      { instruction: "A launch email", currentHtml: null, mode: "generate", outputFormat: "html" },
    ]);
    assert.equal(await app.page.getAttribute("iframe.template-live-preview", "srcdoc"), "<h1>Written by AI</h1>");

    // Plain text: the current content goes with the request and the answer replaces it.
    await app.page.selectOption(".template-workspace select", "plain");
    provider.answers.push("Plain answer");
    await app.page.click(".ai-button");
    assert.equal((await dialog.locator("h2").textContent()).trim(), "Write email with AI");
    await dialog.locator("textarea.ai-prompt").fill("Shorter");
    await dialog.getByRole("button", { name: "Apply AI changes" }).click();
    await eventually(async () => (await app.page.textContent(".template-workspace .editor-canvas--plain")) === "Plain answer", "plain replaced");
    assert.deepEqual(app.callsOf("generate_ai_email").at(-1).args.input, {
      instruction: "Shorter", currentHtml: "Hello {{first_name}},\n\nWrite your message here.", mode: "modify", outputFormat: "plain",
    });
    assert.equal(provider.requests.length, 3);
    const sent = provider.requests.at(-1);
    assert.equal(sent.path, "/v1/chat/completions");
    assert.equal(sent.authorization, "Bearer sk-test-key");
    assert.equal(sent.body.model, "gpt-test");
    assert.match(JSON.stringify(sent.body), /Shorter/);
    assert.match(JSON.stringify(sent.body), /Write your message here\./);
    assert.deepEqual(app.pageErrors, []);
  }
});

test("the AI writer's request belongs to its dialog: an answer arriving after it closed changes nothing", async () => {
  const app = shared;
  {
    await openContent(app);
    await app.page.click(".workspace-header .header-action");
    const tab = (view) => app.page.locator(`.template-mode-tabs [data-view="${view}"]`);
    await tab("preview").click();
    const before = await app.page.getAttribute("iframe.template-live-preview", "srcdoc");
    await tab("layout").click();

    const asked = app.callsOf("generate_ai_email").length;
    const release = app.hold("generate_ai_email");
    provider.answers.push("<h1>Too late</h1>");
    await app.page.click(".ai-button");
    const dialog = app.page.locator(".ai-dialog");
    await dialog.locator("textarea.ai-prompt").fill("Rework it");
    await dialog.getByRole("button", { name: "Apply AI changes" }).click();
    await eventually(() => app.callsOf("generate_ai_email").length === asked + 1, "request sent");
    // Closed while the provider is asked: the typed requirement makes it ask first.
    await dialog.locator('button[aria-label="Close AI email dialog"]').click();
    await app.page.locator('.discard-question button:text-is("Discard")').click();
    await eventually(async () => (await app.page.locator(".ai-dialog").count()) === 0, "dialog closed");
    await app.page.fill('.template-workspace input[placeholder="Product announcement"]', "Typed meanwhile");

    release();
    await eventually(() => app.callsOf("generate_ai_email").at(-1).answered, "answer arrived");
    // The page has had ample time to act on the answer it was handed.
    await app.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1500)));
    assert.equal(await tab("layout").getAttribute("aria-selected"), "true");
    assert.equal(await app.page.inputValue('.template-workspace input[placeholder="Product announcement"]'), "Typed meanwhile");
    await tab("preview").click();
    assert.equal(await app.page.getAttribute("iframe.template-live-preview", "srcdoc"), before);
    assert.equal(await app.page.locator(".ai-dialog").count(), 0);
    assert.deepEqual(app.pageErrors, []);
  }
});

test("closing the AI writer while the provider writes stops the host's request", async () => {
  const app = shared;
  {
    await openContent(app);
    await app.page.click(".workspace-header .header-action");
    provider.stall = true;
    const sent = provider.requests.length;
    const stops = app.callsOf("stop_ai_email").length;
    await app.page.click(".ai-button");
    const dialog = app.page.locator(".ai-dialog");
    await dialog.locator("textarea.ai-prompt").fill("Take your time");
    await dialog.getByRole("button", { name: "Apply AI changes" }).click();
    await eventually(() => provider.requests.length === sent + 1, "the provider asked");
    await app.page.keyboard.press("Escape");
    await app.page.locator('.discard-question button:text-is("Discard")').click();
    await eventually(() => provider.abandoned === 1, "the request abandoned");
    provider.stall = false;
    assert.equal(app.callsOf("stop_ai_email").length, stops + 1);
    await eventually(() => app.callsOf("generate_ai_email").at(-1).answered, "the writing ended");
    assert.match(String(app.callsOf("generate_ai_email").at(-1).error), /the request was stopped/);
    assert.equal(await app.page.locator(".ai-dialog").count(), 0);
    assert.equal(await app.page.locator('.template-mode-tabs [data-view="layout"]').getAttribute("aria-selected"), "true");
    assert.deepEqual(app.pageErrors, []);
  }
});

test("spintax: previews, the save button's rule, the backend's refusal, edit, header reset and delete", async () => {
  const app = shared;
  {
    await openContent(app, "Spintax");
    const name = app.page.locator('input[placeholder="Friendly greeting"]');
    const content = app.page.locator('textarea[placeholder="{Hello|Hi|Greetings}"]');
    const saveButton = app.page.locator(".spintax-form-panel .primary-button");
    const chips = () => app.page.$$eval(".spintax-chip", (items) => items.map((item) => item.textContent));
    assert.deepEqual(await chips(), ["Hello", "Hi", "Greetings"]);
    assert.equal(await saveButton.isDisabled(), true, "blank name");
    await name.fill("Greeting");
    for (const [text, options, disabled] of [
      ["{Hello|Hi|}", ["Hello", "Hi", ""], false],
      ["{Hello}", ["Hello"], true],
      ["Hello|Hi", ["Hello", "Hi"], false],
      ["{a|{b|c}}", ["a", "{b", "c}"], false],
    ]) {
      await content.fill(text);
      assert.deepEqual(await chips(), options, text);
      assert.equal(await saveButton.isDisabled(), disabled, text);
    }
    await content.fill("Hello|Hi");
    await saveButton.click();
    await eventually(async () => /Use spintax format such as \{Hello\|Hi\|Greetings\}\./.test(await app.page.textContent(".notice")), "refusal");
    assert.equal(await content.inputValue(), "Hello|Hi", "form kept");

    await content.fill("{Hello|Hi|}");
    await saveButton.click();
    await eventually(async () => (await app.page.locator(".preset-item").count()) === 1, "saved");
    assert.equal(await content.inputValue(), "{Hello|Hi|Greetings}", "form reset");
    assert.match(await app.page.textContent(".panel-count"), /1 presets/);

    await app.page.click('.preset-item button[title="Edit spintax preset"]');
    assert.equal((await app.page.textContent(".spintax-form-panel h2")).trim(), "Edit spintax preset");
    await content.fill("{Unsaved|edit}");
    await app.page.click(".workspace-header .header-action");
    assert.equal((await app.page.textContent(".spintax-form-panel h2")).trim(), "New spintax preset");
    assert.equal(await content.inputValue(), "{Hello|Hi|Greetings}");

    app.confirmAnswers.push(true);
    await app.page.click('.preset-item button[title="Delete spintax preset"]');
    assert.equal(app.confirmQuestions.at(-1), "Delete spintax preset “Greeting”?");
    await eventually(async () => (await app.page.locator(".empty-state").textContent())?.includes("No spintax presets"), "empty");
    assert.deepEqual(app.pageErrors, []);
  }
});
