// The contact editor (one contact) and the bulk dialog (the same values for every selected contact).
import { html, useState, useEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame, useDialogRequests } from "../../shell/shared.js";
import { ContactDialogFrame } from "./dialog_frame.js";
import {
  BULK_COUNTRY_CODES,
  BULK_COUNTRY_NAMES,
  COUNTRY_OPTIONS,
  LANGUAGE_OPTIONS,
  findCountryByName,
  findLanguageByName,
} from "./options.js";

const EMPTY_FORM = {
  id: null,
  listId: 0,
  firstName: "",
  lastName: "",
  displayName: "",
  displayNameCustom: false,
  email: "",
  phone: "",
  address: "",
  postcode: "",
  country: "",
  countryCode: "",
  company: "",
  jobTitle: "",
  birthday: "",
  language: "",
  languageCode: "",
  currency: "",
  taxNumber: "",
  leadSource: "",
  consent: "unknown",
  notes: "",
  product: "",
  purpose: "",
  consentSource: "Manual entry",
  status: "subscribed",
};

const OPTIONAL_FIELDS = [
  ["postcode", "PostCode"],
  ["country", "Country"],
  ["company", "Company"],
  ["jobTitle", "Job title"],
  ["birthday", "Birthday"],
  ["language", "Language"],
  ["currency", "Currency"],
  ["taxNumber", "Tax Number"],
  ["leadSource", "Lead source"],
  ["consent", "Consent"],
  ["notes", "Notes"],
];

const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const PHONE_SHAPE = /^\+[1-9]\d{7,14}$/;

export function initialContactForm(contact, activeListId, lists) {
  const form = { ...EMPTY_FORM, ...(contact ?? {}) };
  form.id = contact?.id ?? null;
  form.listId = activeListId ?? lists[0]?.id ?? 0;
  delete form.customFields;
  return form;
}

// The first failing local check, or empty text.
export function contactFormMessage(form) {
  if (!String(form.firstName).trim()) return "First name is required.";
  if (!String(form.lastName).trim()) return "Last name is required.";
  if (!EMAIL_SHAPE.test(String(form.email))) return "Enter a valid email address.";
  const phone = String(form.phone).replace(/[\s()-]/g, "");
  if (form.phone !== "" && !PHONE_SHAPE.test(phone)) return "Phone must use E.164 format, such as +6591234567.";
  if (form.currency !== "" && !/^[A-Z]{3}$/.test(form.currency)) return "Currency must be a three-letter code.";
  return "";
}

function generatedName(form) {
  return (form.firstName + " " + form.lastName).trim();
}

function hasCustomValue(value) {
  return !(value === undefined || value === null || value === "" || (Array.isArray(value) && value.length === 0));
}

function optionalFilled(form, key) {
  return key === "consent" ? form.consent !== "unknown" : String(form[key] ?? "") !== "";
}

function todayUtc() {
  return new Date().toISOString().slice(0, 10);
}

function CustomFieldInput({ field, value, set }) {
  const label = html`<span data-i18n-skip>${field.label}</span>`;
  if (field.fieldType === "boolean") {
    const shown = value === true ? "true" : value === false ? "false" : "";
    return html`<label class="field">${label}
      <select value=${shown} onChange=${(event) => {
        const next = event.currentTarget.value;
        set(next === "" ? "" : next === "true");
      }}><option value="">Not set</option><option value="true">Yes</option><option value="false">No</option></select></label>`;
  }
  if (field.fieldType === "single_select") {
    return html`<label class="field">${label}
      <select value=${value ?? ""} onChange=${(event) => set(event.currentTarget.value)}>
        <option value="">Not set</option>
        ${field.options.map((choice) => html`<option value=${choice} data-i18n-skip>${choice}</option>`)}
      </select></label>`;
  }
  if (field.fieldType === "multi_select") {
    const chosen = Array.isArray(value) ? value : [];
    return html`<fieldset class="field custom-multi-field"><legend data-i18n-skip>${field.label}</legend>
      ${field.options.map((choice) => html`<label key=${choice}>
        <input type="checkbox" checked=${chosen.includes(choice)}
          onChange=${(event) => set(event.currentTarget.checked ? [...chosen, choice] : chosen.filter((item) => item !== choice))} />
        <span data-i18n-skip>${choice}</span></label>`)}
    </fieldset>`;
  }
  if (field.fieldType === "number") {
    return html`<label class="field">${label}
      <input type="number" value=${value ?? ""} onInput=${(event) => {
        const text = event.currentTarget.value;
        set(text === "" ? "" : Number(text));
      }} /></label>`;
  }
  return html`<label class="field">${label}
    <input type=${field.fieldType === "date" ? "date" : "text"} value=${value ?? ""}
      onInput=${(event) => set(event.currentTarget.value)} /></label>`;
}

export function ContactEditor({ lists, activeListId, contact, close, saved, showError }) {
  const request = useDialogRequests();
  const [form, setForm] = useState(() => initialContactForm(contact, activeListId, lists));
  const [custom, setCustom] = useState(() => ({ ...(contact?.customFields ?? {}) }));
  const [fields, setFields] = useState([]);
  const [expanded, setExpanded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const editing = Boolean(contact);
  const showErrorRef = useRef(showError);
  showErrorRef.current = showError;

  useEffect(() => {
    request("list_contact_custom_fields", { includeArchived: false })
      .then(setFields)
      .catch((error) => showErrorRef.current(error));
  }, []);

  const update = (patch) => {
    setForm((previous) => ({ ...previous, ...patch }));
    setMessage("");
  };
  const setName = (key, value) =>
    setForm((previous) => {
      const next = { ...previous, [key]: value };
      if (!next.displayNameCustom) next.displayName = generatedName(next);
      setMessage("");
      return next;
    });
  const setCustomValue = (key, value) => {
    setCustom((previous) => ({ ...previous, [key]: value }));
    setMessage("");
  };

  const optionalControl = (key, label) => {
    const text = (name) => html`<label class="field"><span>${label}</span>
      <input type="text" value=${form[name]} onInput=${(event) => update({ [name]: event.currentTarget.value })} /></label>`;
    // Country and language: the typed name, and the code of the entry it names exactly (else none).
    const picker = (listId, codeKey, find, help) => html`<label class="field"><span>${label}</span>
      <input type="text" list=${listId} value=${form[key]}
        onInput=${(event) => {
          const typed = event.currentTarget.value;
          update({ [key]: typed, [codeKey]: find(typed)?.code ?? "" });
        }} />
      <small>${form[codeKey] ? `Saved as ${form[key]} (${form[codeKey]})` : help}</small></label>`;
    if (key === "country") return picker("quillmarsh-country-options", "countryCode", findCountryByName, "Search by full country name.");
    if (key === "language") return picker("quillmarsh-language-options", "languageCode", findLanguageByName, "Search by full language name.");
    if (key === "birthday") {
      return html`<label class="field"><span>${label}</span>
        <input type="date" max=${todayUtc()} value=${form.birthday}
          onInput=${(event) => update({ birthday: event.currentTarget.value })} />
        <small>Future dates are not allowed.</small></label>`;
    }
    if (key === "consent") {
      return html`<label class="field"><span>${label}</span>
        <select value=${form.consent} onChange=${(event) => update({ consent: event.currentTarget.value })}>
          <option value="unknown">Unknown</option><option value="opt_in">Opt-in</option><option value="opt_out">Opt-out</option>
        </select></label>`;
    }
    if (key === "notes") {
      return html`<label class="field field--wide"><span>${label}</span>
        <textarea value=${form.notes} onInput=${(event) => update({ notes: event.currentTarget.value })}></textarea></label>`;
    }
    if (key === "currency") {
      return html`<label class="field"><span>${label}</span>
        <input type="text" maxLength="3" placeholder="SGD" value=${form.currency}
          onInput=${(event) => {
            const cleaned = event.currentTarget.value.toUpperCase().replace(/[^A-Z]/g, "");
            event.currentTarget.value = cleaned;
            update({ currency: cleaned });
          }} /></label>`;
    }
    return text(key);
  };

  const filledOptional = editing ? OPTIONAL_FIELDS.filter(([key]) => optionalFilled(form, key)) : [];
  const emptyOptional = OPTIONAL_FIELDS.filter(([key]) => !filledOptional.some(([filled]) => filled === key));
  const filledCustom = fields.filter((field) => hasCustomValue(custom[field.key]));
  const emptyCustom = fields.filter((field) => !hasCustomValue(custom[field.key]));
  const emptyCount = emptyOptional.filter(([key]) => !optionalFilled(form, key)).length + emptyCustom.length;

  const submit = async (event) => {
    event.preventDefault();
    const problem = contactFormMessage(form);
    if (problem) {
      setMessage(problem);
      return;
    }
    setBusy(true);
    setMessage("");
    try {
      await request("save_contact", { input: { ...form, listId: Number(form.listId), customFields: custom } });
      await saved();
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };

  return html`<${ContactDialogFrame} title=${editing ? "Edit contact" : "Add contact"} className="standard-contact-form"
    description=${editing ? "Update contact information and personalization values." : "Add a contact to an email list."}
    close=${close}>
    <form class="contact-form" onSubmit=${submit} noValidate>
      <label class="field"><span>Email list *</span>
        <select value=${String(form.listId)} onChange=${(event) => update({ listId: Number(event.currentTarget.value) })}>
          ${lists.map((list) => html`<option value=${String(list.id)} data-i18n-skip>${list.name}</option>`)}
        </select></label>
      <div class="contact-core-fields">
        <label class="field"><span>First Name *</span>
          <input type="text" value=${form.firstName} onInput=${(event) => setName("firstName", event.currentTarget.value)} /></label>
        <label class="field"><span>Last Name *</span>
          <input type="text" value=${form.lastName} onInput=${(event) => setName("lastName", event.currentTarget.value)} /></label>
        <label class="field field--wide"><span>Display Name</span>
          <input type="text" value=${form.displayName} onInput=${(event) => {
            const typed = event.currentTarget.value;
            update({ displayName: typed, displayNameCustom: typed !== generatedName(form) });
          }} />
          <small>Automatically generated from first and last name until you customize it.</small></label>
        <label class="field field--wide"><span>Email *</span>
          <input type="email" value=${form.email} onInput=${(event) => update({ email: event.currentTarget.value })} /></label>
        <label class="field field--wide"><span>Phone number</span>
          <input type="tel" placeholder="+6591234567" value=${form.phone} onInput=${(event) => update({ phone: event.currentTarget.value })} />
          <small>Include the country code in E.164 format.</small></label>
        <label class="field field--wide"><span>Address</span>
          <textarea value=${form.address} onInput=${(event) => update({ address: event.currentTarget.value })}></textarea></label>
      </div>
      ${filledOptional.length > 0 || filledCustom.length > 0
        ? html`<div class="contact-filled-fields"><h3>Additional information</h3>
            ${filledOptional.map(([key, label]) => html`<div key=${key}>${optionalControl(key, label)}</div>`)}
            ${filledCustom.map((field) => html`<div key=${"custom." + field.key}>
              <${CustomFieldInput} field=${field} value=${custom[field.key]} set=${(value) => setCustomValue(field.key, value)} /></div>`)}
          </div>`
        : null}
      <button type="button" class="more-fields-button" aria-expanded=${expanded} onClick=${() => setExpanded(!expanded)}>
        <span>More fields</span><small>${emptyCount + " empty optional fields"}</small>
      </button>
      ${expanded
        ? html`<div class="contact-more-fields">
            ${emptyOptional.map(([key, label]) => html`<div key=${key}>${optionalControl(key, label)}</div>`)}
            ${emptyCustom.map((field) => html`<div key=${"custom." + field.key}>
              <${CustomFieldInput} field=${field} value=${custom[field.key]} set=${(value) => setCustomValue(field.key, value)} /></div>`)}
            <label class="field field--wide"><span>Consent source</span>
              <input type="text" value=${form.consentSource} onInput=${(event) => update({ consentSource: event.currentTarget.value })} /></label>
            <label class="field"><span>Status</span>
              <select value=${form.status} onChange=${(event) => update({ status: event.currentTarget.value })}>
                <option value="subscribed">Subscribed</option><option value="unsubscribed">Unsubscribed</option>
              </select></label>
          </div>`
        : null}
      ${message
        ? html`<div class="import-warning" role="alert"><${Icon} name="alert" size=${18} />
            <div><strong>Contact cannot be saved</strong><p>${message}</p></div></div>`
        : null}
      <datalist id="quillmarsh-country-options">
        ${COUNTRY_OPTIONS.map((option) => html`<option value=${option.name}>${option.code}</option>`)}
      </datalist>
      <datalist id="quillmarsh-language-options">
        ${LANGUAGE_OPTIONS.map((option) => html`<option value=${option.name}>${option.code}</option>`)}
      </datalist>
      <div class="dialog-actions">
        <button type="button" class="secondary-button" onClick=${close}>Cancel</button>
        <button type="submit" class="primary-button" disabled=${busy || !form.listId}>
          ${busy ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}
          <span>${busy ? "Saving and verifying…" : editing ? "Save changes" : "Add contact"}</span>
        </button>
      </div>
    </form>
  <//>`;
}

// The custom values of the bulk dialog: keys trimmed, lower-cased, blanks joined by "_"; a later row wins.
export function bulkCustomValues(rows) {
  const values = {};
  for (const row of rows) {
    const key = String(row.key).trim().toLowerCase().replace(/\s+/g, "_");
    if (key) values[key] = row.value;
  }
  return values;
}

export function BulkContactEditDialog({ count, close, save }) {
  const [enabled, setEnabled] = useState({ country: false, purpose: false, consentSource: false, custom: false });
  const [values, setValues] = useState({ country: "", purpose: "", consentSource: "" });
  const [rows, setRows] = useState([{ key: "", value: "" }]);
  const [busy, setBusy] = useState(false);
  const rowKeys = rows.some((row) => String(row.key).trim() !== "");
  // A ticked country counts only as one of the names: an empty or unknown one would empty every
  // selected contact's stored country and code.
  const countryValid = BULK_COUNTRY_CODES.has(values.country);
  const countryPending = enabled.country && !countryValid;
  const ready = !countryPending &&
    (enabled.country || enabled.purpose || enabled.consentSource || (enabled.custom && rowKeys));

  const submit = async () => {
    const input = {};
    if (enabled.country && countryValid) {
      input.country = values.country;
      // Sending the code with the name keeps the two in step (else the old code stays beside a new name).
      input.countryCode = BULK_COUNTRY_CODES.get(values.country) ?? "";
    }
    if (enabled.purpose) input.purpose = values.purpose;
    if (enabled.consentSource) input.consentSource = values.consentSource;
    if (enabled.custom) input.customFields = bulkCustomValues(rows);
    setBusy(true);
    try {
      await save(input);
    } finally {
      setBusy(false);
    }
  };
  const row = (key, label, extra = {}) => html`<div class="bulk-field-row">
    <label class="bulk-field-toggle"><input type="checkbox" checked=${enabled[key]}
      onChange=${(event) => setEnabled({ ...enabled, [key]: event.currentTarget.checked })} /><span>${label}</span></label>
    <input type="text" value=${values[key]} aria-label=${label} ...${extra}
      onInput=${(event) => {
        // Typing into a field means changing it: its box ticks itself.
        setValues({ ...values, [key]: event.currentTarget.value });
        setEnabled((current) => ({ ...current, [key]: true }));
      }} />
  </div>`;
  const description = (count === 1
    ? "Apply the same information to {{count}} selected contact. Unchecked fields remain unchanged."
    : "Apply the same information to {{count}} selected contacts. Unchecked fields remain unchanged.").replace("{{count}}", String(count));

  return html`<${ModalFrame} wide title="Modify selected contacts" description=${description} close=${close}>
    <div class="bulk-contact-form">
      ${row("country", "Country", {
        list: "quillmarsh-bulk-country-list",
        onBlur: (event) => {
          const text = event.currentTarget.value;
          if (text !== "" && !BULK_COUNTRY_CODES.has(text)) {
            // The text the rule clears was no change: its box goes with it.
            setValues((previous) => ({ ...previous, country: "" }));
            setEnabled((previous) => ({ ...previous, country: false }));
          }
        },
      })}
      <datalist id="quillmarsh-bulk-country-list">
        ${BULK_COUNTRY_NAMES.map((name) => html`<option value=${name}></option>`)}
      </datalist>
      ${row("purpose", "Purpose")}
      ${row("consentSource", "Consent source")}
      <div class="bulk-custom-fields">
        <div class="bulk-custom-header">
          <label class="bulk-field-toggle"><input type="checkbox" checked=${enabled.custom}
            onChange=${(event) => setEnabled({ ...enabled, custom: event.currentTarget.checked })} /><span>Custom personalization</span></label>
          <button type="button" class="secondary-button" disabled=${!enabled.custom}
            onClick=${() => setRows([...rows, { key: "", value: "" }])}><${Icon} name="plus" size=${14} /><span>Add value</span></button>
        </div>
        ${enabled.custom
          ? html`${rows.length === 0
                ? html`<p class="bulk-empty">No custom values yet.</p>`
                : rows.map((item, index) => html`<div class="bulk-custom-row" key=${index}>
                    <input type="text" placeholder="field_name" value=${item.key}
                      onInput=${(event) => setRows(rows.map((other, at) => (at === index ? { ...other, key: event.currentTarget.value } : other)))} />
                    <input type="text" placeholder="Personalized value" value=${item.value}
                      onInput=${(event) => setRows(rows.map((other, at) => (at === index ? { ...other, value: event.currentTarget.value } : other)))} />
                    <button type="button" class="icon-button" aria-label="Remove custom value" title="Remove custom value"
                      onClick=${() => setRows(rows.filter((_, at) => at !== index))}><${Icon} name="x" size=${14} /></button>
                  </div>`)}
              <small>Existing keys are updated and new keys are added to every selected contact.</small>`
          : null}
      </div>
      <div class="dialog-actions">
        ${countryPending
          ? html`<small class="bulk-ready-hint">Search by full country name.</small>`
          : ready ? null : html`<small class="bulk-ready-hint">Unchecked fields remain unchanged.</small>`}
        <button type="button" class="secondary-button" onClick=${close}>Cancel</button>
        <button type="button" class="primary-button" disabled=${!ready || busy} onClick=${submit}>
          ${(count === 1 ? "Update {{count}} contact" : "Update {{count}} contacts").replace("{{count}}", String(count))}
        </button>
      </div>
    </div>
  <//>`;
}
