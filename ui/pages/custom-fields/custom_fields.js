// "Manage Variable": the contacts' custom fields (Variables), active and archived; create, edit,
// archive, restore and delete them with their values on every contact.
import { html, useState, useEffect, useCallback } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ContactDialogFrame } from "../contacts/dialog_frame.js";
import { translateText } from "../../shell/translation.js";
import { confirmAction, invokeCommand } from "../../channel/channel.js";

export const FIELD_TYPE_LABELS = [
  ["text", "Text"],
  ["number", "Number"],
  ["boolean", "Yes / no"],
  ["date", "Date"],
  ["single_select", "Single select"],
  ["multi_select", "Multiple select"],
];
const TYPE_LABEL = new Map(FIELD_TYPE_LABELS);
const SELECT_TYPES = new Set(["single_select", "multi_select"]);

// The key a label suggests while adding: "Customer Reference #2" gives "customer_reference_2".
export function keyFromLabel(label) {
  return String(label ?? "")
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "");
}

// What the key input keeps of typed text: "Ref-No 1" gives "refno1".
export function cleanKey(text) {
  return String(text ?? "")
    .toLowerCase()
    .replace(/[^a-z0-9_]/g, "");
}

const emptyForm = () => ({ label: "", key: "", fieldType: "text", options: [""] });

export function CustomFieldManager({ language, close, changed, error }) {
  const [fields, setFields] = useState([]);
  const [tab, setTab] = useState("active");
  const [selectedId, setSelectedId] = useState(null);
  const [form, setForm] = useState(emptyForm);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    const loaded = await invokeCommand("list_contact_custom_fields", { includeArchived: true });
    setFields(loaded);
    setSelectedId((current) => (loaded.some((field) => field.id === current) ? current : null));
  }, []);
  useEffect(() => {
    load().catch(error);
  }, [load]);

  const selected = fields.find((field) => field.id === selectedId) ?? null;
  const shownFields = fields.filter((field) => (tab === "archived" ? field.archived : !field.archived));
  const reset = () => {
    setSelectedId(null);
    setForm(emptyForm());
  };
  const choose = (field) => {
    setSelectedId(field.id);
    setForm({
      label: field.label,
      key: field.key,
      fieldType: field.fieldType,
      options: field.options?.length ? [...field.options] : [""],
    });
  };
  const setLabel = (label) =>
    setForm((previous) => (selectedId === null ? { ...previous, label, key: keyFromLabel(label) } : { ...previous, label }));
  const setOption = (index, value) =>
    setForm((previous) => ({ ...previous, options: previous.options.map((option, at) => (at === index ? value : option)) }));
  const removeOption = (index) =>
    setForm((previous) => ({ ...previous, options: previous.options.filter((_, at) => at !== index) }));

  const save = async (event) => {
    event.preventDefault();
    setBusy(true);
    try {
      await invokeCommand("save_contact_custom_field", {
        input: { id: selectedId, label: form.label, key: form.key, fieldType: form.fieldType, options: form.options },
      });
      await Promise.all([load(), changed()]);
      reset();
    } catch (failure) {
      error(failure);
    } finally {
      setBusy(false);
    }
  };

  // Archive, restore and delete report a failure as a save does; the form keeps its content then.
  const act = async (command, args) => {
    try {
      await invokeCommand(command, args);
      await Promise.all([load(), changed()]);
      reset();
    } catch (failure) {
      error(failure);
    }
  };
  const toggleArchived = () => {
    if (!selected) return;
    act("set_contact_custom_field_archived", { fieldId: selected.id, archived: !selected.archived });
  };
  const remove = () => {
    if (!selected) return;
    const question = translateText(
      "Permanently delete “{{name}}” and its values from every contact? This cannot be undone.",
      language,
    ).replace("{{name}}", selected.label);
    if (!confirmAction(question)) return;
    act("delete_contact_custom_field", { fieldId: selected.id });
  };

  const canSave = !busy && form.label.trim() !== "" && form.key.trim() !== "";
  return html`<${ContactDialogFrame} title="Manage Variable" wide=${true} className="field-manager-dialog" close=${close}>
    <div class="field-manager">
      <aside class="field-manager__rail">
        <div class="field-manager__tabs" role="tablist">
          <button type="button" role="tab" aria-selected=${tab === "active"} class=${tab === "active" ? "is-active" : ""}
            onClick=${() => setTab("active")}>Active Variables</button>
          <button type="button" role="tab" aria-selected=${tab === "archived"} class=${tab === "archived" ? "is-active" : ""}
            onClick=${() => setTab("archived")}>Archived</button>
        </div>
        <div class="field-manager__list">
          ${shownFields.length === 0
            ? html`<p class="empty-state">${tab === "archived" ? "No archived custom Variables." : "No active custom Variables."}</p>`
            : shownFields.map(
                (field) => html`<button type="button" key=${field.id}
                  class=${field.id === selectedId ? "field-manager__item is-active" : "field-manager__item"}
                  onClick=${() => choose(field)}>
                  <strong data-i18n-skip>${field.label}</strong>
                  <small><span data-i18n-skip>${field.key}</span> · <span>${TYPE_LABEL.get(field.fieldType) ?? field.fieldType}</span></small>
                </button>`,
              )}
        </div>
        <button type="button" class="secondary-button" onClick=${reset}>
          <${Icon} name="plus" size=${16} /><span>Add Variable</span>
        </button>
      </aside>
      <form class="field-manager__editor" onSubmit=${save}>
        <h3>${selected ? "Edit Variable" : "Add custom Variable"}</h3>
        <label class="field"><span>Variable Label *</span>
          <input type="text" placeholder="e.g. Customer Reference" value=${form.label}
            onInput=${(e) => setLabel(e.currentTarget.value)} />
        </label>
        <label class="field"><span>Variable Key *</span>
          <input type="text" placeholder="e.g. customer_reference" value=${form.key} disabled=${selected !== null}
            onInput=${(e) => {
              const input = e.currentTarget;
              const key = cleanKey(input.value);
              input.value = key;
              setForm((previous) => ({ ...previous, key }));
            }} />
          <small>Used by imports and personalization. It cannot change after creation.</small>
        </label>
        <label class="field"><span>Variable Type *</span>
          <select value=${form.fieldType} onChange=${(e) => {
            const fieldType = e.currentTarget.value;
            setForm((previous) => ({ ...previous, fieldType }));
          }}>
            ${FIELD_TYPE_LABELS.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
          </select>
        </label>
        ${SELECT_TYPES.has(form.fieldType)
          ? html`<div class="field-options">
              <span class="field-options__title">Choices *</span>
              ${form.options.map(
                (option, index) => html`<div class="field-options__row">
                  <input type="text" aria-label="Choices *" value=${option}
                    onInput=${(e) => setOption(index, e.currentTarget.value)} />
                  <button type="button" class="icon-button icon-button--danger" title="Remove" aria-label="Remove"
                    onClick=${() => removeOption(index)}><${Icon} name="x" size=${15} /></button>
                </div>`,
              )}
              <button type="button" class="text-button"
                onClick=${() => setForm((previous) => ({ ...previous, options: [...previous.options, ""] }))}>
                <${Icon} name="plus" size=${14} /><span>Add choice</span>
              </button>
            </div>`
          : null}
        <div class="field-manager__actions">
          ${selected
            ? html`<button type="button" class="secondary-button" onClick=${toggleArchived}>
                  <span>${selected.archived ? "Restore Variable" : "Archive Variable"}</span>
                </button>
                <button type="button" class="danger-button" onClick=${remove}><span>Delete permanently</span></button>`
            : null}
          <span class="field-manager__spacer"></span>
          <button type="button" class="secondary-button" onClick=${close}><span>Cancel</span></button>
          <button type="submit" class="primary-button" disabled=${!canSave}>
            ${busy ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}
            <span>${busy ? "Saving…" : "Save Variable"}</span>
          </button>
        </div>
      </form>
    </div>
  <//>`;
}

// The dialog as the Contacts page opens it: shell.openEditor("custom-fields", { changed }); the opener may
// reload what it shows itself, else the workspace and the contacts are loaded again.
export function CustomFieldDialog({ shell }) {
  const changed = shell.editor?.item?.changed ?? (() => Promise.all([shell.loadWorkspace(), shell.loadContacts()]));
  return html`<${CustomFieldManager} language=${shell.language} close=${shell.closeEditor} error=${shell.showError}
    changed=${changed} />`;
}
