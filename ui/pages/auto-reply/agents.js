// The AI agents tab: the agent list and editor, its managed files, folder import and the routing dry run.
import { html } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { invokeCommand, showOpenDialog } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { ask, kilobytes, numberValue, Spinner, Data } from "./common.js";
import { LANGUAGE_LIST_ID } from "./languages.js";

export function emptyAgent() {
  return {
    id: null,
    name: "",
    description: "",
    prompt: "",
    allowedTopics: "",
    blockedTopics: "",
    defaultLanguage: "en",
    contextMessages: 8,
    enabled: true,
  };
}

export function editableAgent(record) {
  return {
    id: record.id,
    name: record.name,
    description: record.description,
    prompt: record.prompt,
    allowedTopics: record.allowedTopics,
    blockedTopics: record.blockedTopics,
    defaultLanguage: record.defaultLanguage,
    contextMessages: record.contextMessages,
    enabled: record.enabled,
  };
}

export function dryRunAccounts(assignments) {
  return assignments.filter((item) => item.mode === "ai" && item.enabled && item.agentIds.length > 0);
}

const list = (values, language) => ((values ?? []).length ? values.join(", ") : translateText("None", language));

function DryRunResult({ result, language }) {
  const t = (text) => translateText(text, language);
  return html`<div class=${"ai-dry-run-result is-" + result.decision} role="status" data-i18n-skip>
    <strong>${result.agentName}</strong>
    <p>${t("Routing score") + ": " + result.routingScore + " · " + t(result.usedFallback ? "Fallback agent" : "Best routing match")}</p>
    <dl>
      <dt>${t("Decision")}</dt><dd class="ai-dry-run-decision">${t(result.decision)}</dd>
      <dt>${t("Preferred language")}</dt><dd>${result.preferredLanguage}</dd>
      <dt>${t("Matched terms")}</dt><dd>${list(result.matchedTerms, language)}</dd>
      <dt>${t("Knowledge")}</dt><dd>${list(result.knowledgeFiles, language)}</dd>
      <dt>${t("Attachments")}</dt><dd>${list(result.attachmentFiles, language)}</dd>
    </dl>
    <p class="ai-dry-run-detail">${t(result.detail)}</p>
    ${(result.warnings ?? []).map((warning) => html`<p class="ai-dry-run-warning">${t(warning)}</p>`)}
  </div>`;
}

export function DryRunPanel({ assignments, sample, setSample, result, run, busy, language }) {
  const accounts = dryRunAccounts(assignments);
  const set = (key) => (event) => setSample({ ...sample, [key]: event.currentTarget.value });
  return html`<section class="panel ai-dry-run">
    <div class="panel-heading"><div><h2>AI routing dry run</h2>
      <p>Test routing, safeguards, topics, language, and resources without calling an AI provider or sending email.</p></div></div>
    ${accounts.length === 0
      ? html`<p class="ai-dry-run-empty">Enable an AI account assignment before running this test.</p>`
      : html`<div class="form-grid">
            <label class="field"><span>Receive account</span>
              <select class="ai-dry-run-account" value=${String(sample.smtpAccountId)}
                onChange=${(e) => setSample({ ...sample, smtpAccountId: Number(e.currentTarget.value) })}>
                ${sample.smtpAccountId === 0 ? html`<option value="0"></option>` : null}
                ${accounts.map((item) => html`<option value=${String(item.smtpAccountId)} data-i18n-skip>
                  ${item.accountName + " · " + item.accountEmail}</option>`)}
              </select></label>
            <label class="field"><span>Sample sender</span>
              <input type="email" value=${sample.senderEmail} onInput=${set("senderEmail")} /></label>
            <label class="field"><span>Contact language</span>
              <input type="text" list=${LANGUAGE_LIST_ID} placeholder="Optional" value=${sample.language} onInput=${set("language")} /></label>
            <label class="field"><span>Sample subject</span>
              <input type="text" value=${sample.subject} onInput=${set("subject")} /></label>
            <label class="field field--wide"><span>Sample message</span>
              <textarea rows="4" value=${sample.body} onInput=${set("body")}></textarea></label>
          </div>
          <button type="button" class="primary-button" disabled=${busy || sample.smtpAccountId === 0} onClick=${run}>
            <${Spinner} on=${busy} /><span>Run dry test</span></button>
          ${result ? html`<${DryRunResult} result=${result} language=${language} />` : null}`}
  </section>`;
}

export function AgentsTab({ agents, agent, setAgent, busy, setBusy, reload, language, onNotice, onError }) {
  const set = (key, value) => setAgent({ ...agent, [key]: value });
  const text = (key) => (event) => set(key, event.currentTarget.value);
  const saved = agent.id === null ? null : agents.find((item) => item.id === agent.id) ?? null;

  const saveAgent = async () => {
    setBusy(true);
    try {
      await invokeCommand("save_auto_reply_agent", { input: agent });
      await reload();
      setAgent(emptyAgent());
      onNotice("AI agent saved.");
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const deleteAgent = async () => {
    if (!ask("Delete this AI agent?", language)) return;
    try {
      await invokeCommand("delete_auto_reply_agent", { agentId: agent.id });
      setAgent(emptyAgent());
      await reload();
    } catch (error) {
      onError(error);
    }
  };

  const importFolder = async () => {
    let folderPath;
    try {
      folderPath = await showOpenDialog({ directory: true, title: translateText("Select an agent folder containing agent.md", language) });
    } catch (error) {
      return onError(error);
    }
    if (!folderPath) return;
    setBusy(true);
    try {
      await invokeCommand("import_auto_reply_agent_folder", { folderPath });
      await reload();
      onNotice("Agent folder imported.");
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const addResource = async (kind) => {
    const ownerId = agent.id;
    const title = kind === "knowledge" ? "Select a knowledge file" : "Select an attachment";
    try {
      const filePath = await showOpenDialog({ directory: false, title: translateText(title, language) });
      if (!filePath) return;
      await invokeCommand("add_auto_reply_resource", { ownerType: "agent", ownerId, filePath, kind });
      await reload();
      onNotice("Managed resource added.");
    } catch (error) {
      onError(error);
    }
  };

  const deleteResource = async (resourceId) => {
    try {
      await invokeCommand("delete_auto_reply_resource", { resourceId });
      await reload();
    } catch (error) {
      onError(error);
    }
  };

  return html`<div class="auto-reply-columns">
    <section class="panel auto-reply-agent-list">
      <div class="panel-heading">
        <div><h2>AI agents</h2><p>Each agent has its own role, knowledge, safeguards and attachments.</p></div>
        <button type="button" class="secondary-button" disabled=${busy} onClick=${importFolder}>
          <${Icon} name="plus" size=${16} /><span>Import folder</span></button>
      </div>
      ${agents.length === 0
        ? html`<div class="empty-state"><strong>No AI agents yet</strong>
            <p>Create one with a prompt or import a folder containing agent.md.</p></div>`
        : html`<div class="auto-reply-cards">${agents.map((item) => html`<button type="button" key=${item.id}
            class=${item.id === agent.id ? "auto-reply-card is-active" : "auto-reply-card"} onClick=${() => setAgent(editableAgent(item))}>
            <${Data} tag="strong" text=${item.name} />
            ${item.description ? html`<${Data} tag="small" text=${item.description} />` : html`<small>No description</small>`}
            <small>${(item.resources ?? []).length} <span>managed resources</span></small>
          </button>`)}</div>`}
    </section>

    <section class="panel auto-reply-agent-editor">
      <div class="panel-heading">
        <div><h2>${agent.id === null ? "Create AI agent" : "Edit AI agent"}</h2>
          <p>Instructions cannot override Quillmarsh’s built-in confidentiality safeguards.</p></div>
        ${agent.id !== null
          ? html`<button type="button" class="icon-button icon-button--danger" title="Delete agent" aria-label="Delete agent"
              onClick=${deleteAgent}><${Icon} name="trash" size=${16} /></button>`
          : null}
      </div>
      <div class="form-grid">
        <label class="field"><span>Agent name</span><input type="text" value=${agent.name} onInput=${text("name")} /></label>
        <label class="field"><span>Default language</span>
          <input type="text" list=${LANGUAGE_LIST_ID} placeholder="en" data-i18n-skip value=${agent.defaultLanguage}
            onInput=${text("defaultLanguage")} />
          <small>Used when the contact language is missing or unclear.</small></label>
        <label class="field field--wide"><span>Description and routing keywords</span>
          <input type="text" placeholder="Product setup and troubleshooting" value=${agent.description} onInput=${text("description")} /></label>
        <label class="field field--wide"><span>Agent prompt</span>
          <textarea class="ai-prompt" placeholder="Explain what this support agent should do and how it should reply."
            value=${agent.prompt} onInput=${text("prompt")}></textarea></label>
        <label class="field"><span>Allowed topics</span>
          <input type="text" placeholder="Quillmarsh setup, features, troubleshooting" value=${agent.allowedTopics}
            onInput=${text("allowedTopics")} /></label>
        <label class="field"><span>Blocked topics</span>
          <input type="text" placeholder="Legal advice, refunds, account credentials" value=${agent.blockedTopics}
            onInput=${text("blockedTopics")} /></label>
        <label class="field"><span>Previous messages to include</span>
          <input type="number" min="1" max="30" value=${agent.contextMessages}
            onInput=${(e) => set("contextMessages", numberValue(e))} /></label>
        <label class="toggle-row"><input type="checkbox" checked=${agent.enabled} onChange=${(e) => set("enabled", e.currentTarget.checked)} />
          <span><strong>Agent enabled</strong><small>Disabled agents remain saved but cannot reply.</small></span></label>
      </div>
      ${agent.id !== null
        ? html`<div class="managed-resources auto-reply-agent-resources">
            <div class="rule-section-heading"><h3>Managed resources</h3>
              <div class="auto-reply-resource-actions">
                <button type="button" class="secondary-button" onClick=${() => addResource("knowledge")}>Knowledge</button>
                <button type="button" class="secondary-button" onClick=${() => addResource("attachment")}>Attachment</button>
              </div></div>
            <ul class="resource-list">${(saved?.resources ?? []).map((resource) => html`<li class="resource-row" key=${resource.id}>
              <${Data} text=${resource.displayName} />
              <small data-i18n-skip>${translateText(resource.kind, language) + " · " + kilobytes(resource.sizeBytes)}</small>
              <button type="button" class="icon-button icon-button--danger" title="Delete" aria-label="Delete"
                onClick=${() => deleteResource(resource.id)}><${Icon} name="trash" size=${15} /></button>
            </li>`)}</ul>
          </div>`
        : null}
      <footer class="rule-actions">
        <button type="button" class="secondary-button" onClick=${() => setAgent(emptyAgent())}>New agent</button>
        <button type="button" class="primary-button" disabled=${busy} onClick=${saveAgent}>
          <${Spinner} on=${busy} /><span>Save agent</span></button>
      </footer>
    </section>
  </div>`;
}
