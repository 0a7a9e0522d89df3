// Adding or editing a sending account. Connection changes are proven by a six-digit code sent through the
// account's own server; name and sender identity alone are saved directly.
import { html, useState } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame, useDialogRequests } from "../../shell/shared.js";
import { failureText, openExternalUrl } from "../../channel/channel.js";
import { lookupCatalogId, translateText } from "../../shell/translation.js";

export const GOOGLE_SMTP_HOST = "smtp.gmail.com";

export function newSmtpForm(settings) {
  return {
    id: null,
    name: "Google Workspace",
    provider: "google",
    host: GOOGLE_SMTP_HOST,
    port: 587,
    security: "starttls",
    username: "",
    password: "",
    fromEmail: "",
    replyToEmail: "",
    fromName: "",
    verificationRecipient: "",
    defaultLimit: Number(settings?.defaultSmtpLimit ?? 500),
  };
}

export function editSmtpForm(account) {
  return {
    id: account.id,
    name: account.name ?? "",
    provider: account.provider ?? "custom",
    host: account.host ?? "",
    port: Number(account.port),
    security: account.security ?? "starttls",
    username: account.username ?? "",
    password: "",
    fromEmail: account.fromEmail ?? "",
    replyToEmail: account.replyToEmail ?? "",
    fromName: account.fromName ?? "",
    verificationRecipient: account.verificationRecipient ?? "",
    defaultLimit: Number(account.defaultLimit),
  };
}

// Whether the form touches what the code proved: then only a new code may save it.
export function connectionChanged(form, saved) {
  if (!saved) return true;
  return (
    form.provider !== saved.provider ||
    form.host.trim() !== String(saved.host ?? "") ||
    Number(form.port) !== Number(saved.port) ||
    form.security !== saved.security ||
    form.username.trim() !== String(saved.username ?? "") ||
    form.password !== "" ||
    form.verificationRecipient.trim().toLowerCase() !== String(saved.verificationRecipient ?? "").toLowerCase() ||
    Number(form.defaultLimit) !== Number(saved.defaultLimit)
  );
}

// The preset and port rules of the provider and security selects.
export function applyFormChange(form, key, value) {
  const next = { ...form, [key]: value };
  if (key === "provider" && value === "google") Object.assign(next, { host: GOOGLE_SMTP_HOST, port: 587, security: "starttls" });
  if (key === "security" && value === "ssl" && Number(form.port) === 587) next.port = 465;
  return next;
}

export const onlyDigits = (text) => String(text ?? "").replace(/\D/g, "").slice(0, 6);

const STATUS_HEADINGS = { sending: "Sending verification email", success: "Send successful", error: "Send failed" };
const STATUS_ICONS = { sending: "refresh", success: "check", error: "alert" };

function StatusBlock({ status, language }) {
  if (!status) return null;
  return html`<div class=${"smtp-status smtp-status--" + status.kind} role="status">
    <${Icon} name=${STATUS_ICONS[status.kind]} size=${18} className=${status.kind === "sending" ? "is-spinning" : undefined} />
    <div><strong>${STATUS_HEADINGS[status.kind]}</strong>
      <p data-i18n-skip>${translateText(status.text, language)}</p></div>
  </div>`;
}

function Field({ label, children, wide }) {
  return html`<label class=${wide ? "field field--wide" : "field"}><span>${label}</span>${children}</label>`;
}

export function SmtpAccountDialog({ saved, settings, language, close, reported, showError }) {
  const request = useDialogRequests();
  const [form, setForm] = useState(() => (saved ? editSmtpForm(saved) : newSmtpForm(settings)));
  const [awaited, setAwaited] = useState(null);
  const [code, setCode] = useState("");
  // No maxlength on the field: it would cut a dropped or pasted "123-456" before the digits are picked
  // out, so every input is cleaned first and then held to six digits.
  const takeCode = (input, text) => {
    const digits = onlyDigits(text);
    input.value = digits;
    setCode(digits);
  };
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState(null);
  const editing = Boolean(saved);
  const direct = editing && !connectionChanged(form, saved);
  const set = (key) => (event) => {
    const raw = event.currentTarget.value;
    const value = ["port", "defaultLimit"].includes(key) ? (raw === "" ? "" : Number(raw)) : raw;
    setForm((current) => applyFormChange(current, key, value));
  };
  const fail = (error) => {
    setStatus({ kind: "error", text: failureText(error) });
    showError(error);
  };

  const requestCode = async () => {
    setBusy(true);
    setStatus({ kind: "sending", text: "Validating the addresses, connecting to the SMTP server, and sending the verification code…" });
    try {
      const input = { ...form, port: Number(form.port), defaultLimit: Number(form.defaultLimit) };
      const started = await request("begin_smtp_verification", { input });
      setForm((current) => ({ ...current, id: started.accountId }));
      setAwaited(started.accountId);
      setCode("");
      setStatus({
        kind: "success",
        text: "SMTP accepted the verification email for " + started.recipient + " (" + started.smtpResponse + "). Check Inbox and Spam.",
      });
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
    }
  };
  const verify = async () => {
    setBusy(true);
    setStatus({ kind: "sending", text: "Checking the verification code…" });
    try {
      await request("confirm_smtp_verification", { input: { accountId: awaited, code } });
      setStatus({ kind: "success", text: "SMTP account verified successfully." });
      await reported("verified");
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
    }
  };
  const saveDirect = async () => {
    setBusy(true);
    try {
      await request("update_smtp_account_metadata", {
        input: { accountId: saved.id, name: form.name, fromEmail: form.fromEmail, replyToEmail: form.replyToEmail, fromName: form.fromName },
      });
      await reported("updated");
    } catch (error) {
      showError(error);
    } finally {
      setBusy(false);
    }
  };
  const openPasswordHelp = async () => {
    try {
      await openExternalUrl(lookupCatalogId("external.googleSmtpPasswordUrl", language));
    } catch (error) {
      showError(error);
    }
  };

  const submit = (event) => {
    event.preventDefault();
    if (direct) saveDirect();
    else requestCode();
  };
  const incomplete = form.name.trim() === "" || form.fromEmail.trim() === "";
  const recipientLine = translateText("A six-digit code was sent through this SMTP server to {{recipient}}.", language)
    .replace("{{recipient}}", form.verificationRecipient);

  return html`<${ModalFrame} title=${editing ? "Edit SMTP account" : "Add and verify SMTP"}
    description=${editing
      ? "Account name and sender identity can be saved directly. SMTP connection changes require verification."
      : "Credentials are tested before the account becomes available to campaigns."}
    close=${close}>
    <${StatusBlock} status=${status} language=${language} />
    ${awaited === null
      ? html`<form class="smtp-form" onSubmit=${submit} autocomplete="off">
          <div class="form-grid two">
            <${Field} label="Account name"><input type="text" value=${form.name} onInput=${set("name")} /><//>
            <${Field} label="Provider"><select value=${form.provider} onChange=${set("provider")}>
              <option value="google">Google / Gmail</option><option value="custom">Custom SMTP</option></select><//>
            <${Field} label="SMTP host"><input type="text" value=${form.host} onInput=${set("host")} /><//>
            <${Field} label="Port"><input type="number" min="1" max="65535" value=${form.port} onInput=${set("port")} /><//>
            <${Field} label="Security"><select value=${form.security} onChange=${set("security")}>
              <option value="starttls">STARTTLS (usually port 587)</option>
              <option value="ssl">SSL/TLS (usually port 465)</option>
              <option value="tls">TLS (legacy saved value)</option>
              <option value="none">None (not recommended)</option></select><//>
            <${Field} label="Daily limit"><input type="number" min="1" value=${form.defaultLimit} onInput=${set("defaultLimit")} /><//>
          </div>
          <${Field} label="Username"><input type="text" value=${form.username} onInput=${set("username")} /><//>
          <div class="field">
            <span class="field-label-with-help"><label for="smtp-password">Password / Google App Password </label>
              ${form.provider === "google"
                ? html`<button type="button" class="field-help-button" title="How to get Google SMTP password"
                    aria-label="How to get Google SMTP password" onClick=${openPasswordHelp}><${Icon} name="help" size=${14} /></button>`
                : null}</span>
            <input id="smtp-password" type="password" autocomplete="new-password" value=${form.password}
              placeholder=${editing ? "Leave blank to keep saved password" : undefined} onInput=${set("password")} />
            ${editing ? html`<small>Leave blank to keep the password already stored in the operating-system vault.</small>` : null}
          </div>
          <div class="form-grid two">
            <${Field} label="From email"><input type="email" value=${form.fromEmail} onInput=${set("fromEmail")} /><//>
            <${Field} label="From name"><input type="text" value=${form.fromName} onInput=${set("fromName")} /><//>
          </div>
          <${Field} label="Reply-To email (optional)"><input type="email" value=${form.replyToEmail} onInput=${set("replyToEmail")} />
            <small>Replies are sent to this address. Leave blank to use the From email.</small><//>
          <${Field} label="Send verification code to"><input type="email" placeholder="An inbox you can access"
            value=${form.verificationRecipient} onInput=${set("verificationRecipient")} /><//>
          ${direct ? html`<p class="smtp-direct-save-note">SMTP connection settings are unchanged. Re-verification is not required.</p>` : null}
          <button type="submit" class="primary-button full-button" disabled=${busy || incomplete}>
            ${busy ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}
            <span>${direct ? (busy ? "Saving…" : "Save account changes") : busy ? "Connecting and sending…" : "Test SMTP and send code"}</span>
          </button>
        </form>`
      : html`<div class="verification-step">
          <div class="verification-art"><${Icon} name="mail" size=${28} /></div>
          <h3>Enter the verification code</h3>
          <p data-i18n-skip>${recipientLine}</p>
          <input class="code-input" type="text" inputmode="numeric" placeholder="000000" value=${code}
            aria-label="Enter the verification code"
            onInput=${(event) => takeCode(event.currentTarget, event.currentTarget.value)}
            onPaste=${(event) => {
              event.preventDefault();
              takeCode(event.currentTarget, event.clipboardData?.getData("text"));
            }} />
          <button type="button" class="primary-button full-button" disabled=${busy || !/^\d{6}$/.test(code)} onClick=${verify}>
            ${busy ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}
            <span>${busy ? "Checking code…" : "Verify and add account"}</span></button>
          <button type="button" class="text-button" disabled=${busy} onClick=${requestCode}>Send a new code</button>
        </div>`}
  <//>`;
}
