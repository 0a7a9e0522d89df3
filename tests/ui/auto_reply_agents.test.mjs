// AI agents: a folder the test writes imported through the host's folder dialog, an agent made in the
// editor, both assigned to a receive account in priority order, and the routing dry run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, App, eventually } from "./harness/index.mjs";
import { seedReceiveAccounts, openAutoReply, openTab, notice } from "./harness/auto_reply.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const lines = async (locator) => (await locator.innerText()).split("\n").map((line) => line.trim()).filter(Boolean);

test("an agent folder is imported, agents are assigned in order and the dry run shows the backend's decision", async () => {
  const app = new App();
  await app.open(browser, { accepted: true, viewport: { width: 1400, height: 2400 },
    before: (host) => seedReceiveAccounts(host, [["Help line", "help@example.com"]]) });
  try {
    const page = app.page;
    await openAutoReply(app);
    assert.equal((await page.textContent(".auto-reply-tab.is-active")).trim(), "AI agents");
    assert.equal((await page.textContent(".empty-state strong")).trim(), "No AI agents yet");
    assert.equal((await page.textContent(".ai-dry-run-empty")).trim(), "Enable an AI account assignment before running this test.");

    // A cancelled folder dialog sends nothing.
    await page.click('button:has-text("Import folder")');
    await eventually(() => app.dialogs.length === 1, "folder dialog");
    assert.deepEqual(app.dialogs[0].options, { directory: true, multiple: false, title: "Select an agent folder containing agent.md" });
    assert.equal(app.callsOf("import_auto_reply_agent_folder").length, 0);

    const folder = path.join(app.host.folder, "Setup Guide");
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, "agent.md"), "You answer Quillmarsh setup questions politely.\n");
    fs.writeFileSync(path.join(folder, "faq.md"), "Install, accept the agreement, add an SMTP account.\n".repeat(40));
    app.openAnswers.push(folder);
    await page.click('button:has-text("Import folder")');
    await notice(app, "Agent folder imported.");
    assert.deepEqual(app.callsOf("import_auto_reply_agent_folder")[0].args, { folderPath: folder });
    assert.deepEqual(await lines(page.locator(".auto-reply-card")), ["Setup Guide", "Imported from an agent folder", "1 managed resources"]);

    // The editor: an emptied context count goes to the backend as 0 and is refused there.
    await page.fill(".auto-reply-agent-editor .form-grid input >> nth=0", "Billing <i>desk</i>");
    await page.fill(".auto-reply-agent-editor textarea", "Answer billing questions.");
    await page.fill(".auto-reply-agent-editor input[type=number]", "");
    await page.click('button:has-text("Save agent")');
    await notice(app, "Operation failed: Conversation context must be between 1 and 30 messages.");
    assert.equal(app.callsOf("save_auto_reply_agent")[0].args.input.contextMessages, 0);
    assert.equal(await page.inputValue(".auto-reply-agent-editor .form-grid input >> nth=0"), "Billing <i>desk</i>", "the editor stays");
    await page.fill(".auto-reply-agent-editor input[type=number]", "12");
    await page.click('button:has-text("Save agent")');
    await notice(app, "AI agent saved.");
    assert.deepEqual(app.callsOf("save_auto_reply_agent")[1].args.input, {
      id: null,
      name: "Billing <i>desk</i>",
      description: "",
      prompt: "Answer billing questions.",
      allowedTopics: "",
      blockedTopics: "",
      defaultLanguage: "en",
      contextMessages: 12,
      enabled: true,
    });
    assert.equal((await page.textContent(".auto-reply-agent-editor h2")).trim(), "Create AI agent", "saving clears the editor");
    assert.deepEqual(await page.$$eval(".auto-reply-card strong", (nodes) => nodes.map((n) => n.textContent)), ["Billing <i>desk</i>", "Setup Guide"]);

    // A saved agent shows its managed files from the loaded list.
    await page.click('.auto-reply-card:has-text("Setup Guide")');
    assert.equal((await page.textContent(".auto-reply-agent-editor h2")).trim(), "Edit AI agent");
    assert.deepEqual(await lines(page.locator(".auto-reply-agent-resources .resource-row")), ["faq.md", "knowledge · 3 KB"]);

    // Assignment in AI mode: both agents, the fallback first, reordered before saving.
    await openTab(app, "accounts");
    const card = page.locator(".assignment-card");
    await card.locator(".assignment-mode").selectOption("ai");
    assert.equal((await card.locator(".assignment-warning").innerText()).trim(), "Select at least one enabled AI agent.");
    await card.locator(".assignment-picker-summary").click();
    await card.locator('.assignment-picker-option:has-text("Setup Guide") input').check();
    await card.locator('.assignment-picker-option:has-text("Billing") input').check();
    assert.equal((await card.locator(".assignment-picker-summary").innerText()).trim(), "Billing <i>desk</i>, Setup Guide");
    assert.deepEqual(await lines(card.locator(".assignment-priority")), ["1. Setup Guide", "Fallback agent", "↑", "↓", "2. Billing <i>desk</i>", "↑", "↓"]);
    assert.ok(await card.locator('.assignment-priority li >> nth=0 >> [aria-label="Move up"]').isDisabled());
    assert.ok(await card.locator('.assignment-priority li >> nth=1 >> [aria-label="Move down"]').isDisabled());
    await card.locator('.assignment-priority li >> nth=1 >> [aria-label="Move up"]').click();
    assert.match(await card.locator(".assignment-priority li >> nth=0").innerText(), /^1\. Billing <i>desk<\/i>\s+Fallback agent/);
    // Leaving AI mode and coming back empties the agent choice.
    await card.locator(".assignment-mode").selectOption("rule");
    await card.locator(".assignment-mode").selectOption("ai");
    assert.equal((await card.locator(".assignment-picker-summary").innerText()).trim(), "None selected");
    await card.locator(".assignment-picker-summary").click();
    await card.locator('.assignment-picker-option:has-text("Setup Guide") input').check();
    await card.locator('.assignment-picker-option:has-text("Billing") input').check();
    await page.click(".auto-reply-intro");
    await card.locator('button:has-text("Save assignment")').click();
    await notice(app, "Account auto-reply assignment saved.");
    const agents = await app.host.call("list_auto_reply_agents");
    const id = (name) => agents.find((agent) => agent.name === name).id;
    assert.deepEqual(app.callsOf("save_auto_reply_assignment")[0].args.input.agentIds, [id("Setup Guide"), id("Billing <i>desk</i>")]);

    // The dry run starts on the newly usable account and shows what the backend decided.
    await openTab(app, "agents");
    assert.equal(await page.inputValue(".ai-dry-run-account"), "1");
    assert.equal((await page.textContent(".ai-dry-run-account option:checked")).trim(), "Help line · help@example.com");
    await page.fill(".ai-dry-run input[list] >> nth=0", "pt_BR");
    await page.click('button:has-text("Run dry test")');
    const result = page.locator(".ai-dry-run-result");
    await result.waitFor();
    const [call] = app.callsOf("preview_auto_reply_ai");
    assert.deepEqual(call.args.input, {
      smtpAccountId: 1,
      senderEmail: "customer@example.com",
      subject: "Quillmarsh setup help",
      body: "How do I set up Quillmarsh?",
      language: "pt_BR",
    });
    const answer = call.answer;
    assert.equal(await result.getAttribute("class"), "ai-dry-run-result is-" + answer.decision);
    const shown = await lines(result);
    const joined = (list) => (list.length ? list.join(", ") : "None");
    assert.deepEqual(shown.slice(0, 2), [
      answer.agentName,
      `Routing score: ${answer.routingScore} · ${answer.usedFallback ? "Fallback agent" : "Best routing match"}`,
    ]);
    assert.deepEqual(shown.slice(2, 12), [
      "Decision", { ready: "Ready", skip: "Skip" }[answer.decision],
      "Preferred language", answer.preferredLanguage,
      "Matched terms", joined(answer.matchedTerms),
      "Knowledge", joined(answer.knowledgeFiles),
      "Attachments", joined(answer.attachmentFiles),
    ]);
    assert.equal(shown[12], answer.detail);
    assert.ok(answer.knowledgeFiles.includes("faq.md"));

    // An assigned agent disabled afterwards stays selected out of sight; the backend refuses the save.
    await page.click('.auto-reply-card:has-text("Billing")');
    await page.uncheck(".auto-reply-agent-editor .toggle-row input");
    await page.click('button:has-text("Save agent")');
    await notice(app, "AI agent saved.");
    await openTab(app, "accounts");
    assert.equal((await card.locator(".assignment-picker-summary").innerText()).trim(), "Setup Guide");
    assert.deepEqual(await lines(card.locator(".assignment-priority")), ["1. Setup Guide", "Fallback agent", "↑", "↓"]);
    await card.locator('button:has-text("Save assignment")').click();
    await notice(app, "Operation failed: One or more selected auto-reply workers are disabled or unavailable.");
    assert.deepEqual(app.callsOf("save_auto_reply_assignment")[1].args.input.agentIds, [id("Setup Guide"), id("Billing <i>desk</i>")]);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
