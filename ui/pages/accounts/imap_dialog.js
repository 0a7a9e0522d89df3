// Connecting the mailbox of a sending account: proposed from its SMTP settings, tested and saved in one
// step, then synchronised once. Texts are translated here with the interface language.
import { html, useState } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { confirmAction } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { useDialogClose, useDialogRequests } from "../../shell/shared.js";

export const GOOGLE_IMAP_HOST = "imap.gmail.com";

export function suggestedImapHost(account) {
  if (account?.provider === "google") return GOOGLE_IMAP_HOST;
  return String(account?.host ?? "").replace(/^smtp\./i, "imap.");
}

export function imapForm(account, setting) {
  return {
    smtpAccountId: account?.id ?? null,
    host: setting?.host ?? suggestedImapHost(account),
    port: setting?.port ?? 993,
    security: setting?.security ?? "tls",
    username: setting?.username ?? account?.username ?? "",
    password: "",
    mailbox: setting?.mailbox ?? "INBOX",
    useSmtpPassword: setting?.useSmtpPassword ?? true,
  };
}

// The account given, else the first without an IMAP setting, else the first.
export function initialImapAccount(smtpAccounts, imapAccounts, accountId) {
  const given = smtpAccounts.find((account) => account.id === accountId);
  if (given) return given;
  const connected = new Set(imapAccounts.map((item) => item.smtpAccountId));
  return smtpAccounts.find((account) => !connected.has(account.id)) ?? smtpAccounts[0] ?? null;
}

function MailboxHelp({ t, close }) {
  return html`<div class="modal-backdrop modal-backdrop--nested" role="presentation"
    onMouseDown=${(event) => event.target === event.currentTarget && close()}>
    <section class="modal mailbox-help-modal" role="dialog" aria-modal="true" aria-labelledby="mailbox-help-title">
      <header class="modal-header">
        <div><h2 id="mailbox-help-title">${t("What is an IMAP mailbox?")}</h2><p>${t("Choose the email folder Quillmarsh should synchronize.")}</p></div>
        <button type="button" class="icon-button" aria-label=${t("Close")} title=${t("Close")} onClick=${close}><${Icon} name="x" size=${18} /></button>
      </header>
      <div class="modal-body mailbox-help-body">
        <p>${t("The mailbox is the IMAP folder Quillmarsh reads from this account. For normal incoming email, keep the value as INBOX.")}</p>
        <div class="mailbox-help-recommendation"><code>INBOX</code><span>${t("Recommended for normal incoming email.")}</span></div>
        <div class="mailbox-help-examples"><strong>${t("Mailbox examples")}</strong>
          <dl>
            <dt><code>INBOX</code></dt><dd>${t("Standard incoming mail folder")}</dd>
            <dt><code>[Gmail]/All Mail</code></dt><dd>${t("Gmail folder containing all messages")}</dd>
            <dt><code>Archive</code></dt><dd>${t("Example of a custom provider folder")}</dd>
          </dl></div>
        <p class="mailbox-help-note">${t("Folder names depend on the email provider and may be case-sensitive. If the name is incorrect, the connection test may fail.")}</p>
        <button type="button" class="primary-button" onClick=${close}>${t("Got it")}</button>
      </div>
    </section>
  </div>`;
}

export function ImapSetupDialog({ smtpAccounts, imapAccounts, accountId, language, close, saved, removed, onError }) {
  const t = (text) => translateText(text, language);
  const settingOf = (id) => imapAccounts.find((item) => item.smtpAccountId === id) ?? null;
  const [form, setForm] = useState(() => {
    const account = initialImapAccount(smtpAccounts, imapAccounts, accountId);
    return imapForm(account, account ? settingOf(account.id) : null);
  });
  const [busy, setBusy] = useState(false);
  const [help, setHelp] = useState(false);
  const closing = useDialogClose(close);
  const request = useDialogRequests();
  const existing = form.smtpAccountId === null ? null : settingOf(form.smtpAccountId);
  const set = (key, value) => setForm((current) => ({ ...current, [key]: value }));
  const choose = (id) => {
    const account = smtpAccounts.find((item) => item.id === id);
    setForm(imapForm(account, settingOf(id)));
  };

  const save = async (event) => {
    event.preventDefault();
    setBusy(true);
    try {
      const input = { ...form, port: Number(form.port), enabled: true };
      await request("save_imap_account", { input });
      await request("sync_imap_accounts", { accountId: form.smtpAccountId });
      await saved();
      close();
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };
  const disconnect = async () => {
    // The settings and their stored password go at once: the user says yes first, knowing which inbox.
    const account = smtpAccounts.find((item) => item.id === form.smtpAccountId);
    const question = "Disconnect the inbox of {{account}}? Its IMAP settings and stored password are removed."
      .replace("{{account}}", () => (account ? account.name + " · " + account.fromEmail : String(form.smtpAccountId)));
    if (!confirmAction(t(question))) return;
    setBusy(true);
    try {
      await request("delete_imap_account", { accountId: form.smtpAccountId });
      await removed();
      close();
    } catch (error) {
      onError(error);
    } finally {
      setBusy(false);
    }
  };

  return html`<div class="modal-backdrop" role="presentation" onMouseDown=${closing.onBackdrop}>
    <section class="modal imap-setup-modal" role="dialog" aria-modal="true" aria-labelledby="imap-setup-title" data-i18n-skip
      ...${closing.sectionProps}>
      <header class="modal-heading imap-setup-heading">
        <span class="imap-setup-heading-icon"><${Icon} name="inbox" size=${20} /></span>
        <div class="imap-setup-heading-copy"><h2 id="imap-setup-title">${t("IMAP account setup")}</h2>
          <p>${t("Connect an inbox to an existing verified sending account.")}</p></div>
        <button type="button" class="icon-button" aria-label=${t("Close")} title=${t("Close")} onClick=${closing.requestClose}><${Icon} name="x" size=${18} /></button>
      </header>
      ${smtpAccounts.length === 0
        ? html`<div class="modal-body empty-state"><h3>${t("No sending accounts available")}</h3>
            <p>${t("Add and verify an SMTP account before connecting its inbox.")}</p></div>`
        : html`<form class="modal-form imap-setup-form" onSubmit=${save}>
            <label class="field field--wide"><span>${t("Sending account")}</span>
              <select value=${String(form.smtpAccountId)} onChange=${(event) => choose(Number(event.currentTarget.value))}>
                ${smtpAccounts.map((account) => html`<option value=${String(account.id)}>${account.name} · ${account.fromEmail}</option>`)}
              </select></label>
            <div class="form-grid two">
              <label class="field"><span>${t("IMAP host")}</span>
                <input type="text" placeholder="imap.example.com" value=${form.host} onInput=${(e) => set("host", e.currentTarget.value)} /></label>
              <label class="field"><span>${t("Port")}</span>
                <input type="number" min="1" max="65535" value=${form.port} onInput=${(e) => set("port", e.currentTarget.value)} /></label>
              <label class="field"><span>${t("Security")}</span>
                <select value=${form.security} onChange=${(e) => set("security", e.currentTarget.value)}>
                  <option value="tls">${t("TLS / SSL")}</option><option value="starttls">STARTTLS</option></select></label>
              <div class="field">
                <span class="field-label-with-help"><label for="imap-mailbox">${t("Mailbox")}</label>
                  <button type="button" class="field-help-button" aria-label=${t("What is an IMAP mailbox?")}
                    title=${t("What is an IMAP mailbox?")} onClick=${() => setHelp(true)}><${Icon} name="help" size=${14} /></button></span>
                <input id="imap-mailbox" type="text" placeholder="INBOX" value=${form.mailbox} onInput=${(e) => set("mailbox", e.currentTarget.value)} />
              </div>
            </div>
            <label class="field field--wide"><span>${t("IMAP username")}</span>
              <input type="text" autocomplete="username" value=${form.username} onInput=${(e) => set("username", e.currentTarget.value)} /></label>
            <label class="check-row"><input type="checkbox" checked=${form.useSmtpPassword}
              onChange=${(e) => set("useSmtpPassword", e.currentTarget.checked)} />
              <span><strong>${t("Use the protected SMTP password")}</strong>
                <small>${t("Recommended when SMTP and IMAP use the same provider credentials.")}</small></span></label>
            ${form.useSmtpPassword
              ? null
              : html`<label class="field field--wide"><span>${t("IMAP password")}</span>
                  <input type="password" autocomplete="new-password" value=${form.password}
                    placeholder=${t(existing ? "Leave blank to keep the protected password" : "Enter the IMAP password")}
                    onInput=${(e) => set("password", e.currentTarget.value)} /></label>`}
            <div class="modal-actions">
              ${existing
                ? html`<button type="button" class="danger-button" disabled=${busy} onClick=${disconnect}>${t("Disconnect inbox")}</button>`
                : null}
              <span class="status-spacer"></span>
              <button type="button" class="secondary-button" onClick=${close}>${t("Cancel")}</button>
              <button type="submit" class="primary-button" disabled=${busy || form.host.trim() === "" || form.username.trim() === ""}>
                ${busy ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}
                <span>${t(busy ? "Testing connection…" : "Test and save")}</span></button>
            </div>
          </form>`}
    </section>
    ${help ? html`<${MailboxHelp} t=${t} close=${() => setHelp(false)} />` : null}
    ${closing.question}
  </div>`;
}
