// Small pieces the auto-reply tabs share.
import { html } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { confirmAction } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { LANGUAGE_OPTIONS } from "../../shell/language.js";
import { LANGUAGE_LIST_ID } from "./languages.js";

// The yes/no question in the interface language; true only on yes.
export function ask(question, language) {
  return confirmAction(translateText(question, language));
}

export function kilobytes(sizeBytes) {
  return Math.ceil(Number(sizeBytes ?? 0) / 1024) + " KB";
}

// A number input's value, with an emptied field read as 0.
export function numberValue(event) {
  const value = event.currentTarget.valueAsNumber;
  return Number.isNaN(value) ? 0 : value;
}

export function Spinner({ on }) {
  return on ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null;
}

// The language suggestions, drawn once per page (codes and English names are not translated).
export function LanguageOptions() {
  return html`<datalist id=${LANGUAGE_LIST_ID} data-i18n-skip>
    ${LANGUAGE_OPTIONS.map((option) => html`<option value=${option.code}>${option.name}</option>`)}
  </datalist>`;
}

// User data drawn as text and left alone by the translator.
export function Data({ text, tag = "span", className }) {
  if (tag === "strong") return html`<strong class=${className} data-i18n-skip>${text}</strong>`;
  if (tag === "small") return html`<small class=${className} data-i18n-skip>${text}</small>`;
  if (tag === "p") return html`<p class=${className} data-i18n-skip>${text}</p>`;
  return html`<span class=${className} data-i18n-skip>${text}</span>`;
}
