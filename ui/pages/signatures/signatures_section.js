// The "Email signatures" section of the Settings page: a form on the left, the saved signatures on the right.
import { html, useState, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { invokeCommand } from "../../channel/channel.js";
import { readFileDataUrl } from "../../shell/shared.js";
import { EmailHtmlEditor, escapeAttribute } from "../message-editor/message_editor.js";

const emptyForm = () => ({ id: null, name: "", htmlContent: "", textContent: "", isDefault: false });

export function signatureImageMarkup(dataUrl) {
  return `<img src="${escapeAttribute(dataUrl)}" alt="Signature image" style="display:block;max-width:320px;width:auto;height:auto;border:0">`;
}

export function SignaturesSection({ shell, language }) {
  const [form, setForm] = useState(emptyForm);
  const [saving, setSaving] = useState(false);
  const editor = useRef({});
  const signatures = shell.signatures ?? [];
  const patch = (change) => setForm((previous) => ({ ...previous, ...change }));

  // The form is emptied only once the backend has kept the signature; a refusal leaves what was typed.
  const save = async () => {
    setSaving(true);
    try {
      await invokeCommand("save_signature", { input: form });
      setForm(emptyForm());
      await shell.loadWorkspace();
      shell.showNotice("Email signature saved.");
    } catch (error) {
      shell.showError(error);
    } finally {
      setSaving(false);
    }
  };

  const remove = async (signature) => {
    try {
      await invokeCommand("delete_signature", { signatureId: signature.id });
      await shell.loadWorkspace();
      shell.showNotice("Email signature deleted.");
    } catch (error) {
      shell.showError(error);
    }
  };

  const uploadImage = async (event) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    try {
      if (file) editor.current.insertHtml?.(signatureImageMarkup(await readFileDataUrl(file)));
    } catch {
      // An unreadable image inserts nothing.
    } finally {
      input.value = "";
    }
  };

  return html`<section class="panel settings-section settings-pane" id="settings-section-signatures">
    <div class="panel-heading"><div><h2>Email signatures</h2>
      <p>Reusable signatures are snapshotted into a campaign before it is sent</p></div></div>
    <div class="signature-layout">
      <div class="settings-form">
        <label class="field"><span>Signature name</span>
          <input type="text" placeholder="Sales team" value=${form.name} onInput=${(event) => patch({ name: event.currentTarget.value })} /></label>
        <span class="field-label">HTML signature · images supported</span>
        <div class="signature-html-editor">
          <${EmailHtmlEditor} mode="html" value=${form.htmlContent} controller=${editor.current}
            language=${language ?? shell.language} onChange=${(text) => patch({ htmlContent: text })} />
        </div>
        <label class="file-button file-button--quiet align-start"><${Icon} name="fileCode" size=${16} /> Upload signature image
          <input type="file" accept="image/png,image/jpeg,image/gif,image/webp" class="sr-only" onChange=${uploadImage} /></label>
        <label class="field"><span>Plain-text signature</span>
          <textarea rows="4" placeholder="Kind regards…" value=${form.textContent}
            onInput=${(event) => patch({ textContent: event.currentTarget.value })}></textarea></label>
        <label class="toggle-row toggle-row--compact">
          <span><strong>Default signature</strong><small>Preselected for new campaigns</small></span>
          <input type="checkbox" checked=${form.isDefault} onChange=${(event) => patch({ isDefault: event.currentTarget.checked })} />
        </label>
        <div class="button-row">
          <button type="button" class="primary-button" disabled=${saving} onClick=${save}>${form.id ? "Update signature" : "Add signature"}</button>
          ${form.id ? html`<button type="button" class="secondary-button" onClick=${() => setForm(emptyForm())}>Cancel edit</button>` : null}
        </div>
      </div>
      <div class="signature-list">
        ${signatures.length === 0
          ? html`<p class="empty-cell">No email signatures yet.</p>`
          : signatures.map((signature) => html`<article key=${signature.id}>
              <div class="signature-summary"><strong data-i18n-skip>${signature.name}</strong>
                <small>${signature.isDefault ? html`<span>Default · </span>` : null}${String(signature.textContent ?? "") === ""
                  ? html`<span>HTML signature</span>`
                  : html`<span data-i18n-skip>${String(signature.textContent).slice(0, 70)}</span>`}</small></div>
              <button type="button" class="icon-button" title="Edit signature" aria-label="Edit signature"
                onClick=${() => setForm({ id: signature.id, name: signature.name, htmlContent: signature.htmlContent ?? "",
                  textContent: signature.textContent ?? "", isDefault: Boolean(signature.isDefault) })}><${Icon} name="fileCode" size=${16} /></button>
              <button type="button" class="icon-button icon-button--danger" title="Delete signature" aria-label="Delete signature"
                onClick=${() => remove(signature)}><${Icon} name="trash" size=${16} /></button>
            </article>`)}
      </div>
    </div>
  </section>`;
}
