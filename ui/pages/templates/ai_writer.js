// The AI writer: asks the configured provider to write a new e-mail or rework the current one. One dialog
// for the template page and the campaign editor; the answer goes to the host through onUse, and only while
// the dialog is open.
import { html, useState, useEffect, useLayoutEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { failureText, invokeCommand } from "../../channel/channel.js";
import { useDialogClose, useDialogRequests } from "../../shell/shared.js";

const TIPS = ["Include audience", "Purpose", "Tone", "Call to action", "Personalization"];

export function aiButtonLabel({ busy, useCurrent, format }) {
  if (busy) return "Creating email…";
  if (useCurrent) return "Apply AI changes";
  return format === "plain" ? "Write plain-text email" : "Design HTML email";
}

export function AiEmailWriter({ shell, onUse, close, current = "", format = "html" }) {
  const settings = shell?.settings ?? {};
  const hasKey = Boolean(settings.aiApiKeyConfigured);
  const hasCurrent = String(current ?? "").trim() !== "";
  const [requirement, setRequirement] = useState("");
  const [useCurrent, setUseCurrent] = useState(hasCurrent);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const promptRef = useRef(null);
  const closing = useDialogClose(close);
  const request = useDialogRequests();
  const asking = useRef(false);
  // Closed while the provider writes: nobody will read the answer, so the host stops the request.
  useEffect(() => () => {
    if (asking.current) invokeCommand("stop_ai_email", {}).catch(() => {});
  }, []);
  // Focused before paint, so the first keystroke lands in the prompt.
  useLayoutEffect(() => promptRef.current?.focus(), []);
  const plain = format === "plain";
  const title = plain ? "Write email with AI" : "Design email with AI";
  const using = useCurrent && hasCurrent;

  const generate = async () => {
    if (requirement.trim() === "") {
      setError("Describe the audience, purpose, tone and call to action.");
      return;
    }
    setError("");
    setBusy(true);
    asking.current = true;
    try {
      const result = await request("generate_ai_email", {
        input: {
          instruction: requirement,
          currentHtml: using ? current : null,
          mode: using ? "modify" : "generate",
          outputFormat: plain ? "plain" : "html",
        },
      });
      asking.current = false;
      setBusy(false);
      onUse?.({ subject: null, html: String(result?.htmlContent ?? "") });
      close?.();
    } catch (failure) {
      asking.current = false;
      setBusy(false);
      setError(failureText(failure));
    }
  };

  return html`<div class="modal-backdrop ai-dialog-backdrop" role="presentation">
    <section class="modal ai-dialog" role="dialog" aria-modal="true" aria-labelledby="ai-dialog-title"
      ...${closing.sectionProps}>
      <header class="modal-header">
        <div>
          <span class="eyebrow" data-i18n-skip>${String(settings.aiProvider ?? "") + " · " + String(settings.aiModel ?? "")}</span>
          <h2 id="ai-dialog-title">${title}</h2>
          <p>${plain
            ? "The generated plain-text email remains editable before you save or send it."
            : "The generated HTML remains editable before you save or send it."}</p>
        </div>
        <button type="button" class="icon-button" aria-label="Close AI email dialog" title="Close AI email dialog"
          onClick=${closing.requestClose}><${Icon} name="x" size=${18} /></button>
      </header>
      <div class="modal-body ai-dialog-body">
        ${hasKey
          ? null
          : html`<div class="error-block ai-error" role="alert"><strong>AI is not configured</strong>
              <span>Add one provider API key in Settings before generating an email.</span></div>`}
        <label class="field"><span>Email requirement</span>
          <textarea ref=${promptRef} class="ai-prompt" rows="6" value=${requirement}
            placeholder=${using
              ? "Example: Make the tone warmer, shorten the introduction, keep all personalization variables and add a stronger call to action."
              : "Example: Create a product launch email for small business owners. Friendly and concise, with a hero heading, three benefits and a purple call-to-action button. Use {{first_name}}."}
            onInput=${(event) => setRequirement(event.currentTarget.value)}></textarea>
        </label>
        ${hasCurrent
          ? html`<label class="toggle-row ai-use-current">
              <span><strong>Use current email</strong><small>Turn this off when you want AI to create a completely new design.</small></span>
              <input type="checkbox" checked=${useCurrent} onChange=${(event) => setUseCurrent(event.currentTarget.checked)} />
            </label>`
          : null}
        <div class="ai-prompt-tips">${TIPS.map((tip) => html`<span>${tip}</span>`)}</div>
        ${error
          ? html`<div class="error-block ai-error" role="alert"><strong>AI request failed</strong>
              <span>${error}</span></div>`
          : null}
      </div>
      <footer class="ai-dialog-footer">
        <span>${"Your requirement" + (using ? " and current email are" : " is") + " sent directly to the selected AI provider."}</span>
        <button type="button" class="primary-button" disabled=${busy || !hasKey} onClick=${generate}>
          ${aiButtonLabel({ busy, useCurrent: using, format })}
        </button>
      </footer>
    </section>
    ${closing.question}
  </div>`;
}
