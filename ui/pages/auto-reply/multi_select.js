// A collapsible picker of several options, with an optional priority order of the chosen ones.
import { html, useState, useEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { translateText } from "../../shell/translation.js";
import { composeText } from "./rule_logic.js";

export function pickerSummary(options, selected, language) {
  const chosen = options.filter((option) => selected.includes(option.id));
  if (chosen.length === 0) return translateText("None selected", language);
  if (chosen.length <= 2) return chosen.map((option) => option.name).join(", ");
  return composeText("{count} selected", { count: chosen.length }, language);
}

export function MultiSelectPicker({ label, options, selected, onChange, reorderable = false, language }) {
  const [open, setOpen] = useState(false);
  const frame = useRef(null);

  useEffect(() => {
    if (!open) return undefined;
    const outside = (event) => {
      if (frame.current && !frame.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [open]);

  const toggle = (id, on) => onChange(on ? [...selected.filter((item) => item !== id), id] : selected.filter((item) => item !== id));
  // Only the options shown are ordered; hidden ids keep their place in the selection.
  const ordered = selected.map((id) => options.find((option) => option.id === id)).filter(Boolean);
  const move = (index, step) => {
    const a = ordered[index];
    const b = ordered[index + step];
    if (!a || !b) return;
    const next = [...selected];
    const i = next.indexOf(a.id);
    const j = next.indexOf(b.id);
    [next[i], next[j]] = [next[j], next[i]];
    onChange(next);
  };

  return html`<div class="assignment-picker" ref=${frame}>
    <span class="assignment-picker-label">${label}</span>
    <button type="button" class="assignment-picker-summary" aria-expanded=${open} onClick=${() => setOpen(!open)}>
      <span data-i18n-skip>${pickerSummary(options, selected, language)}</span>
      <${Icon} name="menu" size=${14} />
    </button>
    ${open
      ? html`<div class="assignment-picker-list">
          ${options.length === 0
            ? html`<p>No enabled options available.</p>`
            : options.map((option) => html`<label class="assignment-picker-option" key=${option.id}>
                <input type="checkbox" checked=${selected.includes(option.id)} onChange=${(e) => toggle(option.id, e.currentTarget.checked)} />
                <span><strong data-i18n-skip>${option.name}</strong>
                  ${option.extra ? html`<small data-i18n-skip>${option.extra}</small>` : null}</span>
              </label>`)}
        </div>`
      : null}
    ${reorderable && ordered.length > 0
      ? html`<ol class="assignment-priority">
          ${ordered.map((option, index) => html`<li key=${option.id}>
            <span data-i18n-skip>${index + 1 + ". " + option.name}</span>
            ${index === 0 ? html`<small class="assignment-fallback">Fallback agent</small>` : null}
            <button type="button" class="icon-button" title="Move up" aria-label="Move up" disabled=${index === 0}
              onClick=${() => move(index, -1)}>↑</button>
            <button type="button" class="icon-button" title="Move down" aria-label="Move down" disabled=${index === ordered.length - 1}
              onClick=${() => move(index, 1)}>↓</button>
          </li>`)}
        </ol>`
      : null}
  </div>`;
}
