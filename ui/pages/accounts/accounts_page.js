// The Accounts page: sending accounts with today's usage, selection, bulk changes and CSV files, and the
// receive (IMAP) settings attached to them.
import { html, useState, useEffect, useCallback, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame, StatusPill, chooseSavePath, parseStoredTimestamp } from "../../shell/shared.js";
import { invokeCommand } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { ImapSetupDialog } from "./imap_dialog.js";

// The three usage parts, each capped by what the earlier parts left of the bar.
export function usageParts(account) {
  const limit = Number(account.defaultLimit) || 0;
  const share = (count) => (limit > 0 ? (Number(count) || 0) / limit * 100 : 0);
  const campaign = Math.min(100, share(account.campaignSentToday));
  const test = Math.min(100 - campaign, share(account.testSentToday));
  const carvello = Math.min(100 - campaign - test, share(account.carvelloSentToday));
  return { campaign, test, carvello };
}

// Only ids of accounts still listed count as selected: a deleted account drops out of the selection.
export function listedSelection(selected, accounts) {
  const listed = new Set(accounts.map((account) => account.id));
  return selected.filter((id) => listed.has(id));
}

const CSV_FILTER = "csv";

// Both exports: a path from the save dialog (cancel ends silently), the command, its sentence with the path.
async function exportAccounts(shell, suggestedName, command, sentence) {
  try {
    const path = await chooseSavePath(suggestedName, CSV_FILTER);
    if (!path) return;
    const written = await invokeCommand(command, { outputPath: path });
    shell.showNotice(sentence + written);
  } catch (error) {
    shell.showError(error);
  }
}

// Reads the chosen file's text and resets the input so the same file can be chosen again.
async function takeChosenFile(event) {
  const input = event.currentTarget;
  const file = input.files?.[0];
  if (!file) return null;
  try {
    return { filename: file.name, content: await file.text() };
  } finally {
    input.value = "";
  }
}

function ProviderMark({ name }) {
  const letter = String(name ?? "?").trim().charAt(0).toUpperCase() || "?";
  return html`<span class="provider-mark" aria-hidden="true" data-i18n-skip>${letter}</span>`;
}

function UsageBlock({ account }) {
  const parts = usageParts(account);
  return html`<div class="account-usage">
    <span><span data-i18n-skip>${account.sentToday} / ${account.defaultLimit}</span> today</span>
    <div class="usage">
      <span class="usage-campaign" style=${{ width: parts.campaign + "%" }}></span>
      <span class="usage-test" style=${{ width: parts.test + "%" }}></span>
      <span class="usage-carvello" style=${{ width: parts.carvello + "%" }}></span>
    </div>
    <small class="usage-legend">
      <span class="usage-key-campaign"> Campaign </span><span class="usage-key-test"> Test </span><span class="usage-key-carvello" data-i18n-skip> Carvello</span>
    </small>
  </div>`;
}

function SendingTab({ shell, selected, setSelected }) {
  const accounts = shell.smtpAccounts ?? [];
  const chosen = listedSelection(selected, accounts);
  const allSelected = accounts.length > 0 && chosen.length === accounts.length;
  const toggle = (id, on) =>
    setSelected((current) => (on ? [...new Set([...current, id])] : current.filter((value) => value !== id)));
  const confirmDelete = (list) => shell.setSelections((current) => ({ ...current, deleteSmtp: list }));

  const exportSmtp = () =>
    exportAccounts(shell, "quillmarsh-smtp-accounts.csv", "export_smtp_accounts", "SMTP accounts exported without passwords to ");
  const importSmtp = async (event) => {
    try {
      const input = await takeChosenFile(event);
      if (!input) return;
      const result = await invokeCommand("import_smtp_accounts", { input });
      await shell.loadWorkspace();
      shell.showNotice("Imported " + (result?.imported ?? 0) + " SMTP account(s). Verify each before use.");
    } catch (error) {
      shell.showError(error);
    }
  };

  return html`<div class="page-stack">
    <div class="info-banner">
      <${Icon} name="shieldCheck" size=${18} />
      <div><strong>Verification is required before an account can join a campaign.</strong>
        <span>Quillmarsh sends a one-time code through the configured server to prove the credentials can relay mail.</span></div>
    </div>
    <section class="panel">
      <div class="panel-heading">
        <div><h2>Sending accounts</h2><p>Secure credentials are stored in the operating system vault</p></div>
        <div class="panel-actions">
          <button type="button" class="secondary-button" onClick=${exportSmtp}><${Icon} name="save" size=${16} /><span> Export CSV</span></button>
          <label class="file-button file-button--quiet"><${Icon} name="plus" size=${16} /><span> Import CSV/TXT</span>
            <input type="file" accept=".csv,.txt" class="sr-only" data-testid="smtp-import" onChange=${importSmtp} /></label>
          <button type="button" class="primary-button" onClick=${() => shell.openEditor("smtp", null)}>
            <${Icon} name="plus" size=${16} /><span> Add SMTP account</span></button>
        </div>
      </div>
      ${accounts.length > 0
        ? html`<label class="check-row account-select-all">
            <input type="checkbox" checked=${allSelected}
              onChange=${(event) => setSelected(event.currentTarget.checked ? accounts.map((a) => a.id) : [])} />
            <span> Select all sending accounts</span></label>`
        : null}
      ${chosen.length > 0
        ? html`<div class="bulk-action-bar">
            <span><span data-i18n-skip>${chosen.length}</span> SMTP account(s) selected</span>
            <button type="button" class="secondary-button"
              onClick=${() => shell.setSelections((current) => ({ ...current, bulkSmtp: chosen }))}>
              <${Icon} name="gear" size=${16} /><span> Bulk edit</span></button>
            <button type="button" class="danger-button"
              onClick=${() => confirmDelete(accounts.filter((account) => chosen.includes(account.id)))}>
              <${Icon} name="trash" size=${16} /><span> Bulk delete</span></button>
          </div>`
        : null}
      ${accounts.length === 0
        ? html`<div class="empty-state"><${Icon} name="mail" size=${28} /><h3>No sending accounts</h3>
            <p>Add and verify an SMTP server before building a campaign.</p></div>`
        : accounts.map((account) => html`<div class="account-row" key=${account.id} data-account-id=${account.id}>
            <input type="checkbox" aria-label=${"Select " + account.name} checked=${chosen.includes(account.id)}
              onChange=${(event) => toggle(account.id, event.currentTarget.checked)} />
            <${ProviderMark} name=${account.name} />
            <div class="account-main">
              <strong data-i18n-skip>${account.name}</strong>
              <span data-i18n-skip>${account.fromEmail} · ${account.host}:${account.port}</span>
              ${account.replyToEmail
                ? html`<small><span>Reply-To:</span> <span data-i18n-skip>${account.replyToEmail}</span></small>`
                : null}
              ${account.passwordMissing ? html`<small class="account-warning" role="status">password missing: enter it again</small>` : null}
            </div>
            <${UsageBlock} account=${account} />
            <span class="account-security" data-i18n-skip>${String(account.security ?? "").toUpperCase()}</span>
            <${StatusPill} value=${account.isVerified ? "verified" : "pending"} />
            <div class="row-actions">
              <button type="button" class="icon-button" title="Edit SMTP account" aria-label="Edit SMTP account"
                onClick=${() => shell.openEditor("smtp", account)}><${Icon} name="gear" size=${16} /></button>
              <button type="button" class="icon-button icon-button--danger" title="Delete SMTP account"
                aria-label="Delete SMTP account" onClick=${() => confirmDelete([account])}>
                <${Icon} name="trash" size=${16} /></button>
            </div>
          </div>`)}
    </section>
    <section class="guide">
      <span class="guide-number">G</span>
      <div><h3>Google SMTP quick guide</h3>
        <p>Google: smtp.gmail.com, port 587, STARTTLS. Google accounts with 2-Step Verification need an App Password.</p></div>
    </section>
  </div>`;
}

function ReceiveTab({ shell, imap, loading, openSetup, reload }) {
  const { language } = shell;
  const t = (text) => translateText(text, language);
  const exportImap = () =>
    exportAccounts(shell, "quillmarsh-imap-accounts.csv", "export_imap_accounts", "IMAP accounts exported without passwords to ");
  const importImap = async (event) => {
    try {
      const input = await takeChosenFile(event);
      if (!input) return;
      const result = await invokeCommand("import_imap_accounts", { input });
      const summary = "IMAP import finished: " + (result?.imported ?? 0) + " added, " + (result?.updated ?? 0) +
        " updated, " + (result?.invalid ?? 0) + " invalid.";
      shell.showNotice(summary, (result?.invalid ?? 0) > 0);
    } catch (error) {
      shell.showError(error);
    } finally {
      // Also after a failure: rows before the failing one may have been saved.
      await reload();
    }
  };
  const lastSync = (text) => parseStoredTimestamp(text).toLocaleString(language);
  return html`<section class="panel" data-i18n-skip>
    <div class="panel-heading">
      <div><h2>${t("Receive accounts")}</h2><p>${t("Connect IMAP to receive and manage email in Quillmarsh.")}</p></div>
      <div class="panel-actions">
        <button type="button" class="secondary-button" onClick=${exportImap}><${Icon} name="save" size=${16} /><span>${t("Export CSV")}</span></button>
        <label class="file-button file-button--quiet"><${Icon} name="plus" size=${16} /><span>${t("Import CSV/TXT")}</span>
          <input type="file" accept=".csv,.txt" class="sr-only" data-testid="imap-import" onChange=${importImap} /></label>
        <button type="button" class="primary-button" onClick=${() => openSetup(null)}>
          <${Icon} name="plus" size=${16} /><span>${t("Add IMAP account")}</span></button>
      </div>
    </div>
    ${loading
      ? html`<div class="mail-loading"><${Icon} name="refresh" size=${18} className="is-spinning" /><span>${t("Loading receive accounts…")}</span></div>`
      : imap.length === 0
        ? html`<div class="empty-state"><${Icon} name="inbox" size=${28} /><h3>${t("No receive accounts")}</h3>
            <p>${t("Connect an IMAP account to receive messages in the Inbox page.")}</p>
            <button type="button" class="secondary-button" onClick=${() => openSetup(null)}>${t("Add IMAP account")}</button></div>`
        : imap.map((item) => html`<div class="account-row account-row--imap" key=${item.smtpAccountId}
            data-account-id=${item.smtpAccountId}>
            <${ProviderMark} name=${item.accountName} />
            <div class="account-main"><strong>${item.accountName}</strong><span>${item.email}</span><small>${item.username}</small>
              ${item.passwordMissing ? html`<small class="account-warning" role="status">${t("password missing: enter it again")}</small>` : null}</div>
            <div class="imap-account-details"><strong>${item.host}:${item.port}</strong>
              <span>${t("Mailbox")}: ${item.mailbox}</span></div>
            <span class="account-security">${String(item.security ?? "").toUpperCase()}</span>
            <div class="imap-account-activity">
              <span class=${"status-pill status-pill--" + (item.lastError ? "failed" : item.enabled ? "connected" : "disabled")}>
                ${t(item.lastError ? "failed" : item.enabled ? "connected" : "disabled")}</span>
              <small>${item.unreadCount} ${t("unread")} · ${item.totalCount} ${t("messages")}</small>
              ${item.lastSyncedAt ? html`<small>${t("Last sync")}: ${lastSync(item.lastSyncedAt)}</small>` : null}
            </div>
            <button type="button" class="icon-button" title=${t("Edit IMAP account")} aria-label=${t("Edit IMAP account")}
              onClick=${() => openSetup(item.smtpAccountId)}><${Icon} name="gear" size=${16} /></button>
          </div>`)}
  </section>`;
}

export function AccountsPage({ shell }) {
  const [tab, setTab] = useState("sending");
  const [selected, setSelected] = useState([]);
  const [imap, setImap] = useState([]);
  const [loading, setLoading] = useState(true);
  const [setup, setSetup] = useState(null);
  const firstLoad = useRef(true);
  const accounts = shell.smtpAccounts ?? [];

  const reload = useCallback(async () => {
    try {
      setImap(await invokeCommand("list_imap_accounts", {}));
    } catch (error) {
      if (firstLoad.current) shell.showError(error);
    } finally {
      firstLoad.current = false;
      setLoading(false);
    }
  }, [shell.showError]);
  useEffect(() => {
    reload();
  }, [reload]);

  // Deleted accounts leave the selection when the refreshed list no longer holds them.
  useEffect(() => {
    setSelected((current) => {
      const kept = listedSelection(current, accounts);
      return kept.length === current.length ? current : kept;
    });
  }, [accounts]);

  const tabs = [
    ["sending", "Sending Account (SMTP)", accounts.length],
    ["receiving", "Receive Account (IMAP)", imap.length],
  ];
  return html`<div class="page-stack accounts-page">
    <div class="account-tabs" role="tablist" aria-label="Account type">
      ${tabs.map(([id, label, count]) => html`<button type="button" role="tab" aria-selected=${tab === id}
        class=${tab === id ? "is-active" : ""} onClick=${() => setTab(id)}>
        <span>${label}</span> <span class="tab-count" data-i18n-skip>${count}</span></button>`)}
    </div>
    ${tab === "sending"
      ? html`<${SendingTab} shell=${shell} selected=${selected} setSelected=${setSelected} />`
      : html`<${ReceiveTab} shell=${shell} imap=${imap} loading=${loading} reload=${reload}
          openSetup=${(id) => setSetup({ accountId: id })} />`}
    ${setup
      ? html`<${ImapSetupDialog} smtpAccounts=${accounts} imapAccounts=${imap} accountId=${setup.accountId}
          language=${shell.language} close=${() => setSetup(null)} onError=${shell.showError}
          saved=${async () => {
            await reload();
            shell.showNotice("IMAP account connected and synchronized.");
          }}
          removed=${async () => {
            await reload();
            shell.showNotice("IMAP account disconnected.");
          }} />`
      : null}
  </div>`;
}

export function BulkSmtpEditDialog({ shell }) {
  const ids = shell.selections.bulkSmtp ?? [];
  const [changeLimit, setChangeLimit] = useState(false);
  const [limit, setLimit] = useState(500);
  const [status, setStatus] = useState("");
  const [busy, setBusy] = useState(false);
  const close = () => shell.setSelections((current) => ({ ...current, bulkSmtp: [] }));
  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    try {
      await invokeCommand("bulk_update_smtp_accounts", {
        input: {
          accountIds: ids,
          defaultLimit: changeLimit ? Number(limit) : null,
          isActive: status === "" ? null : status === "active",
        },
      });
      close();
      await shell.loadWorkspace();
      shell.showNotice("Selected SMTP accounts updated.");
    } catch (error) {
      shell.showError(error);
    } finally {
      setBusy(false);
    }
  };
  const description = "Apply shared settings to " + ids.length + " selected sending account(s).";
  return html`<${ModalFrame} title="Bulk edit SMTP accounts" description=${description} close=${close}>
    <form class="modal-form bulk-smtp-form" onSubmit=${submit}>
      <label class="toggle-row"><input type="checkbox" checked=${changeLimit}
        onChange=${(event) => setChangeLimit(event.currentTarget.checked)} />
        <span><strong>Change daily limit</strong><small>Leave disabled to preserve each account limit.</small></span></label>
      ${changeLimit
        ? html`<label class="field"><span>Daily sending limit</span>
            <input type="number" min="1" value=${limit} onInput=${(event) => setLimit(event.currentTarget.value)} /></label>`
        : null}
      <label class="field"><span>Account status</span>
        <select value=${status} onChange=${(event) => setStatus(event.currentTarget.value)}>
          <option value="">Keep unchanged</option><option value="active">Active</option><option value="inactive">Inactive</option>
        </select></label>
      <div class="modal-actions">
        <button type="button" class="secondary-button" onClick=${close}>Cancel</button>
        <button type="submit" class="primary-button" disabled=${busy || (!changeLimit && status === "")}>
          ${busy ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}<span>Update accounts</span></button>
      </div>
    </form>
  <//>`;
}

export function DeleteSmtpDialog({ shell }) {
  const accounts = shell.selections.deleteSmtp ?? [];
  const [busy, setBusy] = useState(false);
  const close = () => shell.setSelections((current) => ({ ...current, deleteSmtp: [] }));
  const confirm = async () => {
    setBusy(true);
    try {
      await invokeCommand("delete_smtp_accounts", { accountIds: accounts.map((account) => account.id) });
      close();
      await shell.loadWorkspace();
      shell.showNotice("Selected SMTP accounts deleted.");
    } catch (error) {
      shell.showError(error);
    } finally {
      setBusy(false);
    }
  };
  return html`<${ModalFrame} title=${accounts.length === 1 ? "Delete SMTP account?" : "Delete SMTP accounts?"}
    description="Protected passwords are also removed. Accounts used by a saved campaign cannot be deleted." close=${close}>
    <div class="smtp-status smtp-status--error delete-confirmation" role="status">
      <${Icon} name="alert" size=${18} />
      <div><strong data-i18n-skip>${accounts.map((account) => account.name).join(", ")}</strong>
        <span>This action cannot be undone.</span></div>
    </div>
    <div class="modal-actions">
      <button type="button" class="secondary-button" onClick=${close}>Keep accounts</button>
      <button type="button" class="danger-button" disabled=${busy} onClick=${confirm}>
        ${busy ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : html`<${Icon} name="trash" size=${16} />`}
        <span> Confirm delete</span></button>
    </div>
  <//>`;
}
