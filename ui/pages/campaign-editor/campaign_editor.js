// The campaign editor: one draft's name, audience, message, attachments, personalisation, rotation,
// delays and switches, checked here before the draft is saved and handed to the review dialog.
import { html, useState, useEffect, useRef, useMemo } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame, mergeFieldNames, readFileBase64, useDialogRequests } from "../../shell/shared.js";
import { confirmAction, failureText } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { EmailHtmlEditor } from "../message-editor/message_editor.js";
import { AiEmailWriter } from "../templates/ai_writer.js";

export const DEFAULT_SUBJECT = "{{first_name}}, {a quick update|news for you}";
export const DEFAULT_HTML_BODY = "<h1>Hello {{first_name}}</h1><p>Here is {an update|something new} for you.</p>";
export const DEFAULT_TEXT_BODY = "Hello {{first_name}}, here is an update for you.";
export const FILE_LIMIT_BYTES = 20 * 1024 * 1024;
export const TOTAL_LIMIT_BYTES = 25 * 1024 * 1024;

const rotationEntry = (account) => ({ enabled: Boolean(account.isVerified), limit: Number(account.defaultLimit) });

// A new draft starts from the example message in the interface language.
export function initialDraft(campaign, { emailLists = [], smtpAccounts = [], signatures = [], settings = {}, language = "en" }) {
  const firstList = emailLists[0]?.id;
  if (!campaign) {
    return {
      name: "",
      subject: translateText(DEFAULT_SUBJECT, language),
      htmlBody: translateText(DEFAULT_HTML_BODY, language),
      textBody: translateText(DEFAULT_TEXT_BODY, language),
      messageFormat: "html",
      tab: "html",
      templateId: null,
      templateName: "",
      listIds: firstList === undefined ? [] : [firstList],
      delayMinSeconds: Number(settings.delayMinSeconds ?? 0),
      delayMaxSeconds: Number(settings.delayMaxSeconds ?? 0),
      verifyBeforeSend: Boolean(settings.verifyBeforeSend),
      unsubscribeEnabled: false,
      recipientConsentFilter: "all",
      recipientStatusFilter: "subscribed",
      signatureId: signatures.find((signature) => signature.isDefault)?.id ?? null,
      attachments: [],
      rotation: Object.fromEntries(smtpAccounts.map((account) => [account.id, rotationEntry(account)])),
    };
  }
  const chosen = new Map((campaign.smtpAccounts ?? []).map((entry) => [entry.smtpAccountId, entry]));
  return {
    name: campaign.name ?? "",
    subject: campaign.subject ?? "",
    htmlBody: campaign.htmlBody ?? "",
    textBody: campaign.textBody ?? "",
    messageFormat: campaign.messageFormat,
    tab: campaign.messageFormat,
    templateId: null,
    templateName: "",
    listIds: campaign.listIds?.length ? [...campaign.listIds] : firstList === undefined ? [] : [firstList],
    delayMinSeconds: campaign.delayMinSeconds,
    delayMaxSeconds: campaign.delayMaxSeconds,
    verifyBeforeSend: campaign.verifyBeforeSend,
    unsubscribeEnabled: campaign.unsubscribeEnabled,
    recipientConsentFilter: campaign.recipientConsentFilter,
    recipientStatusFilter: campaign.recipientStatusFilter,
    signatureId: campaign.signatureId ?? null,
    attachments: [],
    rotation: Object.fromEntries(
      smtpAccounts.map((account) => {
        const entry = chosen.get(account.id);
        return [account.id, { enabled: entry ? Boolean(entry.enabled) : false, limit: Number(entry?.campaignLimit ?? account.defaultLimit) }];
      }),
    ),
  };
}

// The first refusal, in the order the user reads the form; null when the draft may be sent.
export function validateDraft(draft, smtpAccounts) {
  if (draft.name.trim() === "") return "Campaign name is required.";
  if (draft.subject.trim() === "") return "Email subject is required.";
  if (draft.listIds.length === 0) return "Select at least one email list.";
  const body = draft.messageFormat === "html" ? draft.htmlBody : draft.textBody;
  if (body.trim() === "") return "Add a " + (draft.messageFormat === "html" ? "HTML" : "plain-text") + " message.";
  if (!smtpAccounts.some((account) => account.isVerified && draft.rotation[account.id]?.enabled)) {
    return "Select at least one verified SMTP account.";
  }
  if (Number(draft.delayMaxSeconds) < Number(draft.delayMinSeconds)) {
    return "Maximum delay must be equal to or greater than minimum delay.";
  }
  return null;
}

export function savePayload(draft, campaign, smtpAccounts) {
  return {
    id: campaign?.id ?? null,
    name: draft.name,
    subject: draft.subject,
    messageFormat: draft.messageFormat,
    htmlBody: draft.htmlBody,
    textBody: draft.textBody,
    listId: draft.listIds[0],
    listIds: [...draft.listIds],
    delayMinSeconds: Number(draft.delayMinSeconds),
    delayMaxSeconds: Number(draft.delayMaxSeconds),
    verifyBeforeSend: draft.verifyBeforeSend,
    unsubscribeEnabled: draft.unsubscribeEnabled,
    recipientConsentFilter: draft.recipientConsentFilter,
    recipientStatusFilter: draft.recipientStatusFilter,
    signatureId: draft.signatureId ?? null,
    attachments: draft.attachments.map(({ filename, contentType, base64Data }) => ({ filename, contentType, base64Data })),
    smtpAccounts: smtpAccounts.map((account) => {
      const entry = draft.rotation[account.id];
      return {
        smtpAccountId: account.id,
        enabled: entry ? Boolean(entry.enabled) : false,
        campaignLimit: Number(entry ? entry.limit : account.defaultLimit),
      };
    }),
  };
}

// "Promo.HTML" → "Promo"; other names stay whole.
export const templateNameOfFile = (filename) => String(filename ?? "").replace(/\.html?$/i, "");

const kilobytes = (bytes) => (Number(bytes) / 1024).toFixed(1);

// Reads every file of one choice; one unreadable or oversized file keeps the whole choice out.
async function readAttachments(files, held) {
  let total = held.reduce((sum, item) => sum + item.sizeBytes, 0);
  for (const file of files) {
    if (file.size > FILE_LIMIT_BYTES) throw new Error(file.name + " exceeds the 20 MB per-file attachment limit.");
    total += file.size;
  }
  if (total > TOTAL_LIMIT_BYTES) throw new Error("Campaign attachments exceed the 25 MB total limit.");
  return Promise.all(
    files.map(async (file) => ({
      filename: file.name,
      contentType: file.type || "application/octet-stream",
      base64Data: await readFileBase64(file),
      sizeBytes: file.size,
    })),
  );
}

function ListPicker({ lists, selected, toggle, language }) {
  return html`<fieldset class="campaign-list-picker">
    <legend>Email lists <span>${selected.length + " selected"}</span></legend>
    ${lists.length === 0
      ? html`<p class="muted-cell">No email lists available.</p>`
      : html`<div class="campaign-list-rows" data-i18n-skip>${lists.map((list) => {
          const on = selected.includes(list.id);
          return html`<label key=${list.id} class=${on ? "check-row is-selected" : "check-row"}>
            <input type="checkbox" checked=${on} onChange=${(event) => toggle(list.id, event.currentTarget.checked)} />
            <strong data-i18n-skip>${list.name}</strong>
            <span data-i18n-skip>${Number(list.activeCount ?? 0).toLocaleString(language)}</span>
            ${on ? html`<${Icon} name="check" size=${14} />` : null}
          </label>`;
        })}</div>`}
  </fieldset>`;
}

function TokenRow({ names, presets, insert }) {
  return html`<div class="variable-help">
      <span>Personalization · click to insert</span>
      <div>
        ${names.map((name) => html`<button type="button" class="token-button" key=${name} data-i18n-skip
          onMouseDown=${(event) => event.preventDefault()} onClick=${() => insert("{{" + name + "}}")}>{{${name}}}</button>`)}
        <button type="button" class="token-button" onMouseDown=${(event) => event.preventDefault()}
          onClick=${(event) => insert(event.currentTarget.textContent.trim())}>{option A|option B}</button>
      </div>
    </div>
    ${presets.length > 0
      ? html`<div class="preset-insert-row"><span>Spintax presets</span>
          <div data-i18n-skip>${presets.map((preset) => html`<button type="button" class="token-button" key=${preset.id}
            title=${preset.content} onMouseDown=${(event) => event.preventDefault()}
            onClick=${() => insert(preset.content)}>${preset.name}</button>`)}</div></div>`
      : null}`;
}

// The rows hold account data; their own texts are translated here so the translator can skip the rows.
function RotationTable({ accounts, rotation, setEntry, language }) {
  const say = (text) => translateText(text, language);
  return html`<div class="rotation-table">
    <h3>SMTP rotation</h3>
    <p>Only verified accounts may send. Limits are never exceeded.</p>
    <div data-i18n-skip>${accounts.map((account) => {
      const entry = rotation[account.id] ?? { enabled: false, limit: Number(account.defaultLimit) };
      return html`<div class="rotation-account" key=${account.id} data-account-id=${account.id}>
        <input type="checkbox" disabled=${!account.isVerified} checked=${entry.enabled}
          aria-label=${account.name} onChange=${(event) => setEntry(account.id, { enabled: event.currentTarget.checked })} />
        <div><strong>${account.name}</strong>
          <small>${account.isVerified ? say(account.sentToday + "/" + account.defaultLimit + " used today") : say("Verification required")}</small></div>
        <input type="number" min="1" value=${entry.limit} aria-label=${say(account.name + " campaign limit")}
          onInput=${(event) => setEntry(account.id, { limit: event.currentTarget.value === "" ? "" : Number(event.currentTarget.value) })} />
      </div>`;
    })}</div>
  </div>`;
}

export function CampaignEditor({ shell, campaign = null }) {
  const request = useDialogRequests();
  const accounts = shell.smtpAccounts ?? [];
  const [draft, setDraft] = useState(() =>
    initialDraft(campaign, { emailLists: shell.emailLists, smtpAccounts: accounts, signatures: shell.signatures, settings: shell.settings,
      language: shell.language }),
  );
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(null);
  const [aiOpen, setAiOpen] = useState(false);
  const controller = useRef({});
  const update = (patch) => setDraft((current) => ({ ...current, ...(typeof patch === "function" ? patch(current) : patch) }));
  const { settings, language } = shell;

  // Accounts that appear while a new draft is open join its rotation as a new draft would have them.
  useEffect(() => {
    if (campaign) return;
    setDraft((current) => {
      const missing = accounts.filter((account) => !(account.id in current.rotation));
      if (missing.length === 0) return current;
      const rotation = { ...current.rotation };
      for (const account of missing) rotation[account.id] = rotationEntry(account);
      return { ...current, rotation };
    });
  }, [accounts, campaign]);

  const tokens = useMemo(() => mergeFieldNames(shell.customFields, shell.contacts), [shell.customFields, shell.contacts]);
  const insert = (text) => controller.current.insertText?.(text);

  const toggleList = (id, on) =>
    update((current) => ({ listIds: on ? (current.listIds.includes(id) ? current.listIds : [...current.listIds, id]) : current.listIds.filter((value) => value !== id) }));
  const setEntry = (id, patch) =>
    update((current) => ({ rotation: { ...current.rotation, [id]: { ...(current.rotation[id] ?? { enabled: false, limit: 0 }), ...patch } } }));
  const chooseTab = (tab, format) => update(format ? { tab, messageFormat: format } : { tab });

  const chooseTemplate = (value) => {
    if (value === "") {
      update({ templateId: null, templateName: "" });
      return;
    }
    const template = (shell.templates ?? []).find((item) => String(item.id) === value);
    if (!template) return;
    update({
      templateId: template.id,
      templateName: template.name,
      htmlBody: template.htmlContent ?? "",
      textBody: template.textContent ?? "",
      messageFormat: template.templateFormat === "plain" ? "plain" : "html",
      tab: "template",
    });
  };
  const uploadHtml = async (event) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    if (!file) return;
    try {
      const text = await file.text();
      update({ htmlBody: text, templateId: null, templateName: templateNameOfFile(file.name), messageFormat: "html", tab: "html" });
    } catch (failure) {
      shell.showError(failure);
    } finally {
      input.value = "";
    }
  };
  const reloadTemplates = async () => {
    const templates = await request("list_html_templates", {});
    shell.setData((previous) => ({ ...previous, templates }));
  };
  const saveTemplate = async () => {
    try {
      const saved = await request("save_html_template", {
        input: { id: draft.templateId, name: draft.templateName, templateFormat: draft.messageFormat, htmlContent: draft.htmlBody, textContent: draft.textBody },
      });
      update({ templateId: saved.id, templateName: saved.name });
      await reloadTemplates();
    } catch (failure) {
      shell.showError(failure);
    }
  };
  const deleteTemplate = async () => {
    if (!confirmAction("Delete email template “" + draft.templateName + "”?")) return;
    try {
      await request("delete_html_template", { templateId: draft.templateId });
      update({ templateId: null, templateName: "" });
      await reloadTemplates();
    } catch (failure) {
      shell.showError(failure);
    }
  };

  const addFiles = async (files) => {
    const chosen = [...(files ?? [])];
    if (chosen.length === 0) return;
    try {
      const read = await readAttachments(chosen, draft.attachments);
      update((current) => ({ attachments: [...current.attachments, ...read] }));
    } catch (failure) {
      shell.showError(failure);
    }
  };

  const save = async () => {
    const refusal = validateDraft(draft, accounts);
    if (refusal) {
      setError(refusal);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const saved = await request("save_campaign", { input: savePayload(draft, campaign, accounts) });
      shell.openEditor("review", saved);
      await shell.loadWorkspace();
      shell.showNotice("Campaign draft saved. Send a test before final approval.");
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSaving(false);
    }
  };

  const templates = shell.templates ?? [];
  const presets = shell.spintaxPresets ?? [];
  const format = draft.messageFormat;
  // Large pieces are kept as the same elements while their data stands still: the renderer skips them,
  // so a keystroke in the subject redraws the subject alone.
  const lists = shell.emailLists ?? [];
  const signatures = shell.signatures ?? [];
  const bodyMode = draft.tab === "template" ? format : draft.tab;
  const bodyValue = bodyMode === "html" ? draft.htmlBody : draft.textBody;
  const bodyEditor = useMemo(
    () => html`<${EmailHtmlEditor} key=${draft.tab + bodyMode} mode=${bodyMode} value=${bodyValue}
      controller=${controller.current} language=${language}
      onChange=${(value) => update(bodyMode === "html" ? { htmlBody: value } : { textBody: value })} />`,
    [draft.tab, bodyMode, bodyValue, language],
  );
  const editorFor = () => bodyEditor;
  const listPicker = useMemo(
    () => html`<${ListPicker} lists=${lists} selected=${draft.listIds} toggle=${toggleList} language=${language} />`,
    [lists, draft.listIds, language],
  );
  const rotationTable = useMemo(
    () => html`<${RotationTable} accounts=${accounts} rotation=${draft.rotation} setEntry=${setEntry} language=${language} />`,
    [accounts, draft.rotation, language],
  );
  const tokenRow = useMemo(() => html`<${TokenRow} names=${tokens} presets=${presets} insert=${insert} />`, [tokens, presets]);
  const templateOptions = useMemo(
    () => templates.map((template) => html`<option value=${String(template.id)} key=${template.id} data-i18n-skip>${template.name} · ${template.templateFormat === "plain" ? translateText("Plain text", language) : "HTML"}</option>`),
    [templates, language],
  );
  const signatureOptions = useMemo(
    () => signatures.map((signature) => html`<option value=${String(signature.id)} key=${signature.id}>${signature.name}${signature.isDefault ? translateText(" · Default", language) : ""}</option>`),
    [signatures, language],
  );
  const tabs = [
    ["plain", "Plain-text message", "plain"],
    ["html", "HTML message", "html"],
    ["template", "Email template", null],
  ];

  return html`<${ModalFrame} wide title=${campaign ? "Edit campaign" : "Build a campaign"}
    description="Compose, personalize, select audiences and rotation accounts, then save a durable draft." close=${shell.closeEditor}>
    <div class="composer-grid">
      <div class="composer-main">
        <div class="campaign-basics">
          <label class="field"><span>Campaign name</span>
            <input type="text" placeholder="July product update" value=${draft.name} onInput=${(event) => update({ name: event.currentTarget.value })} /></label>
          ${listPicker}
        </div>
        <label class="field"><span>Subject</span>
          <input type="text" class="campaign-subject" value=${draft.subject} onInput=${(event) => update({ subject: event.currentTarget.value })} /></label>
        <div class="message-tabs" role="tablist" aria-label="Message format">
          ${tabs.map(([tab, label, tabFormat]) => html`<button type="button" role="tab" aria-selected=${draft.tab === tab}
            class=${draft.tab === tab ? "is-active" : ""} onClick=${() => chooseTab(tab, tabFormat)}>${label}</button>`)}
        </div>
        ${draft.tab !== "template"
          ? html`<div class="ai-compose-row">
              <div><strong>AI email designer</strong>
                <small data-i18n-skip=${settings.aiApiKeyConfigured ? "" : undefined}>${settings.aiApiKeyConfigured
                  ? settings.aiProvider + " · " + settings.aiModel
                  : "Configure an AI provider in Settings"}</small></div>
              <button type="button" class="ai-button" disabled=${!settings.aiApiKeyConfigured} onClick=${() => setAiOpen(true)}>
                <${Icon} name="robot" size=${16} /><span>${format === "plain" ? "Write with AI" : "Design with AI"}</span></button>
            </div>`
          : null}
        ${draft.tab === "template"
          ? html`<div class="template-picker-panel">
              <label class="field"><span>Select saved email template</span>
                <select data-i18n-skip value=${draft.templateId === null ? "" : String(draft.templateId)} onChange=${(event) => chooseTemplate(event.currentTarget.value)}>
                  <option value="">${translateText("Choose an email template", language)}</option>
                  ${templateOptions}
                </select></label>
              ${draft.templateId === null
                ? html`<div class="info-banner"><strong>Select a saved template</strong>
                    <span>Create and manage reusable content from the Email Template page.</span></div>`
                : editorFor()}
            </div>`
          : draft.tab === "html"
            ? html`<div class="html-message-panel">
                <label class="file-button file-button--quiet"><${Icon} name="fileCode" size=${16} /><span> Upload HTML</span>
                  <input type="file" class="sr-only" accept=".html,.htm,text/html" data-testid="upload-html" onChange=${uploadHtml} /></label>
                ${editorFor()}
                <div class="template-save-row">
                  <input type="text" placeholder="Template name" value=${draft.templateName}
                    onInput=${(event) => update({ templateName: event.currentTarget.value })} />
                  <button type="button" class="secondary-button" disabled=${draft.templateName.trim() === "" || draft.htmlBody.trim() === ""}
                    onClick=${saveTemplate}>${draft.templateId !== null ? "Update template" : "Save template"}</button>
                  ${draft.templateId !== null
                    ? html`<button type="button" class="icon-button icon-button--danger" title="Delete template" aria-label="Delete template"
                        onClick=${deleteTemplate}><${Icon} name="trash" size=${16} /></button>`
                    : null}
                </div>
              </div>`
            : editorFor()}
        <div class="form-grid two">
          <label class="field"><span>Email signature</span>
            <select data-i18n-skip value=${draft.signatureId === null ? "" : String(draft.signatureId)}
              onChange=${(event) => update({ signatureId: event.currentTarget.value === "" ? null : Number(event.currentTarget.value) })}>
              <option value="">${translateText("No signature", language)}</option>
              ${signatureOptions}
            </select></label>
          <label class="file-drop" onDragOver=${(event) => event.preventDefault()}
            onDrop=${(event) => {
              event.preventDefault();
              addFiles(event.dataTransfer?.files);
            }}>
            <${Icon} name="plus" size=${18} /><strong>Add attachments</strong><small>Images, PDF, documents · 25 MB total</small>
            <input type="file" multiple class="sr-only" data-testid="attachments" onChange=${(event) => {
              const input = event.currentTarget;
              const files = [...(input.files ?? [])];
              input.value = "";
              addFiles(files);
            }} />
          </label>
        </div>
        ${campaign?.attachments?.length
          ? html`<ul class="attachment-list attachment-list--existing">
              ${campaign.attachments.map((item) => html`<li key=${item.id}><span data-i18n-skip>${item.filename}</span>
                <small>${kilobytes(item.sizeBytes) + " KB · saved"}</small></li>`)}</ul>`
          : null}
        ${draft.attachments.length
          ? html`<ul class="attachment-list">
              ${draft.attachments.map((item, index) => html`<li key=${index}><span data-i18n-skip>${item.filename}</span>
                <small data-i18n-skip>${kilobytes(item.sizeBytes)} KB</small>
                <button type="button" class="icon-button" aria-label="Remove attachment" title="Remove attachment"
                  onClick=${() => update((current) => ({ attachments: current.attachments.filter((_, at) => at !== index) }))}>
                  <${Icon} name="x" size=${14} /></button></li>`)}</ul>`
          : null}
        ${tokenRow}
      </div>
      <aside class="composer-aside">
        <div class="campaign-recipient-filters">
          <h3>Recipient filters</h3>
          <p>Choose which contacts from the selected email lists can enter this campaign.</p>
          <label class="field"><span>Consent</span>
            <select value=${draft.recipientConsentFilter} onChange=${(event) => update({ recipientConsentFilter: event.currentTarget.value })}>
              <option value="all">All</option><option value="opt_in">Opt-in (including Unknown)</option><option value="opt_out">Opt-out</option>
            </select></label>
          <label class="field"><span>Status</span>
            <select value=${draft.recipientStatusFilter} onChange=${(event) => update({ recipientStatusFilter: event.currentTarget.value })}>
              <option value="all">All</option><option value="subscribed">Subscribe</option><option value="unsubscribed">Unsubscribe</option>
            </select></label>
        </div>
        ${rotationTable}
        <div class="form-grid two">
          <label class="field"><span>Min delay (s)</span>
            <input type="number" min="0" value=${draft.delayMinSeconds}
              onInput=${(event) => update({ delayMinSeconds: event.currentTarget.value === "" ? "" : Number(event.currentTarget.value) })} /></label>
          <label class="field"><span>Max delay (s)</span>
            <input type="number" min="0" value=${draft.delayMaxSeconds}
              onInput=${(event) => update({ delayMaxSeconds: event.currentTarget.value === "" ? "" : Number(event.currentTarget.value) })} /></label>
        </div>
        <label class="toggle-row"><input type="checkbox" checked=${draft.verifyBeforeSend}
          onChange=${(event) => update({ verifyBeforeSend: event.currentTarget.checked })} />
          <span><strong>Verify before sending</strong><small>Syntax + MX check</small></span></label>
        ${settings.unsubscribeMonitoringEnabled
          ? html`<label class="toggle-row campaign-unsubscribe" data-i18n-skip><input type="checkbox" role="switch" checked=${draft.unsubscribeEnabled}
              onChange=${(event) => update({ unsubscribeEnabled: event.currentTarget.checked })} />
              <span><strong>${translateText("Unsubscribe for this campaign", language)}</strong>
                <small>${translateText("Add the unsubscribe footer and detect STOP replies for this campaign.", language)}</small></span></label>`
          : null}
        ${error
          ? html`<div class="composer-error" role="alert"><${Icon} name="alert" size=${16} />
              <div><strong>Campaign could not be saved</strong><p data-i18n-skip>${translateText(error, language)}</p></div></div>`
          : null}
        <button type="button" class="primary-button full-button" disabled=${saving} onClick=${save}>
          ${saving ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : html`<${Icon} name="save" size=${16} />`}
          <span>${saving ? "Saving campaign…" : "Save campaign draft"}</span></button>
      </aside>
    </div>
    ${aiOpen
      ? html`<${AiEmailWriter} shell=${shell} close=${() => setAiOpen(false)} format=${format}
          current=${format === "plain" ? draft.textBody : draft.htmlBody}
          onUse=${({ html: text }) => {
            update(format === "plain" ? { textBody: text ?? "", tab: "plain" } : { htmlBody: text ?? "", tab: "html" });
            setAiOpen(false);
          }} />`
      : null}
  <//>`;
}
