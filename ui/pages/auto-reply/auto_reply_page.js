// The Auto Reply page: AI agents with the routing dry run, the Rule builder, account assignments and history.
import { html, useState, useEffect, useLayoutEffect, useCallback, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { invokeCommand } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { ask, LanguageOptions, Spinner, Data } from "./common.js";
import { AgentsTab, DryRunPanel, dryRunAccounts, emptyAgent } from "./agents.js";
import { AutoReplyRuleEditor } from "./rule_editor.js";
import { EMPTY_HISTORY_FILTERS, HistoryTab } from "./history.js";
import { MultiSelectPicker } from "./multi_select.js";
import { sortRules } from "./rule_logic.js";

const TABS = [
  ["agents", "AI agents", "robot"],
  ["rules", "Rule builder", "braces"],
  ["accounts", "Account assignments", "mail"],
  ["history", "History", "columns"],
];

const SAMPLE = {
  smtpAccountId: 0,
  senderEmail: "customer@example.com",
  subject: "Quillmarsh setup help",
  body: "How do I set up Quillmarsh?",
  language: "",
};

function withMode(assignment, mode) {
  return {
    ...assignment,
    mode,
    enabled: mode !== "off",
    agentIds: mode === "ai" ? assignment.agentIds : [],
    ruleIds: mode === "rule" ? assignment.ruleIds : [],
  };
}

export function AssignmentCard({ assignment, agents, rules, language, saved, onError }) {
  const [card, setCard] = useState(assignment);
  const [saving, setSaving] = useState(false);
  // Before paint: a choice made on the card as it appears is not undone by the copy of the loaded one.
  useLayoutEffect(() => setCard(assignment), [assignment]);
  const incomplete = (card.mode === "ai" && card.agentIds.length === 0) || (card.mode === "rule" && card.ruleIds.length === 0);
  const agentOptions = agents.filter((agent) => agent.enabled).map((agent) => ({ id: agent.id, name: agent.name }));
  const ruleOptions = sortRules(rules.filter((rule) => rule.enabled)).map((rule) => ({
    id: rule.id,
    name: rule.name,
    extra: translateText("Priority", language) + " " + rule.priority,
  }));
  const save = async () => {
    setSaving(true);
    try {
      const { smtpAccountId, accountName, accountEmail, mode, enabled, agentIds, ruleIds } = card;
      await invokeCommand("save_auto_reply_assignment", {
        input: { smtpAccountId, accountName, accountEmail, mode, enabled, agentIds, ruleIds },
      });
      saved(card);
    } catch (error) {
      onError(error);
    } finally {
      setSaving(false);
    }
  };
  return html`<article class="assignment-card" data-account-id=${card.smtpAccountId}>
    <header class="assignment-card-header">
      <span class="assignment-initials" data-i18n-skip>${String(card.accountName ?? "").slice(0, 2).toUpperCase()}</span>
      <div><${Data} tag="strong" text=${card.accountName} /><${Data} tag="small" text=${card.accountEmail} /></div>
    </header>
    <label class="field"><span>Auto-reply mode</span>
      <select class="assignment-mode" value=${card.mode} onChange=${(e) => setCard(withMode(card, e.currentTarget.value))}>
        <option value="off">Off</option>
        <option value="ai">AI agents</option>
        <option value="rule">Rule-based</option>
      </select></label>
    ${card.mode === "ai"
      ? html`<${MultiSelectPicker} label="Assigned AI agents" options=${agentOptions} selected=${card.agentIds} reorderable=${true}
            language=${language} onChange=${(agentIds) => setCard({ ...card, agentIds })} />
          <p class="assignment-help">The first agent is the fallback and wins routing-score ties. Reorder agents to set this priority.</p>`
      : null}
    ${card.mode === "rule"
      ? html`<${MultiSelectPicker} label="Assigned rules · evaluated by priority" options=${ruleOptions} selected=${card.ruleIds}
            language=${language} onChange=${(ruleIds) => setCard({ ...card, ruleIds })} />
          <p class="assignment-help">Lower priority numbers run first. Only the first matching rule replies.</p>`
      : null}
    ${incomplete
      ? html`<p class="assignment-warning field-error">
          ${card.mode === "ai" ? "Select at least one enabled AI agent." : "Select at least one enabled rule."}</p>`
      : null}
    <button type="button" class="primary-button" disabled=${saving || incomplete} onClick=${save}>
      <${Spinner} on=${saving} /><span>Save assignment</span></button>
  </article>`;
}

export function AutoReplyPage({ shell }) {
  const { language, showNotice: onNotice, showError: onError } = shell;
  const [tab, setTab] = useState("agents");
  const [agents, setAgents] = useState([]);
  const [rules, setRules] = useState([]);
  const [assignments, setAssignments] = useState([]);
  const [history, setHistory] = useState([]);
  const [agent, setAgent] = useState(emptyAgent);
  const [ruleDirty, setRuleDirty] = useState(false);
  const [busy, setBusy] = useState(false);
  const [sample, setSample] = useState(SAMPLE);
  const [dryRun, setDryRun] = useState(null);
  const [filters, setFilters] = useState(EMPTY_HISTORY_FILTERS);
  const errorRef = useRef(onError);
  errorRef.current = onError;

  const reloadRun = useRef(0);
  // Only the latest reload's answers are kept: an older one answering late would bring back stale lists.
  const reload = useCallback(async () => {
    const run = ++reloadRun.current;
    try {
      const [nextAgents, nextRules, nextAssignments, nextHistory] = await Promise.all([
        invokeCommand("list_auto_reply_agents", {}),
        invokeCommand("list_auto_reply_rules", {}),
        invokeCommand("list_auto_reply_assignments", {}),
        invokeCommand("list_auto_reply_history", { limit: 500 }),
      ]);
      if (run !== reloadRun.current) return;
      setAgents(nextAgents);
      setRules(nextRules);
      setAssignments(nextAssignments);
      setHistory(nextHistory);
    } catch (error) {
      if (run === reloadRun.current) errorRef.current(error);
    }
  }, []);

  useEffect(() => {
    reload();
  }, [reload]);

  // The dry run starts on the first usable AI account once there is one.
  useEffect(() => {
    if (sample.smtpAccountId !== 0) return;
    const first = dryRunAccounts(assignments)[0];
    if (first) setSample((current) => (current.smtpAccountId === 0 ? { ...current, smtpAccountId: first.smtpAccountId } : current));
  }, [assignments]);

  const chooseTab = (next) => {
    if (tab === "rules" && next !== "rules" && ruleDirty && !ask("Discard unsaved rule changes?", language)) return;
    setTab(next);
  };

  const runDryTest = async () => {
    setBusy(true);
    setDryRun(null);
    try {
      setDryRun(await invokeCommand("preview_auto_reply_ai", { input: sample }));
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  const assignmentSaved = (card) => {
    setAssignments((current) => current.map((item) => (item.smtpAccountId === card.smtpAccountId ? card : item)));
    onNotice("Account auto-reply assignment saved.");
  };

  return html`<div class="page-stack auto-reply-page">
    <${LanguageOptions} />
    <section class="auto-reply-intro">
      <div>
        <small class="eyebrow">Customer communication</small>
        <h2>Auto Reply</h2>
        <p>Reply to supported incoming messages with guarded AI agents or predictable multilingual rules.</p>
      </div>
      <div class="auto-reply-local">
        <${Icon} name="shield" size=${18} />
        <div><strong>Local control</strong><p>Only managed knowledge and selected conversation context are shared with your AI provider.</p></div>
      </div>
    </section>
    <div class="auto-reply-tabs" role="tablist">
      ${TABS.map(([id, label, icon]) => html`<button type="button" role="tab" key=${id} data-tab=${id} aria-selected=${tab === id}
        class=${tab === id ? "auto-reply-tab is-active" : "auto-reply-tab"} onClick=${() => chooseTab(id)}>
        <${Icon} name=${icon} size=${16} /><span>${label}</span></button>`)}
    </div>
    ${tab === "agents"
      ? html`<${AgentsTab} agents=${agents} agent=${agent} setAgent=${setAgent} busy=${busy} setBusy=${setBusy} reload=${reload}
            language=${language} onNotice=${onNotice} onError=${onError} />
          <${DryRunPanel} assignments=${assignments} sample=${sample} setSample=${setSample} result=${dryRun} run=${runDryTest}
            busy=${busy} language=${language} />`
      : null}
    ${tab === "rules"
      ? html`<${AutoReplyRuleEditor} rules=${rules} language=${language} onReload=${reload} onNotice=${onNotice}
          onError=${onError} onDirtyChange=${setRuleDirty} />`
      : null}
    ${tab === "accounts"
      ? html`<section class="panel account-assignment-panel">
          <div class="panel-heading"><div><h2>Account assignments</h2>
            <p>Each receive account can use AI agents, rule-based replies, or remain off. AI and rules cannot run together.</p></div></div>
          <div class="assignment-grid">
            ${assignments.map((item) => html`<${AssignmentCard} key=${item.smtpAccountId} assignment=${item} agents=${agents}
              rules=${rules} language=${language} saved=${assignmentSaved} onError=${onError} />`)}
          </div>
        </section>`
      : null}
    ${tab === "history"
      ? html`<${HistoryTab} history=${history} filters=${filters} setFilters=${setFilters} reload=${reload} language=${language} />`
      : null}
  </div>`;
}
