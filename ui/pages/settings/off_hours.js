// The off-hours reply and unsubscribe-monitoring sections of the Settings page. Both edit only the
// page's draft (the page saves it whole); their texts follow the draft's language, so they are
// translated here and kept away from the page translator.
import { html, useState } from "../../shell/toolkit.js";
import { LANGUAGE_OPTIONS, languageDisplayName, normalizeLanguageTag, pickLanguageText } from "../../shell/language.js";
import { translateText } from "../../shell/translation.js";
import { FamilyIcon as Icon } from "./icons.js";
import { SectionHeading, ToggleRow } from "./settings.js";

export const BUSINESS_DAYS = [
  [1, "Monday", "Mon"],
  [2, "Tuesday", "Tue"],
  [3, "Wednesday", "Wed"],
  [4, "Thursday", "Thu"],
  [5, "Friday", "Fri"],
  [6, "Saturday", "Sat"],
  [7, "Sunday", "Sun"],
];

const LANGUAGE_INPUT_LIMIT = 35;
const SUBJECT_LIMIT = 200;
const MESSAGE_LIMIT = 2000;
const FOOTER_LIMIT = 500;

export function toggleBusinessDay(days, day) {
  if (days.includes(day)) return days.length === 1 ? days : days.filter((value) => value !== day);
  return [...days, day].sort((a, b) => a - b);
}

export function businessHoursInvalid(settings) {
  return (settings.offHoursBusinessDays ?? []).length === 0 || settings.offHoursBusinessStart === settings.offHoursBusinessEnd;
}

const isBlank = (text) => String(text ?? "").trim() === "";

function hasCode(map, code) {
  return Object.keys(map).some((key) => key.toLowerCase() === code.toLowerCase());
}

// The map without `code`, the other entries in their order.
function withoutKey(map, code) {
  return Object.fromEntries(Object.entries(map).filter(([key]) => key !== code));
}

function optionLabel(code, interfaceLanguage) {
  return languageDisplayName(code, interfaceLanguage) + " (" + code + ")";
}

// The "Language to add" input with its checks; `onAdd(code)` gets the normalised code.
function LanguageAdder({ map, onAdd, t, interfaceLanguage, listId }) {
  const [text, setText] = useState("");
  const code = normalizeLanguageTag(text);
  const exists = code !== "" && hasCode(map, code);
  const message = text.trim() === "" ? "" : code === "" ? "Enter a valid language code, such as fr, ja, or pt-BR." : exists ? "This language is already configured." : "";
  const collator = new Intl.Collator(interfaceLanguage);
  const suggestions = LANGUAGE_OPTIONS.map((option) => option.code).filter((value) => !hasCode(map, value))
    .map((value) => ({ value, name: languageDisplayName(value, interfaceLanguage) }))
    .sort((a, b) => collator.compare(a.name, b.name));
  const add = () => {
    if (code === "" || exists) return;
    onAdd(code);
    setText("");
  };
  return html`<div class="language-adder">
    <div class="language-adder-row">
      <input type="text" class=${message ? "language-add-input is-invalid" : "language-add-input"} list=${listId}
        maxlength=${LANGUAGE_INPUT_LIMIT} aria-label=${t("Language to add")} aria-invalid=${message ? "true" : undefined}
        placeholder=${t("Language code, for example fr or pt-BR")} value=${text}
        onInput=${(event) => setText(event.currentTarget.value)}
        onKeyDown=${(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            add();
          }
        }} />
      <datalist id=${listId}>
        ${suggestions.map((item) => html`<option value=${item.value} label=${item.name + " (" + item.value + ")"} />`)}
      </datalist>
      <button type="button" class="secondary-button language-add-button" disabled=${code === "" || exists} onClick=${add}>
        <${Icon} name="plus" size=${15} /><span>${t("Add language")}</span>
      </button>
    </div>
    ${message ? html`<p class="field-error language-add-error">${t(message)}</p>` : null}
  </div>`;
}

function LanguageCardHeader({ code, count, remove, t, interfaceLanguage }) {
  const name = languageDisplayName(code, interfaceLanguage);
  return html`<div class="language-card-header">
    <span><strong>${name}</strong><small>${code}</small></span>
    <button type="button" class="icon-button language-remove" title=${t("Remove language")}
      aria-label=${t("Remove language") + " " + name} disabled=${count <= 1} onClick=${remove}>
      <${Icon} name="trash" size=${15} />
    </button>
  </div>`;
}

export function OffHoursSection({ shell, draft, updateDraft, language }) {
  const t = (text) => translateText(text, language);
  const interfaceLanguage = shell.language;
  const enabled = draft.offHoursAutoReplyEnabled === true;
  const days = draft.offHoursBusinessDays ?? [];
  const replies = draft.offHoursReplies ?? {};
  const codes = Object.keys(replies);
  const setReply = (code, patch) => updateDraft({ offHoursReplies: { ...replies, [code]: { ...replies[code], ...patch } } });
  const remove = (code) => {
    if (codes.length <= 1) return;
    const rest = withoutKey(replies, code);
    const patch = { offHoursReplies: rest };
    if (draft.offHoursDefaultLanguage === code) patch.offHoursDefaultLanguage = Object.keys(rest)[0];
    updateDraft(patch);
  };
  return html`<section class="panel settings-section settings-pane off-hours-section" id="settings-section-off-hours"
    data-i18n-skip>
    <${SectionHeading} title=${t("Off-hours auto reply")} line=${t("Reply automatically outside your configured business hours")}
      icon="calendarClock" />
    <div class="settings-section-body">
      <${ToggleRow} title=${t("Enable off-hours auto reply")}
        hint=${t("Applies to receive accounts that already have AI or rule-based Auto Reply enabled")}
        checked=${enabled} onChange=${(value) => updateDraft({ offHoursAutoReplyEnabled: value })} />
      <div class="off-hours-note">
        <strong>${t("How the schedule works")}</strong>
        <small>${t("Quillmarsh sends this message outside the selected business days and times, using this computer's local time. During business hours, the assigned AI or rule-based agent continues normally.")}</small>
      </div>
      <fieldset class="off-hours-days">
        <legend>${t("Business days")}</legend>
        <div class="off-hours-day-buttons">
          ${BUSINESS_DAYS.map(([value, name, short]) => {
            const pressed = days.includes(value);
            return html`<button type="button" key=${value} class=${pressed ? "off-hours-day is-selected" : "off-hours-day"}
              aria-pressed=${pressed ? "true" : "false"} title=${t(name)} data-day=${value}
              onClick=${() => updateDraft({ offHoursBusinessDays: toggleBusinessDay(days, value) })}>${t(short)}</button>`;
          })}
        </div>
      </fieldset>
      <div class="form-grid off-hours-times">
        <label class="field"><span>${t("Business hours start")}</span>
          <input type="time" class="off-hours-start" value=${draft.offHoursBusinessStart}
            onInput=${(event) => updateDraft({ offHoursBusinessStart: event.currentTarget.value })} />
        </label>
        <label class="field"><span>${t("Business hours end")}</span>
          <input type="time" class="off-hours-end" value=${draft.offHoursBusinessEnd}
            onInput=${(event) => updateDraft({ offHoursBusinessEnd: event.currentTarget.value })} />
        </label>
        <label class="field field--wide"><span>${t("Default reply language")}</span>
          <select class="off-hours-default-language" value=${draft.offHoursDefaultLanguage}
            onChange=${(event) => updateDraft({ offHoursDefaultLanguage: event.currentTarget.value })}>
            ${codes.map((code) => html`<option value=${code}>${optionLabel(code, interfaceLanguage)}</option>`)}
          </select>
          <small>${t("Used when the contact has no saved language or no matching reply")}</small>
        </label>
      </div>
      ${enabled && businessHoursInvalid(draft)
        ? html`<p class="field-error off-hours-range-error" role="alert">${t("Choose at least one business day and a valid business-hours range.")}</p>`
        : null}
      <div class="language-block">
        <div class="language-block-heading">
          <strong>${t("Reply content by language")}</strong>
          <small>${t("The contact's saved language is used first, followed by the default language")}</small>
        </div>
        <${LanguageAdder} map=${replies} t=${t} interfaceLanguage=${interfaceLanguage} listId="off-hours-language-options"
          onAdd=${(code) => updateDraft({ offHoursReplies: { ...replies, [code]: { subject: "", body: "" } } })} />
        <div class="language-cards">
          ${codes.map((code) => {
            const reply = replies[code] ?? {};
            const invalid = enabled && (isBlank(reply.subject) || isBlank(reply.body));
            const fieldClass = invalid ? "is-invalid" : "";
            return html`<div key=${code} class=${invalid ? "language-card off-hours-reply is-invalid" : "language-card off-hours-reply"}
              data-language=${code}>
              <${LanguageCardHeader} code=${code} count=${codes.length} remove=${() => remove(code)} t=${t}
                interfaceLanguage=${interfaceLanguage} />
              <label class="field"><span>${t("Email subject")}</span>
                <input type="text" class=${fieldClass} maxlength=${SUBJECT_LIMIT} aria-invalid=${invalid ? "true" : undefined}
                  value=${reply.subject ?? ""} onInput=${(event) => setReply(code, { subject: event.currentTarget.value })} />
              </label>
              <label class="field"><span>${t("Message")}</span>
                <textarea class=${fieldClass} maxlength=${MESSAGE_LIMIT} aria-invalid=${invalid ? "true" : undefined}
                  value=${reply.body ?? ""} onInput=${(event) => setReply(code, { body: event.currentTarget.value })}></textarea>
              </label>
              ${invalid ? html`<p class="field-error">${t("Complete this reply before saving.")}</p>` : null}
            </div>`;
          })}
        </div>
      </div>
      <p class="off-hours-closing">${t("To prevent reply loops, Quillmarsh sends at most one off-hours reply per sender and account every 24 hours. Automated, marketing, security and no-reply messages remain blocked.")}</p>
    </div>
  </section>`;
}

// The preview language actually used: the chosen one while configured, else the first configured code,
// else the application language.
export function effectivePreviewLanguage(chosen, footers, applicationLanguage) {
  const codes = Object.keys(footers);
  if (codes.includes(chosen)) return chosen;
  return codes[0] ?? applicationLanguage;
}

export function UnsubscribeMonitoringSection({ shell, draft, updateDraft, language }) {
  const t = (text) => translateText(text, language);
  const interfaceLanguage = shell.language;
  const enabled = draft.unsubscribeMonitoringEnabled === true;
  const footers = draft.unsubscribeFooters ?? {};
  const codes = Object.keys(footers);
  const applicationLanguage = draft.language;
  const [chosen, setChosen] = useState(applicationLanguage);
  const preview = effectivePreviewLanguage(chosen, footers, applicationLanguage);
  const remove = (code) => {
    if (codes.length <= 1) return;
    const rest = withoutKey(footers, code);
    if (preview === code) setChosen(Object.keys(rest)[0]);
    updateDraft({ unsubscribeFooters: rest });
  };
  return html`<section class="panel settings-section settings-pane unsubscribe-section" id="settings-section-unsubscribe"
    data-i18n-skip>
    <${SectionHeading} title=${t("Unsubscribe monitoring")} line=${t("Detect standalone STOP replies through connected IMAP accounts")}
      icon="ban" />
    <div class="settings-section-body">
      <${ToggleRow} title=${t("Detect STOP replies")}
        hint=${t("Allow unsubscribe only for campaigns that enable it. Turning this off disables all unsubscribe footers and STOP detection.")}
        checked=${enabled} onChange=${(value) => updateDraft({ unsubscribeMonitoringEnabled: value })} />
      <div class="off-hours-note">
        <strong>${t("Automatic inbox checks")}</strong>
        <small>${t("Quillmarsh checks enabled receive accounts every 10 seconds while running or in the system tray. All unread replies are checked again after startup.")}</small>
      </div>
      <div class="language-block">
        <div class="language-block-heading">
          <strong>${t("Unsubscribe footer languages")}</strong>
          <small>${t("The contact's saved language is used first, followed by the application language")}</small>
        </div>
        <${LanguageAdder} map=${footers} t=${t} interfaceLanguage=${interfaceLanguage} listId="unsubscribe-language-options"
          onAdd=${(code) => updateDraft({ unsubscribeFooters: { ...footers, [code]: "" } })} />
        <div class="language-cards">
          ${codes.map((code) => {
            const invalid = enabled && isBlank(footers[code]);
            return html`<div key=${code} class=${invalid ? "language-card unsubscribe-footer is-invalid" : "language-card unsubscribe-footer"}
              data-language=${code}>
              <${LanguageCardHeader} code=${code} count=${codes.length} remove=${() => remove(code)} t=${t}
                interfaceLanguage=${interfaceLanguage} />
              <label class="field"><span>${t("Footer message")}</span>
                <textarea class=${invalid ? "is-invalid" : ""} maxlength=${FOOTER_LIMIT} aria-invalid=${invalid ? "true" : undefined}
                  value=${footers[code] ?? ""} onFocus=${() => setChosen(code)}
                  onInput=${(event) => updateDraft({ unsubscribeFooters: { ...footers, [code]: event.currentTarget.value } })}></textarea>
              </label>
              ${invalid ? html`<p class="field-error">${t("Complete this footer before saving.")}</p>` : null}
            </div>`;
          })}
        </div>
      </div>
      <div class="unsubscribe-preview">
        <div class="language-block-heading"><strong>${t("Footer preview")}</strong></div>
        <label class="field"><span>${t("Preview language")}</span>
          <select class="unsubscribe-preview-language" value=${preview} onChange=${(event) => setChosen(event.currentTarget.value)}>
            ${codes.map((code) => html`<option value=${code}>${optionLabel(code, interfaceLanguage)}</option>`)}
          </select>
        </label>
        <p class="unsubscribe-preview-text" data-i18n-skip>${pickLanguageText(footers, preview, applicationLanguage)}</p>
      </div>
      <p class="off-hours-closing">${t("The footer is added after campaign content, signatures and uploaded HTML templates. Only a standalone STOP reply is accepted; quoted campaign content and automatic replies are ignored.")}</p>
    </div>
  </section>`;
}
