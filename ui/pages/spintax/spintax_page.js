// The Spintax page: named variation groups the campaign editor inserts in one click.
import { html, useState, useLayoutEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { invokeCommand, confirmAction } from "../../channel/channel.js";
import { reloadList } from "../templates/lists.js";
import { translateText } from "../../shell/translation.js";

export const DEFAULT_SPINTAX = "{Hello|Hi|Greetings}";

// The options a preset offers: one outer brace pair taken off, split at every "|"; nesting is not read.
export function spintaxOptions(content) {
  let text = String(content ?? "");
  if (text.startsWith("{")) text = text.slice(1);
  if (text.endsWith("}")) text = text.slice(0, -1);
  return text.split("|");
}

// A new preset starts from the example in the interface language.
const emptyForm = (language) => ({ id: null, name: "", content: translateText(DEFAULT_SPINTAX, language) });

export function SpintaxPage({ shell }) {
  const [form, setForm] = useState(() => emptyForm(shell.language));
  const [saving, setSaving] = useState(false);
  const counter = shell.counters?.spintax ?? 0;
  const firstCounter = useRef(counter);
  // Before paint, so nothing typed into the old form is then thrown away.
  useLayoutEffect(() => {
    if (counter !== firstCounter.current) setForm(emptyForm(shell.language));
  }, [counter]);

  const presets = shell.spintaxPresets ?? [];
  const reload = () => reloadList(shell, "list_spintax_presets", "spintaxPresets");

  const save = async () => {
    setSaving(true);
    try {
      await invokeCommand("save_spintax_preset", { input: { id: form.id, name: form.name, content: form.content } });
      setForm(emptyForm(shell.language));
      await reload();
    } catch (error) {
      shell.showError(error);
    } finally {
      setSaving(false);
    }
  };

  const remove = async (preset) => {
    const question = translateText("Delete spintax preset “{{name}}”?", shell.language).replace("{{name}}", () => preset.name);
    if (!confirmAction(question)) return;
    try {
      await invokeCommand("delete_spintax_preset", { presetId: preset.id });
      await reload();
    } catch (error) {
      shell.showError(error);
    }
  };

  const editing = form.id !== null;
  const disabled = saving || form.name.trim() === "" || !form.content.includes("|");

  return html`<div class="spintax-layout">
    <section class="panel spintax-form-panel">
      <div class="panel-heading"><div><h2>${editing ? "Edit spintax preset" : "New spintax preset"}</h2>
        <p>Manual spintax remains supported in every campaign.</p></div></div>
      <div class="settings-form">
        <label class="field"><span>Preset name</span>
          <input type="text" placeholder="Friendly greeting" value=${form.name}
            onInput=${(event) => setForm({ ...form, name: event.currentTarget.value })} /></label>
        <label class="field"><span>Spintax content</span>
          <textarea rows="5" placeholder="{Hello|Hi|Greetings}" value=${form.content}
            onInput=${(event) => setForm({ ...form, content: event.currentTarget.value })}></textarea></label>
        <div class="spintax-preview">
          <span>Possible options</span>
          ${spintaxOptions(form.content).map((option) => html`<span class="spintax-chip" data-i18n-skip>${option}</span>`)}
        </div>
        <div class="button-row">
          <button type="button" class="primary-button" disabled=${disabled} onClick=${save}>
            ${saving ? "Saving…" : editing ? "Update preset" : "Save preset"}</button>
          ${editing ? html`<button type="button" class="secondary-button" onClick=${() => setForm(emptyForm(shell.language))}>Cancel</button>` : null}
        </div>
      </div>
    </section>
    <section class="panel">
      <div class="panel-heading"><div><h2>Saved spintax</h2><p>Select these presets while composing a campaign</p></div>
        <span class="panel-count">${presets.length + " presets"}</span></div>
      ${presets.length === 0
        ? html`<div class="empty-state"><strong>No spintax presets</strong><p>Create a reusable variation group for campaign messages.</p></div>`
        : html`<div class="preset-list">
            ${presets.map((preset) => html`<div class="preset-item" key=${preset.id}>
              <div><strong data-i18n-skip>${preset.name}</strong><code data-i18n-skip>${preset.content}</code></div>
              <button type="button" class="icon-button" title="Edit spintax preset" aria-label="Edit spintax preset"
                onClick=${() => setForm({ id: preset.id, name: preset.name, content: preset.content })}><${Icon} name="braces" size=${16} /></button>
              <button type="button" class="icon-button icon-button--danger" title="Delete spintax preset" aria-label="Delete spintax preset"
                onClick=${() => remove(preset)}><${Icon} name="trash" size=${16} /></button>
            </div>`)}
          </div>`}
    </section>
  </div>`;
}
