// The Settings page: a draft of the stored settings edited section by section and sent whole to
// save_settings when the header's "Save settings" is pressed, plus the update check and About.
// Typed secrets live only in this page's state: never in the draft, local storage or a log.
import { html, useState, useEffect, useLayoutEffect, useRef } from "../../shell/toolkit.js";
import { ModalFrame } from "../../shell/shared.js";
import { INTERFACE_LANGUAGES } from "../../shell/language.js";
import { settingsSectionComponent } from "../../shell/pages.js";
import { lookupCatalogId, translateText } from "../../shell/translation.js";
import { invokeCommand } from "../../channel/channel.js";
import { agreementDocument, AgreementSections } from "../agreement/agreement.js";
import { openLink } from "../help/help.js";
import { FamilyIcon as Icon } from "./icons.js";

export const SETTINGS_SECTIONS = [
  { id: "general", label: "General", icon: "sliders" },
  { id: "appearance", label: "Appearance", icon: "sun" },
  { id: "desktop", label: "Desktop behavior", icon: "monitor" },
  { id: "unsubscribe", label: "Unsubscribe monitoring", icon: "ban" },
  { id: "off-hours", label: "Off-hours auto reply", icon: "calendarClock" },
  { id: "contact-sync", label: "Contact Sync", icon: "people" },
  { id: "lumbrook", label: "Lumbrook connection", icon: "mail" },
  { id: "ai", label: "AI provider", icon: "sparkles" },
  { id: "analytics", label: "Google Analytics", icon: "columns" },
  { id: "signatures", label: "Email signatures", icon: "mail" },
  { id: "updates", label: "Software updates", icon: "refresh" },
  { id: "about", label: "About", icon: "info" },
];

export const AI_PROVIDERS = [
  {
    value: "openai",
    label: "OpenAI",
    keyName: "OpenAI",
    models: [
      ["gpt-5.6-terra", "GPT-5.6 Terra · Balanced"],
      ["gpt-5.6-sol", "GPT-5.6 Sol · Highest capability"],
      ["gpt-5.6-luna", "GPT-5.6 Luna · Cost efficient"],
      ["gpt-5-mini", "GPT-5 mini · Legacy compatible"],
    ],
  },
  {
    value: "claude",
    label: "Claude",
    keyName: "Anthropic",
    models: [
      ["claude-sonnet-5", "Claude Sonnet 5 · Balanced"],
      ["claude-opus-5", "Claude Opus 5 · Complex work"],
      ["claude-haiku-4-5", "Claude Haiku 4.5 · Fastest"],
      ["claude-fable-5", "Claude Fable 5 · Highest capability"],
    ],
  },
  {
    value: "gemini",
    label: "Gemini",
    keyName: "Gemini",
    models: [
      ["gemini-3.6-flash", "Gemini 3.6 Flash · Balanced"],
      ["gemini-3.5-flash", "Gemini 3.5 Flash · Advanced"],
      ["gemini-3.5-flash-lite", "Gemini 3.5 Flash-Lite · Cost efficient"],
      ["gemini-2.5-pro", "Gemini 2.5 Pro · Complex work"],
      ["gemini-2.5-flash", "Gemini 2.5 Flash · Legacy compatible"],
    ],
  },
];

function providerOf(value) {
  return AI_PROVIDERS.find((provider) => provider.value === value) ?? AI_PROVIDERS[0];
}

const SETUP_STEPS = [
  ["Create or choose a Google Cloud project", "Open Google Cloud Console and select the project that will access your GA4 property."],
  ["Enable Google Analytics Data API", "In APIs & Services, search for “Google Analytics Data API” and enable it."],
  ["Create a service account", "Go to IAM & Admin → Service Accounts, create one, then add a JSON key and download the file."],
  ["Grant GA4 Viewer access",
    "Copy the service account email. In Google Analytics Admin → Property access management, add that email with the Viewer role."],
  ["Copy the Property ID", "Find the numeric value in Google Analytics Admin → Property details. Do not use the G- measurement ID."],
  ["Finish in Quillmarsh", "Paste the numeric Property ID and the complete downloaded JSON above, enable the page, then save."],
];

// The product owner's websites behind the About links.
const PRODUCT_WEBSITE = "https://quillmarsh.example";
const OWNER_WEBSITE = "https://tandrel.example";

const EMPTY_SECRETS = { aiKey: "", clearAiKey: false, credentialsJson: "", clearCredentials: false };

// What save_settings receives: every key of the draft as it stands, the two remove flags, and a typed
// secret only when it is not blank after trimming.
export function settingsPayload(draft, secrets) {
  const payload = {
    ...draft,
    clearAiApiKey: secrets.clearAiKey,
    clearGoogleAnalyticsCredentials: secrets.clearCredentials,
  };
  const key = secrets.aiKey.trim();
  if (key !== "") payload.aiApiKey = key;
  const json = secrets.credentialsJson.trim();
  if (json !== "") payload.googleAnalyticsCredentialsJson = json;
  return payload;
}

const copySettings = (settings) => structuredClone(settings);

export function ToggleRow({ title, hint, checked, onChange, compact = false, skip = false }) {
  return html`<label class=${compact ? "toggle-row compact" : "toggle-row"} data-i18n-skip=${skip ? "" : undefined}>
    <span><strong>${title}</strong><small>${hint}</small></span>
    <input type="checkbox" checked=${checked} onChange=${(event) => onChange(event.currentTarget.checked)} />
  </label>`;
}

export function SectionHeading({ title, line, icon, children }) {
  return html`<div class="panel-heading">
    <div><h2>${title}</h2><p>${line}</p></div>
    ${children ?? (icon ? html`<${Icon} name=${icon} size=${20} />` : null)}
  </div>`;
}

function Pane({ id, className = "", children, skip = false }) {
  return html`<section class=${"panel settings-section settings-pane " + className} id=${"settings-section-" + id}
    data-i18n-skip=${skip ? "" : undefined}>${children}</section>`;
}

function NumberField({ label, value, onChange, min, max }) {
  return html`<label class="field"><span>${label}</span>
    <input type="number" min=${min} max=${max} value=${String(value ?? 0)}
      onInput=${(event) => onChange(Number(event.currentTarget.value))} />
  </label>`;
}

function GeneralSection({ draft, updateDraft }) {
  return html`<${Pane} id="general">
    <${SectionHeading} title="Delivery defaults" line="Campaigns may override limits and delays before starting" />
    <div class="settings-section-body">
      <div class="form-grid">
        <${NumberField} label="Default SMTP daily limit" min="1" value=${draft.defaultSmtpLimit}
          onChange=${(value) => updateDraft({ defaultSmtpLimit: value })} />
        <${NumberField} label="Minimum delay (seconds)" min="0" value=${draft.delayMinSeconds}
          onChange=${(value) => updateDraft({ delayMinSeconds: value })} />
        <${NumberField} label="Maximum delay (seconds)" min="0" value=${draft.delayMaxSeconds}
          onChange=${(value) => updateDraft({ delayMaxSeconds: value })} />
        <${NumberField} label="Transient retry attempts" min="0" max="10" value=${draft.maxRetryAttempts}
          onChange=${(value) => updateDraft({ maxRetryAttempts: value })} />
      </div>
      <${ToggleRow} title="Verify before import" hint="Check syntax and MX records before adding a contact"
        checked=${draft.verifyBeforeImport} onChange=${(value) => updateDraft({ verifyBeforeImport: value })} />
      <${ToggleRow} title="Verify before sending" hint="Recheck recipient domains immediately before delivery"
        checked=${draft.verifyBeforeSend} onChange=${(value) => updateDraft({ verifyBeforeSend: value })} />
    </div>
  <//>`;
}

const LAYOUT_THEMES = [
  { value: "classic", name: "Classic", description: "The familiar Quillmarsh navigation and spacing." },
  { value: "office", name: "Office",
    description: "A workspace modelled on a desktop mail client, with an app rail and compact navigation." },
];

function marks(count, className) {
  return Array.from({ length: count }, () => html`<i class=${className}></i>`);
}

function LayoutPreview({ value }) {
  return html`<span class=${"layout-theme-preview layout-theme-preview--" + value} aria-hidden="true">
    <span class="layout-theme-preview-bar"></span>
    <span class="layout-theme-preview-body">
      <span class="layout-theme-preview-rail">${marks(4, "")}</span>
      ${value === "office" ? html`<span class="layout-theme-preview-navigation">${marks(3, "")}</span>` : null}
      <span class="layout-theme-preview-workspace">${marks(4, "")}</span>
    </span>
  </span>`;
}

// Drawn in the draft's language, so choosing another language shows it at once.
function AppearanceSection({ draft, updateDraft, language }) {
  const t = (text) => translateText(text, language);
  return html`<${Pane} id="appearance" skip>
    <${SectionHeading} title=${t("Appearance")} line=${t("Choose your layout and color mode independently.")} />
    <form class="settings-form appearance-form" onSubmit=${(event) => event.preventDefault()}>
      <fieldset class="appearance-fieldset">
        <legend>${t("App theme")}</legend>
        <div class="layout-theme-options">
          ${LAYOUT_THEMES.map((theme) => {
            const selected = draft.layoutTheme === theme.value;
            return html`<label key=${theme.value}
              class=${selected ? "layout-theme-option is-selected" : "layout-theme-option"}>
              <span class="layout-theme-option-top">
                <input type="radio" name="layout-theme" value=${theme.value} checked=${selected}
                  onChange=${() => updateDraft({ layoutTheme: theme.value })} />
                <strong>${t(theme.name)}</strong>
                ${selected ? html`<${Icon} name="check" size=${15} />` : null}
              </span>
              <${LayoutPreview} value=${theme.value} />
              <small>${t(theme.description)}</small>
            </label>`;
          })}
        </div>
      </fieldset>
      <fieldset class="appearance-fieldset color-mode-fieldset">
        <legend>${t("Color mode")}</legend>
        <div class="color-mode-options">
          ${[["light", "Light mode", "sun"], ["dark", "Dark mode", "moon"]].map(
            ([value, label, icon]) => html`<label key=${value}
              class=${draft.appearance === value ? "color-mode-option is-selected" : "color-mode-option"}>
              <input type="radio" name="color-mode" value=${value} checked=${draft.appearance === value}
                onChange=${() => updateDraft({ appearance: value })} />
              <${Icon} name=${icon} size=${16} /><span>${t(label)}</span>
            </label>`,
          )}
        </div>
      </fieldset>
      <p class="appearance-save-hint">${t("Save settings to apply your theme. Your choice is remembered on this device.")}</p>
    </form>
  <//>`;
}

function DesktopSection({ draft, updateDraft, language }) {
  const t = (text) => translateText(text, language);
  return html`<${Pane} id="desktop">
    <${SectionHeading} title="Desktop behavior" line="Background sending, startup and native notifications" icon="monitor" />
    <div class="settings-section-body">
      <label class="field settings-language-field"><span>Language</span>
        <select value=${draft.language} onChange=${(event) => updateDraft({ language: event.currentTarget.value })}>
          ${INTERFACE_LANGUAGES.map((option) => html`<option value=${option.value}>${option.label}</option>`)}
        </select>
      </label>
      <${ToggleRow} title="Run in background"
        hint="Closing the window hides Quillmarsh to the system tray while campaigns and schedules continue"
        checked=${draft.backgroundMode} onChange=${(value) => updateDraft({ backgroundMode: value })} />
      <${ToggleRow} title="Start Quillmarsh when I sign in" hint="Launch hidden in the system tray on Windows or macOS"
        checked=${draft.startAtLogin} onChange=${(value) => updateDraft({ startAtLogin: value })} />
      <${ToggleRow} title="Campaign notifications" hint="Show a native notification when a campaign starts or finishes"
        checked=${draft.notificationsEnabled} onChange=${(value) => updateDraft({ notificationsEnabled: value })} />
      <${ToggleRow} skip title=${t("Incoming email notifications")}
        hint=${t("Notify when new IMAP emails arrive, including while Quillmarsh runs in the system tray. Existing mailbox history is not notified on the first sync.")}
        checked=${draft.inboxNotificationsEnabled} onChange=${(value) => updateDraft({ inboxNotificationsEnabled: value })} />
      <p class="settings-notification-hint">Allow Quillmarsh notifications in Windows or macOS settings. Notification alerts may be hidden by Do Not Disturb or Focus mode.</p>
      <${ToggleRow} title="Process existing messages after startup"
        hint="Disabled by default. When off, auto reply handles only messages received after Quillmarsh starts."
        checked=${draft.autoReplyProcessExistingOnStartup}
        onChange=${(value) => updateDraft({ autoReplyProcessExistingOnStartup: value })} />
    </div>
  <//>`;
}

function AiSection({ draft, updateDraft, secrets, setSecrets }) {
  const provider = providerOf(draft.aiProvider);
  const known = provider.models.some(([value]) => value === draft.aiModel);
  const configured = draft.aiApiKeyConfigured === true;
  const ready = configured && !secrets.clearAiKey;
  return html`<${Pane} id="ai">
    <${SectionHeading} title="AI email designer" line="Use one provider to generate or modify editable HTML emails">
      <span class=${ready ? "integration-status is-ready" : "integration-status"}>${ready ? "Key protected" : "Key required"}</span>
    <//>
    <div class="settings-section-body">
      <div class="form-grid">
        <label class="field"><span>AI provider</span>
          <select value=${provider.value} onChange=${(event) => {
            const next = providerOf(event.currentTarget.value);
            updateDraft({ aiProvider: next.value, aiModel: next.models[0][0] });
          }}>
            ${AI_PROVIDERS.map((option) => html`<option value=${option.value}>${option.label}</option>`)}
          </select>
        </label>
        <label class="field"><span>Model</span>
          <select value=${draft.aiModel} onChange=${(event) => updateDraft({ aiModel: event.currentTarget.value })}>
            ${known ? null : html`<option value=${draft.aiModel}>${draft.aiModel + " · Saved model"}</option>`}
            ${provider.models.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
          </select>
        </label>
        <label class="field field--wide"><span>${provider.keyName + " API key"}</span>
          <input type="password" class="ai-key-input" autocomplete="off" spellcheck="false" value=${secrets.aiKey}
            placeholder=${configured ? "Protected key saved · enter a new value to replace it" : "Paste API key"}
            onInput=${(event) => setSecrets({ aiKey: event.currentTarget.value, clearAiKey: false })} />
          <small>The key is stored in Windows Credential Manager or macOS Keychain, never in the Quillmarsh database.</small>
        </label>
      </div>
      ${configured
        ? html`<${ToggleRow} compact title="Remove saved AI key" hint="AI buttons will be disabled after saving"
            checked=${secrets.clearAiKey} onChange=${(value) => setSecrets({ clearAiKey: value })} />`
        : null}
    </div>
  <//>`;
}

function AnalyticsSection({ draft, updateDraft, secrets, setSecrets, openGuide }) {
  const configured = draft.googleAnalyticsCredentialsConfigured === true;
  const ready = configured && !secrets.clearCredentials;
  return html`<${Pane} id="analytics">
    <${SectionHeading} title="Google Analytics"
      line="Display read-only GA4 website and email-campaign traffic inside Quillmarsh">
      <button type="button" class="help-button" title="How to connect Google Analytics" onClick=${openGuide}>
        <${Icon} name="help" size=${15} /><span> Setup guide</span>
      </button>
    <//>
    <form class="settings-form analytics-settings" onSubmit=${(event) => event.preventDefault()}>
      <${ToggleRow} title="Enable Google Analytics page"
        hint="The navigation page appears only after valid credentials and a Property ID are saved"
        checked=${draft.googleAnalyticsEnabled} onChange=${(value) => updateDraft({ googleAnalyticsEnabled: value })} />
      <div class="form-grid">
        <label class="field"><span>GA4 Property ID</span>
          <input type="text" inputmode="numeric" class="property-id-input" placeholder="123456789"
            value=${draft.googleAnalyticsPropertyId ?? ""}
            onInput=${(event) => {
              const digits = event.currentTarget.value.replace(/\D/g, "");
              // The draft may not change (a letter typed), so the field is set here too.
              event.currentTarget.value = digits;
              updateDraft({ googleAnalyticsPropertyId: digits });
            }} />
          <small>Use the numeric Property ID, not a G- measurement ID.</small>
        </label>
        <div class="field"><span>Credential status</span>
          <div class=${ready ? "credential-box is-ready" : "credential-box"}>
            ${ready
              ? html`<${Icon} name="shield" size=${16} /><span> Service account protected</span>`
              : html`<${Icon} name="alert" size=${16} /><span> Service account required</span>`}
          </div>
        </div>
        <label class="field field--wide"><span>Service-account JSON</span>
          <textarea class="credential-textarea" spellcheck="false" autocomplete="off" value=${secrets.credentialsJson}
            placeholder=${configured
              ? "Protected credentials saved · paste new JSON to replace them"
              : "Paste the downloaded Google service-account JSON"}
            onInput=${(event) => setSecrets({ credentialsJson: event.currentTarget.value, clearCredentials: false })}></textarea>
          <small>The private key is stored only in the operating-system credential vault. Quillmarsh requests the analytics.readonly scope.</small>
        </label>
      </div>
      ${configured
        ? html`<${ToggleRow} compact title="Remove Google Analytics credentials" hint="The Analytics page will be hidden after saving"
            checked=${secrets.clearCredentials} onChange=${(value) => setSecrets({ clearCredentials: value })} />`
        : null}
    </form>
  <//>`;
}

function SetupGuide({ close }) {
  return html`<${ModalFrame} title="Connect Google Analytics"
    description="Quillmarsh uses the Google Analytics Data API with read-only service-account access." close=${close}>
    <ol class="setup-steps">
      ${SETUP_STEPS.map(
        ([title, text]) => html`<li key=${title}>
          <span><strong>${title}</strong><small>${text}</small></span>
        </li>`,
      )}
    </ol>
    <div class="smtp-status">
      <${Icon} name="shield" size=${16} />
      <span><strong>Read-only access</strong>
        <small>Quillmarsh requests analytics.readonly and never sends contacts, SMTP details or email content to Google Analytics.</small></span>
    </div>
  <//>`;
}

function UpdatesSection({ shell }) {
  const status = shell.updateStatus;
  const [checking, setChecking] = useState(false);
  const check = async () => {
    setChecking(true);
    try {
      const result = await invokeCommand("check_for_updates", {});
      shell.setUpdateStatus(result);
      shell.showNotice(result?.message ?? "");
    } catch (error) {
      shell.showError(error);
    } finally {
      setChecking(false);
    }
  };
  const available = status?.available === true;
  return html`<${Pane} id="updates">
    <${SectionHeading} title="Software updates" line="Check the official Quillmarsh release database for a newer installer" />
    <div class="settings-section-body">
      <div class="update-row">
        <span class="provider-mark"><${Icon} name="refresh" size=${18} /></span>
        <div class="update-copy">
          <strong>${status?.message ?? "Update status has not been checked yet."}</strong>
          <small>${available
            ? html`Version <span data-i18n-skip>${status.latestVersion}</span> is available.`
            : html`Current version <span data-i18n-skip>${status?.currentVersion ?? "—"}</span>`}</small>
        </div>
        <div class="update-actions">
          <button type="button" class="secondary-button update-check" disabled=${checking} onClick=${check}>
            <${Icon} name="refresh" size=${15} className=${checking ? "is-spinning" : undefined} /><span> Check now</span>
          </button>
          ${available
            ? html`<button type="button" class="primary-button update-download"
                onClick=${() => openLink(shell, lookupCatalogId("external.updateUrl", shell.language))}>
                <${Icon} name="download" size=${15} /><span> Get latest installer</span>
              </button>`
            : null}
        </div>
      </div>
      ${available && status.notes ? html`<p class="update-notes" data-i18n-skip>${status.notes}</p>` : null}
    </div>
  <//>`;
}

function AboutSection({ shell, openAgreement }) {
  const version = shell.runtime?.appVersion;
  return html`<${Pane} id="about">
    <${SectionHeading} title="About" line="Application information and legal documents" icon="info" />
    <div class="about-content">
      <div class="about-version">
        <span class="provider-mark"><${Icon} name="info" size=${18} /></span>
        <span><strong>Current app version</strong><small data-i18n-skip>${"v" + (version ?? "—")}</small></span>
      </div>
      <div class="about-copyright">
        <p>Copyright © Tandrel. All rights reserved.</p>
        <p>Visit the Quillmarsh and Tandrel websites.</p>
        <div class="about-links" data-i18n-skip>
          <button type="button" class="text-button" onClick=${() => openLink(shell, PRODUCT_WEBSITE)}>Quillmarsh</button>
          <button type="button" class="text-button" onClick=${() => openLink(shell, OWNER_WEBSITE)}>Tandrel</button>
        </div>
      </div>
      <button type="button" class="secondary-button about-agreement-button" onClick=${openAgreement}>
        <${Icon} name="scroll" size=${16} /><span> License agreement</span>
      </button>
    </div>
  <//>`;
}

// The agreement of the draft's language, read-only; its texts are drawn as written, never translated.
function AgreementPreview({ language, close }) {
  const document = agreementDocument(language);
  return html`<${ModalFrame} wide title=${document.title} description=${document.updated} close=${close}>
    <div class="agreement-preview" tabindex="0" role="region" aria-label=${document.title} data-i18n-skip>
      <p class="agreement-preview-intro" data-i18n-skip>${document.intro}</p>
      <div class="agreement-preview-content" data-i18n-skip>
        <${AgreementSections} document=${document} level="h3" />
      </div>
    </div>
    <div class="modal-actions">
      <button type="button" class="primary-button" onClick=${close}>Close</button>
    </div>
  <//>`;
}

function EmptyPane({ id }) {
  return html`<${Pane} id=${id} className="settings-pane--empty" />`;
}

export function SettingsPage({ shell }) {
  const [draft, setDraft] = useState(() => copySettings(shell.settings));
  const [active, setActive] = useState("general");
  const [secrets, setSecretsState] = useState(EMPTY_SECRETS);
  const [guideOpen, setGuideOpen] = useState(false);
  const [agreementOpen, setAgreementOpen] = useState(false);
  const [sectionStates, setSectionStates] = useState({});
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const secretsRef = useRef(secrets);
  secretsRef.current = secrets;
  const seenSave = useRef(shell.counters.settingsSave);

  // A save, a workspace load or a theme toggle replaces the draft with the root's settings.
  // Before paint: an edit made as the page appears is not replaced by this copy.
  useLayoutEffect(() => setDraft(copySettings(shell.settings)), [shell.settings]);

  const updateDraft = (patch) => setDraft((previous) => ({ ...previous, ...patch }));
  const setSecrets = (patch) => setSecretsState((previous) => ({ ...previous, ...patch }));

  useEffect(() => {
    const counter = shell.counters.settingsSave;
    if (counter === seenSave.current) return;
    seenSave.current = counter;
    // Before get_settings has answered the draft holds interface defaults, never to be stored.
    if (!shell.settingsLoaded) return;
    const payload = settingsPayload(draftRef.current, secretsRef.current);
    setSecretsState(EMPTY_SECRETS);
    invokeCommand("save_settings", { settings: payload })
      .then((saved) => {
        shell.setSettings(saved);
        shell.showNotice("Settings saved.");
      })
      .catch((error) => shell.showError(error));
  }, [shell.counters.settingsSave]);

  const language = draft.language;
  const sectionProps = (id) => ({
    shell,
    draft,
    updateDraft,
    language,
    state: sectionStates[id] ?? {},
    // Merges into the section's own state, which lives as long as the page.
    setState: (update) =>
      setSectionStates((previous) => {
        const current = previous[id] ?? {};
        const next = typeof update === "function" ? update(current) : update;
        return { ...previous, [id]: { ...current, ...next } };
      }),
  });

  let pane;
  const own = { draft, updateDraft, language, secrets, setSecrets };
  if (active === "general") pane = html`<${GeneralSection} ...${own} />`;
  else if (active === "appearance") pane = html`<${AppearanceSection} ...${own} />`;
  else if (active === "desktop") pane = html`<${DesktopSection} ...${own} />`;
  else if (active === "ai") pane = html`<${AiSection} ...${own} />`;
  else if (active === "analytics") pane = html`<${AnalyticsSection} ...${own} openGuide=${() => setGuideOpen(true)} />`;
  else if (active === "updates") pane = html`<${UpdatesSection} shell=${shell} />`;
  else if (active === "about") pane = html`<${AboutSection} shell=${shell} openAgreement=${() => setAgreementOpen(true)} />`;
  else {
    const Section = settingsSectionComponent(active);
    pane = Section ? html`<${Section} key=${active} ...${sectionProps(active)} />` : html`<${EmptyPane} id=${active} />`;
  }

  return html`<div class="settings-layout">
    <nav class="settings-navigation" aria-label="Settings">
      ${SETTINGS_SECTIONS.map(
        (section) => html`<button type="button" key=${section.id}
          class=${section.id === active ? "settings-navigation-item is-active" : "settings-navigation-item"}
          aria-current=${section.id === active ? "page" : undefined} aria-controls=${section.id === active ? "settings-section-" + section.id : undefined}
          data-section=${section.id} onClick=${() => setActive(section.id)}>
          <${Icon} name=${section.icon} size=${17} />
          <span>${section.label}</span>
          <${Icon} name="chevronRight" size=${14} className="settings-navigation-arrow" />
        </button>`,
      )}
    </nav>
    <div class="settings-content">${pane}</div>
    ${guideOpen ? html`<${SetupGuide} close=${() => setGuideOpen(false)} />` : null}
    ${agreementOpen ? html`<${AgreementPreview} language=${language} close=${() => setAgreementOpen(false)} />` : null}
  </div>`;
}
