// The Rule builder tab: the rule list, one edited rule with its languages and attachments, and the
// local test against a sample message.
import { html, useState, useEffect, useMemo, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { invokeCommand, showOpenDialog } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { ask, kilobytes, numberValue, Spinner, Data } from "./common.js";
import { languageDisplayName } from "../../shell/language.js";
import { LANGUAGE_LIST_ID, normalizeReplyLanguage } from "./languages.js";
import {
  CONDITION_FIELDS,
  CONDITION_OPERATORS,
  composeText,
  editableRule,
  emptyCondition,
  emptyRule,
  ruleProblem,
  sortRules,
  testRule,
} from "./rule_logic.js";

const DISCARD_QUESTION = "Discard unsaved rule changes?";
const SAMPLE = { sender: "customer@example.com", subject: "", body: "", language: "" };

function firstTab(rule) {
  return Object.keys(rule.translations)[0] ?? rule.defaultLanguage;
}

function RuleCard({ rule, active, choose }) {
  return html`<button type="button" class=${active ? "rule-card is-active" : "rule-card"} onClick=${choose}>
    <span class="rule-priority">${rule.priority}</span>
    <span class="rule-card-copy">
      <${Data} tag="strong" text=${rule.name} />
      <small>${rule.conditions.length} <span>conditions</span> · ${Object.keys(rule.translations).length} <span>languages</span></small>
    </span>
    <span class=${rule.enabled ? "rule-state is-enabled" : "rule-state"}>${rule.enabled ? "Enabled" : "Disabled"}</span>
  </button>`;
}

function TestResult({ result, language }) {
  const reply = result.reply;
  return html`<div class=${"rule-test-result " + (result.matches ? "is-match" : "is-no-match")} role="status">
    <strong>${result.matches ? "This rule matches the sample message." : "This rule does not match the sample message."}</strong>
    <ul class="rule-test-checks" data-i18n-skip>
      ${result.checks.map((ok, index) => html`<li class=${ok ? "is-pass" : "is-fail"}>
        ${(ok ? "✓" : "×") + " " + composeText("Condition {number}", { number: index + 1 }, language)}</li>`)}
    </ul>
    ${result.winner
      ? html`<p class="rule-test-winner" data-i18n-skip>${translateText("Winning rule", language) + ": " + result.winner.name +
          " · " + composeText("Priority {number}", { number: result.winner.priority }, language)}</p>`
      : html`<p class="rule-test-winner">No enabled rule matches this sample.</p>`}
    ${result.matches && !result.ownWin
      ? html`<p class="rule-test-warning">This rule would not reply because a higher-priority rule matches first.</p>`
      : null}
    ${reply
      ? html`<div class="rule-test-reply">
          <p data-i18n-skip>${translateText("Selected reply language", language) + ": " + (reply.code || translateText("Unavailable", language))}</p>
          ${reply.subject ? html`<${Data} tag="strong" text=${reply.subject} />` : html`<strong>No subject</strong>`}
          ${reply.body ? html`<${Data} tag="p" className="rule-test-body" text=${reply.body} />` : html`<p>No usable reply message</p>`}
          ${reply.note ? html`<p data-i18n-skip>${translateText("Contact note", language) + ": " + reply.note}</p>` : null}
        </div>`
      : null}
  </div>`;
}

export function AutoReplyRuleEditor({ rules, language, onReload, onNotice, onError, onDirtyChange }) {
  const [rule, setRule] = useState(emptyRule);
  const [snapshot, setSnapshot] = useState(() => JSON.stringify(emptyRule()));
  const [activeTab, setActiveTab] = useState("en");
  const [languageText, setLanguageText] = useState("");
  const [saving, setSaving] = useState(false);
  const [sample, setSample] = useState(SAMPLE);
  const [result, setResult] = useState(null);
  const dirty = JSON.stringify(rule) !== snapshot;
  const ruleRef = useRef(rule);
  ruleRef.current = rule;
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;

  const dirtyCallback = useRef(onDirtyChange);
  dirtyCallback.current = onDirtyChange;
  useEffect(() => dirtyCallback.current?.(dirty), [dirty]);
  useEffect(() => () => dirtyCallback.current?.(false), []);

  const sorted = useMemo(() => sortRules(rules), [rules]);
  const saved = rule.id === null ? null : rules.find((item) => item.id === rule.id) ?? null;
  const attachments = (saved?.resources ?? []).filter((resource) => resource.kind === "attachment");

  const load = (next) => {
    const copy = editableRule(next);
    setRule(copy);
    setSnapshot(JSON.stringify(copy));
    setActiveTab(firstTab(copy));
    setResult(null);
  };
  const leave = (next) => {
    if (dirty && !ask(DISCARD_QUESTION, language)) return;
    load(next);
  };
  // Every edit clears the last test result.
  const edit = (change) => {
    setRule((current) => change(current));
    setResult(null);
  };
  const setField = (key, value) => edit((current) => ({ ...current, [key]: value }));
  const setCondition = (index, key, value) =>
    edit((current) => ({
      ...current,
      conditions: current.conditions.map((c, i) => (i === index ? { ...c, [key]: value } : c)),
    }));
  const setReply = (code, key, value) =>
    edit((current) => ({
      ...current,
      translations: Object.fromEntries(
        Object.entries(current.translations).map(([c, reply]) => [c, c === code ? { ...reply, [key]: value } : reply]),
      ),
    }));

  const addLanguage = () => {
    const code = normalizeReplyLanguage(languageText);
    if (!code) return onError("Enter a valid language code, such as fr, ja, or pt-BR.");
    if (Object.keys(rule.translations).some((c) => c.toLowerCase() === code.toLowerCase())) {
      return onError("That reply language is already configured.");
    }
    edit((current) => ({ ...current, translations: { ...current.translations, [code]: { subject: "", body: "" } } }));
    setActiveTab(code);
    setLanguageText("");
  };

  const removeLanguage = (code) => {
    const codes = Object.keys(rule.translations);
    if (codes.length <= 1) return onError("A rule must keep at least one reply language.");
    const name = languageDisplayName(code, language);
    if (!ask(composeText("Remove {language} from this rule?", { language: name }, language), language)) return;
    const rest = codes.filter((c) => c !== code);
    edit((current) => {
      const translations = { ...current.translations };
      delete translations[code];
      const defaultLanguage = current.defaultLanguage === code ? rest[0] : current.defaultLanguage;
      return { ...current, translations, defaultLanguage };
    });
    setActiveTab(rest[0] ?? "en");
  };

  const save = async () => {
    const problem = ruleProblem(rule, language);
    if (problem) return onError(problem);
    setSaving(true);
    try {
      const stored = await invokeCommand("save_auto_reply_rule", { input: rule });
      await onReload();
      load(stored);
      onNotice("Auto-reply rule saved.");
    } catch (error) {
      onError(error);
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!ask("Delete this auto-reply rule? Affected accounts will be turned off when no enabled rules remain.", language)) return;
    try {
      await invokeCommand("delete_auto_reply_rule", { ruleId: rule.id });
      load(emptyRule());
      await onReload();
      onNotice("Auto-reply rule deleted.");
    } catch (error) {
      onError(error);
    }
  };

  const addAttachment = async () => {
    const ownerId = rule.id;
    let filePath;
    try {
      filePath = await showOpenDialog({ directory: false, title: translateText("Select an attachment", language) });
    } catch (error) {
      return onError(error);
    }
    if (!filePath) return;
    setSaving(true);
    try {
      const resource = await invokeCommand("add_auto_reply_resource", { ownerType: "rule", ownerId, filePath, kind: "attachment" });
      edit((current) => ({
        ...current,
        attachmentResourceIds: [...new Set([...current.attachmentResourceIds, resource.id])],
      }));
      await onReload();
      onNotice("Attachment added and selected. Save the rule to apply it.");
    } catch (error) {
      onError(error);
    } finally {
      setSaving(false);
    }
  };

  const toggleAttachment = (id, on) =>
    edit((current) => ({
      ...current,
      attachmentResourceIds: on
        ? [...new Set([...current.attachmentResourceIds, id])]
        : current.attachmentResourceIds.filter((item) => item !== id),
    }));

  const deleteAttachment = async (id) => {
    const selected = rule.attachmentResourceIds.includes(id);
    const question = selected
      ? "This attachment is included in the reply. Remove it from the rule and delete the managed copy?"
      : "Delete this managed attachment?";
    if (!ask(question, language)) return;
    const wasClean = !dirty;
    try {
      await invokeCommand("delete_auto_reply_resource", { resourceId: id });
      const without = (current) => ({
        ...current,
        attachmentResourceIds: current.attachmentResourceIds.filter((item) => item !== id),
      });
      const next = without(ruleRef.current);
      setRule(next);
      // The backend dropped the id from the stored rule too: a clean rule stays clean.
      if (wasClean) setSnapshot(JSON.stringify(next));
      setResult(null);
      await onReload();
      onNotice("Managed attachment deleted.");
    } catch (error) {
      onError(error);
    }
  };

  const runTest = () => setResult(testRule(rule, rules, sample));
  const codes = Object.keys(rule.translations);
  const activeReply = rule.translations[activeTab];

  return html`<div class="auto-reply-columns rule-builder-layout">
    <section class="panel auto-reply-list rule-list-panel">
      <div class="panel-heading">
        <div><h2>Rule-based replies</h2><p>Lower priority numbers run first. Only the first matching rule replies.</p></div>
        <button type="button" class="secondary-button" onClick=${() => leave(emptyRule())}>
          <${Icon} name="plus" size=${16} /><span>New rule</span>
        </button>
      </div>
      ${sorted.length === 0
        ? html`<div class="empty-state"><strong>No rules yet</strong><p>Create a rule or test a draft without sending an email.</p></div>`
        : html`<div class="rule-cards">${sorted.map((item) => html`<${RuleCard} key=${item.id} rule=${item}
            active=${item.id === rule.id} choose=${() => leave(item)} />`)}</div>`}
    </section>

    <section class="panel rule-editor-panel">
      <div class="panel-heading">
        <div><h2>${rule.id === null ? "Create rule" : "Edit rule"}</h2>
          <p>Build conditions visually, then add a reply for any language you need.</p></div>
        ${rule.id !== null
          ? html`<button type="button" class="icon-button icon-button--danger" title="Delete rule" aria-label="Delete rule"
              disabled=${saving} onClick=${remove}><${Icon} name="trash" size=${16} /></button>`
          : null}
      </div>

      <div class="form-grid rule-basics">
        <label class="field field--wide"><span>Rule name</span>
          <input type="text" value=${rule.name} onInput=${(e) => setField("name", e.currentTarget.value)} /></label>
        <label class="field"><span>Priority</span>
          <input type="number" min="0" max="10000" value=${rule.priority}
            onInput=${(e) => setField("priority", numberValue(e))} />
          <small>Lower numbers run first.</small></label>
        <label class="field"><span>Match behavior</span>
          <select value=${rule.matchMode} onChange=${(e) => setField("matchMode", e.currentTarget.value)}>
            <option value="all">Match all conditions</option>
            <option value="any">Match any condition</option>
          </select></label>
      </div>

      <div class="rule-section rule-conditions">
        <div class="rule-section-heading"><h3>Conditions</h3>
          <button type="button" class="text-button" onClick=${() => edit((c) => ({ ...c, conditions: [...c.conditions, emptyCondition()] }))}>
            <${Icon} name="plus" size=${14} /><span>Add condition</span></button>
        </div>
        ${rule.conditions.map((condition, index) => html`<div class="rule-condition" key=${index}>
          <select aria-label="Condition field" value=${condition.field} onChange=${(e) => setCondition(index, "field", e.currentTarget.value)}>
            ${CONDITION_FIELDS.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
          </select>
          <select aria-label="Condition operator" value=${condition.operator}
            onChange=${(e) => setCondition(index, "operator", e.currentTarget.value)}>
            ${CONDITION_OPERATORS.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
          </select>
          <input type="text" aria-label="Condition value" placeholder="Value to match" value=${condition.value}
            onInput=${(e) => setCondition(index, "value", e.currentTarget.value)} />
          <button type="button" class="icon-button" title="Remove condition" aria-label="Remove condition"
            disabled=${rule.conditions.length <= 1}
            onClick=${() => edit((c) => ({ ...c, conditions: c.conditions.filter((_, i) => i !== index) }))}>
            <${Icon} name="x" size=${16} /></button>
        </div>`)}
      </div>

      <div class="rule-section rule-languages">
        <div class="rule-section-heading"><div><h3>Reply languages</h3>
          <p>Add any language using an ISO or BCP 47 language code.</p></div></div>
        <div class="inline-form">
          <input type="text" class="rule-language-input" list=${LANGUAGE_LIST_ID} placeholder="Language code, for example fr or pt-BR"
            value=${languageText} onInput=${(e) => setLanguageText(e.currentTarget.value)}
            onKeyDown=${(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                addLanguage();
              }
            }} />
          <button type="button" class="secondary-button" onClick=${addLanguage}>Add language</button>
        </div>
        <div class="rule-language-tabs" role="tablist" aria-label="Reply languages">
          ${codes.map((code) => html`<button type="button" role="tab" key=${code} aria-selected=${code === activeTab}
            class=${code === activeTab ? "rule-language-tab is-active" : "rule-language-tab"} onClick=${() => setActiveTab(code)}
            data-code=${code} data-i18n-skip>
            <span>${languageDisplayName(code, language)}</span> <code>${code}</code>
            <span class=${rule.translations[code].body.trim() ? "rule-language-mark is-filled" : "rule-language-mark"}
              aria-hidden="true">${rule.translations[code].body.trim() ? "●" : "○"}</span>
          </button>`)}
        </div>
        ${activeReply
          ? html`<div class="rule-language-panel" role="tabpanel">
              <div class="rule-section-heading">
                <strong data-i18n-skip>${languageDisplayName(activeTab, language)} <code>${activeTab}</code></strong>
                <button type="button" class="text-button danger" onClick=${() => removeLanguage(activeTab)}>Remove language</button>
              </div>
              <label class="field"><span>Reply subject</span>
                <input type="text" placeholder="Leave blank to use Re: original subject" value=${activeReply.subject}
                  onInput=${(e) => setReply(activeTab, "subject", e.currentTarget.value)} /></label>
              <label class="field"><span>Reply message</span>
                <textarea rows="6" value=${activeReply.body} onInput=${(e) => setReply(activeTab, "body", e.currentTarget.value)}></textarea></label>
            </div>`
          : null}
      </div>

      <div class="form-grid rule-defaults">
        <label class="field"><span>Default reply language</span>
          <select value=${rule.defaultLanguage} onChange=${(e) => setField("defaultLanguage", e.currentTarget.value)}>
            ${codes.map((code) => html`<option value=${code} data-i18n-skip>${languageDisplayName(code, language) + " (" + code + ")"}</option>`)}
          </select>
          <small>Used when the contact has no language or its reply is unavailable.</small></label>
        <label class="field"><span>Contact note when matched</span>
          <input type="text" placeholder="Suggestion received: {{subject}}" value=${rule.noteTemplate}
            onInput=${(e) => setField("noteTemplate", e.currentTarget.value)} />
          <small>Supported variables: {{subject}} and {{email}}</small></label>
      </div>

      <div class="rule-section managed-resources">
        <div class="rule-section-heading"><div><h3>Reply attachments</h3>
          <p>${rule.id === null
            ? "Save the rule once before adding attachments."
            : "New attachments are selected automatically. Save the rule to apply changes."}</p></div>
          <button type="button" class="secondary-button" disabled=${saving || rule.id === null} onClick=${addAttachment}>
            <${Icon} name="plus" size=${16} /><span>Add attachment</span></button>
        </div>
        ${attachments.length === 0
          ? html`<p class="resource-empty">No reply attachments added.</p>`
          : html`<ul class="resource-list">${attachments.map((resource) => html`<li class="resource-row" key=${resource.id}>
              <label><input type="checkbox" checked=${rule.attachmentResourceIds.includes(resource.id)}
                onChange=${(e) => toggleAttachment(resource.id, e.currentTarget.checked)} />
                <${Data} text=${resource.displayName} /></label>
              <small data-i18n-skip>${kilobytes(resource.sizeBytes)}</small>
              <button type="button" class="icon-button icon-button--danger" title="Delete attachment" aria-label="Delete attachment"
                onClick=${() => deleteAttachment(resource.id)}><${Icon} name="trash" size=${15} /></button>
            </li>`)}</ul>`}
      </div>

      <details class="rule-section rule-tester">
        <summary>Test rule without sending</summary>
        <p>Use sample message details to verify conditions and language fallback. No email will be sent.</p>
        <div class="form-grid">
          <label class="field"><span>Sender email</span>
            <input type="email" value=${sample.sender} onInput=${(e) => setSample({ ...sample, sender: e.currentTarget.value })} /></label>
          <label class="field"><span>Contact language code</span>
            <input type="text" placeholder=${rule.defaultLanguage} data-i18n-skip value=${sample.language}
              onInput=${(e) => setSample({ ...sample, language: e.currentTarget.value })} /></label>
          <label class="field field--wide"><span>Subject</span>
            <input type="text" value=${sample.subject} onInput=${(e) => setSample({ ...sample, subject: e.currentTarget.value })} /></label>
          <label class="field field--wide"><span>Message body</span>
            <textarea rows="4" value=${sample.body} onInput=${(e) => setSample({ ...sample, body: e.currentTarget.value })}></textarea></label>
        </div>
        <button type="button" class="secondary-button" onClick=${runTest}>Run test</button>
        ${result ? html`<${TestResult} result=${result} language=${language} />` : null}
      </details>

      <footer class="rule-actions">
        <label class="toggle-row"><input type="checkbox" checked=${rule.enabled} onChange=${(e) => setField("enabled", e.currentTarget.checked)} />
          <span><strong>Rule enabled</strong><small>Disabling the last usable rule turns affected accounts off.</small></span></label>
        ${dirty ? html`<span class="unsaved-indicator">Unsaved changes</span>` : null}
        <button type="button" class="primary-button" disabled=${saving} onClick=${save}>
          <${Spinner} on=${saving} /><span>${saving ? "Saving…" : "Save rule"}</span></button>
      </footer>
    </section>
  </div>`;
}
