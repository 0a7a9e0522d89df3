// The Email Template page: a searchable list on the left, the editor (layout builder, visual/source editor,
// sandboxed preview, or the plain-text editor) on the right.
import { html, useState, useLayoutEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { invokeCommand, confirmAction } from "../../channel/channel.js";
import { chooseSavePath, formatDate, mergeFieldNames, parseStoredTimestamp } from "../../shell/shared.js";
import { reloadList } from "./lists.js";
import { translateText } from "../../shell/translation.js";
import { EmailHtmlEditor } from "../message-editor/message_editor.js";
import { LayoutBuilder } from "./layout_builder.js";
import { AiEmailWriter } from "./ai_writer.js";

export const DEFAULT_HTML = "<h1>Hello {{first_name}}</h1><p>Write your message here.</p>";
export const DEFAULT_TEXT = "Hello {{first_name}},\n\nWrite your message here.";

// A new template starts from the example in the interface language.
const newForm = (language = "en") => ({ id: null, name: "", format: "html", htmlContent: translateText(DEFAULT_HTML, language),
  textContent: translateText(DEFAULT_TEXT, language), view: "layout" });

// The suggested export file name: forbidden file-name characters collapse into one "-" per run.
export function exportFileName(name, format) {
  const base = String(name ?? "").trim() || "email-template";
  return base.replace(/[<>:"/\\|?*]+/g, "-") + "." + (format === "plain" ? "txt" : "html");
}

export function matchesTemplate(template, search, type) {
  return (
    String(template.name ?? "").toLowerCase().includes(String(search ?? "").toLowerCase()) &&
    (!type || template.templateFormat === type)
  );
}

function formFrom(template) {
  const defaults = newForm();
  const format = template.templateFormat === "plain" ? "plain" : "html";
  return {
    id: template.id,
    name: template.name ?? defaults.name,
    format,
    htmlContent: template.htmlContent ?? defaults.htmlContent,
    textContent: template.textContent ?? defaults.textContent,
    view: format === "plain" ? "visual" : "layout",
  };
}

export function TemplatesPage({ shell }) {
  const [form, setForm] = useState(() => newForm(shell.language));
  const [saving, setSaving] = useState(false);
  const [aiOpen, setAiOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [typeFilter, setTypeFilter] = useState("");
  const [pendingToken, setPendingToken] = useState(null);
  const editor = useRef({});
  const fileInput = useRef(null);
  const counter = shell.counters?.template ?? 0;
  const firstCounter = useRef(counter);
  const patch = (change) => setForm((previous) => ({ ...previous, ...change }));

  // Before paint, so nothing typed into the old form is then thrown away.
  useLayoutEffect(() => {
    if (counter !== firstCounter.current) setForm(newForm(shell.language));
  }, [counter]);

  // A token chosen outside the visual view waits until the editor is shown.
  useLayoutEffect(() => {
    if (pendingToken === null) return;
    editor.current.insertText?.(pendingToken);
    setPendingToken(null);
  }, [pendingToken]);

  const templates = shell.templates ?? [];
  const shown = templates.filter((template) => matchesTemplate(template, search, typeFilter));
  const plain = form.format === "plain";
  const content = plain ? form.textContent : form.htmlContent;
  const hasKey = Boolean(shell.settings?.aiApiKeyConfigured);

  const reload = () => reloadList(shell, "list_html_templates", "templates");

  const save = async () => {
    setSaving(true);
    try {
      const saved = await invokeCommand("save_html_template", {
        input: { id: form.id, name: form.name, templateFormat: form.format, htmlContent: form.htmlContent, textContent: form.textContent },
      });
      patch({ id: saved.id });
      await reload();
    } catch (error) {
      shell.showError(error);
    } finally {
      setSaving(false);
    }
  };

  const exportTemplate = async () => {
    if (!form.id) return;
    try {
      const outputPath = await chooseSavePath(exportFileName(form.name, form.format), plain ? "txt" : "html");
      if (!outputPath) return;
      await invokeCommand("export_html_template", { templateId: form.id, outputPath });
    } catch (error) {
      shell.showError(error);
    }
  };

  const remove = async () => {
    if (!form.id) return;
    const question = translateText("Delete email template “{{name}}”?", shell.language).replace("{{name}}", () => form.name);
    if (!confirmAction(question)) return;
    try {
      await invokeCommand("delete_html_template", { templateId: form.id });
      setForm(newForm(shell.language));
      await reload();
    } catch (error) {
      shell.showError(error);
    }
  };

  const upload = async (event) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    if (!file) return;
    try {
      const text = await file.text();
      setForm({ ...newForm(shell.language), name: file.name.replace(/\.html?$/i, ""), htmlContent: text, view: "visual" });
    } catch (error) {
      shell.showError(error);
    } finally {
      input.value = "";
    }
  };

  const insertToken = (name) => {
    const token = "{{" + name + "}}";
    if (!plain && form.view !== "visual") {
      patch({ view: "visual" });
      setPendingToken(token);
    } else editor.current.insertText?.(token);
  };

  const switchFormat = (format) => patch({ format, view: format === "html" ? "layout" : "visual" });

  const applyAi = ({ html: generated }) => {
    if (plain) patch({ textContent: generated });
    else patch({ htmlContent: generated, view: "preview" });
  };

  const variables = mergeFieldNames(shell.customFields, shell.contacts);
  const disabled = saving || form.name.trim() === "" || String(content ?? "").trim() === "";

  return html`<div class="manager-layout">
    <aside class="panel manager-rail">
      <div class="panel-heading">
        <div><h2>Email Template</h2><p>Reusable HTML and plain-text messages</p></div>
        <button type="button" class="icon-button" title="New email template" aria-label="New email template"
          onClick=${() => setForm(newForm(shell.language))}><${Icon} name="plus" size=${18} /></button>
      </div>
      <label class="search-field manager-search"><${Icon} name="search" size=${16} />
        <input type="search" placeholder="Search template name" value=${search} onInput=${(event) => setSearch(event.currentTarget.value)} />
      </label>
      <select class="compact-select manager-filter" aria-label="Template type" value=${typeFilter} onChange=${(event) => setTypeFilter(event.currentTarget.value)}>
        <option value="">All template types</option><option value="html">HTML</option><option value="plain">Plain text</option>
      </select>
      <div class="manager-list">
        ${shown.length === 0
          ? html`<p class="empty-cell">No templates match these filters.</p>`
          : shown.map((template) => html`<button type="button" key=${template.id}
              class=${template.id === form.id ? "manager-item is-active" : "manager-item"} onClick=${() => setForm(formFrom(template))}>
              <strong data-i18n-skip>${template.name}</strong>
              <small><span>${template.templateFormat === "plain" ? "Plain text" : "HTML"}</span>${" · "}<span>${"Updated " +
                formatDate(parseStoredTimestamp(template.updatedAt))}</span></small>
            </button>`)}
      </div>
    </aside>
    <section class="panel template-workspace">
      <div class="panel-heading">
        <div><h2>${form.id ? "Edit email template" : "Create email template"}</h2>
          <p>Create reusable HTML or plain-text content with personalization.</p></div>
        <div class="panel-actions">
          <button type="button" class="ai-button" disabled=${!hasKey}
            title=${hasKey ? "Create or modify this email with AI" : "Configure an AI API key in Settings"}
            onClick=${() => setAiOpen(true)}>${plain ? "Write with AI" : "Design with AI"}</button>
          <label class="file-button file-button--quiet"><${Icon} name="fileCode" size=${16} /> Upload HTML
            <input ref=${fileInput} type="file" accept=".html,.htm,text/html" class="sr-only" onChange=${upload} /></label>
          ${form.id
            ? html`<button type="button" class="secondary-button template-export" onClick=${exportTemplate}>
                <${Icon} name="save" size=${16} /> ${"Export " + (plain ? "TXT" : "HTML")}</button>
                <button type="button" class="icon-button icon-button--danger" title="Delete template" aria-label="Delete template"
                  onClick=${remove}><${Icon} name="trash" size=${16} /></button>`
            : null}
        </div>
      </div>
      <div class="template-editor-body">
        <div class="form-grid form-grid--two">
          <label class="field"><span>Template name</span>
            <input type="text" placeholder="Product announcement" value=${form.name} onInput=${(event) => patch({ name: event.currentTarget.value })} /></label>
          <label class="field"><span>Template type</span>
            <select value=${form.format} onChange=${(event) => switchFormat(event.currentTarget.value)}>
              <option value="html">HTML email</option><option value="plain">Plain-text email</option>
            </select></label>
        </div>
        ${plain
          ? html`<${EmailHtmlEditor} mode="plain" value=${form.textContent} controller=${editor.current} language=${shell.language}
              onChange=${(text) => patch({ textContent: text })} />`
          : html`<div class="message-tabs template-mode-tabs" role="tablist" aria-label="Template editor mode">
                ${[["layout", "Layout editor"], ["visual", "Visual & HTML"], ["preview", "Preview"]].map(([view, label]) => html`<button
                  type="button" role="tab" aria-selected=${form.view === view ? "true" : "false"} class=${form.view === view ? "is-active" : ""}
                  data-view=${view} onClick=${() => patch({ view })}>${label}</button>`)}
              </div>
              <div class="template-layout-panel" hidden=${form.view !== "layout"}>
                <${LayoutBuilder} value=${form.htmlContent} onChange=${(text) => patch({ htmlContent: text })} />
              </div>
              ${form.view === "visual"
                ? html`<${EmailHtmlEditor} mode="html" value=${form.htmlContent} controller=${editor.current} language=${shell.language}
                    onChange=${(text) => patch({ htmlContent: text })} />`
                : null}
              ${form.view === "preview"
                ? html`<iframe class="template-live-preview" title="HTML template preview" sandbox="" srcdoc=${form.htmlContent}></iframe>`
                : null}`}
        <div class="variable-help variable-help--clickable">
          <span>Supported variables · click to insert</span>
          ${variables.map((name) => html`<button type="button" onMouseDown=${(event) => event.preventDefault()}
            onClick=${() => insertToken(name)}><code data-i18n-skip>${"{{" + name + "}}"}</code></button>`)}
        </div>
        <button type="button" class="primary-button align-start" disabled=${disabled} onClick=${save}>
          ${saving ? "Saving…" : form.id ? "Update template" : "Save template"}</button>
      </div>
    </section>
    ${aiOpen
      ? html`<${AiEmailWriter} shell=${shell} current=${content} format=${form.format} onUse=${applyAi} close=${() => setAiOpen(false)} />`
      : null}
  </div>`;
}
