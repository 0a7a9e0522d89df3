// "Verification tools": one address's syntax and MX check, sending-domain proof through a TXT record,
// an SMTP tester with throw-away credentials, and a generator of synthetic test addresses.
import { html, useState } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame, StatusPill, chooseSavePath } from "../../shell/shared.js";
import { confirmAction, invokeCommand } from "../../channel/channel.js";
import { FileIcon } from "../suppressions/file_icons.js";
import { translateText } from "../../shell/translation.js";

const EMPTY_TESTER = {
  host: "",
  port: 587,
  security: "starttls",
  username: "",
  password: "",
  fromEmail: "",
  recipient: "",
};

function EmailCheckPanel({ shell }) {
  const [email, setEmail] = useState("");
  const [result, setResult] = useState(null);
  const [busy, setBusy] = useState(false);
  const verify = async (event) => {
    event.preventDefault();
    setBusy(true);
    try {
      setResult(await invokeCommand("verify_email", { email }));
    } catch (error) {
      shell.showError(error);
    } finally {
      setBusy(false);
    }
  };
  const invalid = result?.status === "invalid";
  return html`<section class="panel tool-panel email-check-panel">
    <h2>Email verification</h2>
    <p>Checks syntax and the recipient domain’s MX records. It does not perform intrusive mailbox probing.</p>
    <form class="tool-form" onSubmit=${verify}>
      <label class="field"><span>Email address</span>
        <input type="text" placeholder="recipient@example.com" value=${email}
          onInput=${(e) => setEmail(e.currentTarget.value)} />
      </label>
      <button type="submit" class="primary-button" disabled=${busy}>
        <${Icon} name=${busy ? "refresh" : "shieldCheck"} size=${16} className=${busy ? "is-spinning" : undefined} />
        <span>Verify email</span>
      </button>
    </form>
    ${result
      ? html`<div class=${invalid ? "tool-result tool-result--invalid" : "tool-result"} role="status">
          <${Icon} name=${invalid ? "x" : "check"} size=${15} />
          <strong data-i18n-skip>${String(result.status ?? "").toUpperCase()}</strong>${" "}
          <span class="tool-result-detail">${result.detail}</span>
        </div>`
      : null}
  </section>`;
}

function DomainPanel({ shell }) {
  const [domain, setDomain] = useState("");
  const domains = shell.senderDomains ?? [];
  const run = async (action) => {
    try {
      await action();
    } catch (error) {
      shell.showError(error);
    }
  };
  const add = (event) => {
    event.preventDefault();
    const text = domain;
    setDomain("");
    run(async () => {
      await invokeCommand("add_sender_domain", { domain: text });
      await shell.loadWorkspace();
      shell.showNotice("Domain added. Publish its TXT record, then check DNS.");
    });
  };
  const check = (item) =>
    run(async () => {
      const updated = await invokeCommand("check_sender_domain", { domainId: item.id });
      await shell.loadWorkspace();
      shell.showNotice(updated?.status === "verified" ? "Domain ownership verified." : "TXT record not found yet.");
    });
  // Deleting asks first, as every deleting action does.
  const remove = (item) => {
    const question = translateText("Delete the sending domain {{name}}?", shell.language).replace("{{name}}", () => item.domain);
    if (!confirmAction(question)) return;
    run(async () => {
      await invokeCommand("delete_sender_domain", { domainId: item.id });
      await shell.loadWorkspace();
      shell.showNotice("Sending domain deleted.");
    });
  };
  return html`<section class="panel tool-panel tool-panel--wide domain-panel">
    <h2>Sending domain verification</h2>
    <p>Add the generated TXT record to DNS, then check it here. This proves control of the sending domain.</p>
    <form class="inline-form" onSubmit=${add}>
      <input type="text" aria-label="Sending domain" placeholder="example.com" value=${domain}
        onInput=${(e) => setDomain(e.currentTarget.value)} />
      <button type="submit" class="primary-button"><${Icon} name="plus" size=${16} /><span>Add domain</span></button>
    </form>
    <div class="domain-list">
      ${domains.map(
        (item) => html`<div class="domain-row" key=${item.id}>
          <div class="domain-copy">
            <strong data-i18n-skip>${item.domain}</strong>
            <span><span>TXT name: </span><code data-i18n-skip>${item.dnsName}</code></span>
            <span><span>Value: </span><code data-i18n-skip>${item.dnsValue}</code></span>
          </div>
          <${StatusPill} value=${item.status} />
          <button type="button" class="icon-button" title="Check DNS" aria-label="Check DNS" onClick=${() => check(item)}>
            <${Icon} name="refresh" size=${16} />
          </button>
          <button type="button" class="icon-button icon-button--danger" title="Delete domain" aria-label="Delete domain"
            onClick=${() => remove(item)}>
            <${Icon} name="trash" size=${16} />
          </button>
        </div>`,
      )}
    </div>
  </section>`;
}

function SmtpTesterDialog({ form, setForm, close, shell }) {
  const [busy, setBusy] = useState(false);
  const set = (key) => (event) => {
    const value = event.currentTarget.value;
    setForm((previous) => ({ ...previous, [key]: value }));
  };
  const send = async (event) => {
    event.preventDefault();
    setBusy(true);
    try {
      const result = await invokeCommand("test_smtp_credentials", { input: { ...form, port: Number(form.port) } });
      shell.showNotice("SMTP test successful: " + (result?.response ?? ""));
      close();
    } catch (error) {
      shell.showError(error);
    } finally {
      setBusy(false);
    }
  };
  return html`<${ModalFrame} title="SMTP tester"
    description="Quillmarsh will send one test email without storing these credentials." close=${close}>
    <form class="form-grid smtp-tester-form" novalidate onSubmit=${send}>
      <label class="field"><span>SMTP host</span>
        <input type="text" value=${form.host} onInput=${set("host")} /></label>
      <label class="field"><span>Port</span>
        <input type="number" min="1" max="65535" value=${form.port} onInput=${set("port")} /></label>
      <label class="field"><span>Security</span>
        <select value=${form.security} onChange=${set("security")}>
          <option value="starttls">STARTTLS</option>
          <option value="ssl">SSL/TLS</option>
          <option value="none">None</option>
        </select></label>
      <label class="field"><span>Username</span>
        <input type="text" autocomplete="off" value=${form.username} onInput=${set("username")} /></label>
      <label class="field"><span>Password</span>
        <input type="password" autocomplete="new-password" value=${form.password} onInput=${set("password")} /></label>
      <label class="field"><span>From email</span>
        <input type="text" value=${form.fromEmail} onInput=${set("fromEmail")} /></label>
      <label class="field field--wide"><span>Test recipient</span>
        <input type="text" value=${form.recipient} onInput=${set("recipient")} /></label>
      <button type="submit" class="primary-button full-button field--wide" disabled=${busy}>
        <${Icon} name=${busy ? "refresh" : "send"} size=${16} className=${busy ? "is-spinning" : undefined} />
        <span>${busy ? "Sending test…" : "Send SMTP test"}</span>
      </button>
    </form>
  <//>`;
}

function SmtpTesterPanel({ form, setForm, open, setOpen, shell }) {
  return html`<section class="panel tool-panel smtp-tester-panel">
    <h2>SMTP tester</h2>
    <p>Send a live test with temporary SMTP credentials. Credentials entered here are not saved.</p>
    <div class="tool-note"><${Icon} name="shield" size=${15} /><span>Challenge-response testing is enforced</span></div>
    <button type="button" class="secondary-button" onClick=${() => setOpen(true)}>
      <${Icon} name="send" size=${16} /><span>Test Now</span>
    </button>
    ${open ? html`<${SmtpTesterDialog} form=${form} setForm=${setForm} close=${() => setOpen(false)} shell=${shell} />` : null}
  </section>`;
}

function GeneratorPanel({ shell }) {
  const lists = shell.emailLists ?? [];
  const [form, setForm] = useState(() => ({
    count: 25,
    domain: "example.com",
    verify: false,
    listId: lists[0]?.id ?? 0,
    consentSource: "",
    consentConfirmed: false,
  }));
  const [generated, setGenerated] = useState([]);
  const [busy, setBusy] = useState(false);
  const set = (key, value) => setForm((previous) => ({ ...previous, [key]: value }));

  const generate = async (event) => {
    event.preventDefault();
    setBusy(true);
    try {
      const result = await invokeCommand("generate_random_emails", {
        input: { count: Number(form.count), domain: form.domain, verify: form.verify },
      });
      setGenerated(result ?? []);
    } catch (error) {
      shell.showError(error);
    } finally {
      setBusy(false);
    }
  };
  const exportAs = async (format) => {
    try {
      const outputPath = await chooseSavePath("generated-emails." + format, format);
      if (!outputPath) return;
      const written = await invokeCommand("export_generated_emails", { input: { emails: generated, format, outputPath } });
      shell.showNotice("Generated emails exported to " + written);
    } catch (error) {
      shell.showError(error);
    }
  };
  const move = async () => {
    try {
      const count = await invokeCommand("move_generated_emails_to_list", {
        input: { emails: generated.map((item) => item.email), listId: Number(form.listId), consentSource: form.consentSource },
      });
      await shell.loadWorkspace();
      await shell.loadContacts();
      shell.showNotice(count + " generated contacts moved to the selected list.");
    } catch (error) {
      shell.showError(error);
    }
  };
  const invalid = generated.filter((item) => item.verificationStatus === "invalid").length;
  const canMove = Number(form.listId) > 0 && form.consentSource.trim() !== "" && form.consentConfirmed;
  return html`<section class="panel tool-panel tool-panel--wide generator-panel">
    <h2>Email Generator</h2>
    <p>Generate synthetic addresses for testing. Domain verification cannot prove mailbox ownership or consent.</p>
    <form class="form-grid generator-form" novalidate onSubmit=${generate}>
      <label class="field"><span>Number of emails</span>
        <input type="number" min="1" max="5000" value=${form.count} onInput=${(e) => set("count", e.currentTarget.value)} />
      </label>
      <label class="field"><span>Email domain</span>
        <input type="text" value=${form.domain} onInput=${(e) => set("domain", e.currentTarget.value)} />
      </label>
      <label class="toggle-row field--wide">
        <span><strong>Verify generated domain</strong><small>Checks syntax and MX records only.</small></span>
        <input type="checkbox" role="switch" checked=${form.verify} onChange=${(e) => set("verify", e.currentTarget.checked)} />
      </label>
      <button type="submit" class="primary-button" disabled=${busy}>
        <${Icon} name=${busy ? "refresh" : "plus"} size=${16} className=${busy ? "is-spinning" : undefined} />
        <span> Generate emails</span>
      </button>
    </form>
    ${generated.length > 0
      ? html`<div class="generator-results">
          <div class="generator-summary">
            <strong>${generated.length}<span> generated</span></strong>
            <span>${invalid}<span> invalid</span></span>
          </div>
          <ul class="generator-list">
            ${generated.map((item) => html`<li><code data-i18n-skip>${item.email}</code><${StatusPill} value=${item.verificationStatus} /></li>`)}
          </ul>
          <div class="panel-actions">
            ${["txt", "csv"].map(
              (format) => html`<button type="button" class="secondary-button" onClick=${() => exportAs(format)}>
                <${FileIcon} name="download" /><span>${" Export " + format.toUpperCase()}</span>
              </button>`,
            )}
          </div>
          <div class="generator-move form-grid">
            <label class="field"><span>Contact list</span>
              <select value=${String(form.listId)} onChange=${(e) => set("listId", Number(e.currentTarget.value))}>
                <option value="0">Select a list</option>
                ${lists.map((list) => html`<option value=${String(list.id)} data-i18n-skip>${list.name}</option>`)}
              </select>
            </label>
            <label class="field"><span>Consent source</span>
              <input type="text" placeholder="Document the lawful source" value=${form.consentSource}
                onInput=${(e) => set("consentSource", e.currentTarget.value)} />
            </label>
            <label class="toggle-row field--wide">
              <span><strong>I confirm these recipients consented</strong>
                <small>Never use generated addresses for unsolicited email.</small></span>
              <input type="checkbox" role="switch" checked=${form.consentConfirmed}
                onChange=${(e) => set("consentConfirmed", e.currentTarget.checked)} />
            </label>
            <button type="button" class="primary-button" disabled=${!canMove} onClick=${move}>
              <${Icon} name="people" size=${16} /><span>Move to contacts</span>
            </button>
          </div>
        </div>`
      : null}
  </section>`;
}

export function ToolsPage({ shell }) {
  // The tester's fields outlive its dialog (password included) until the page is left.
  const [tester, setTester] = useState(EMPTY_TESTER);
  const [testerOpen, setTesterOpen] = useState(false);
  return html`<div class="tools-grid">
    <${EmailCheckPanel} shell=${shell} />
    <${DomainPanel} shell=${shell} />
    <${SmtpTesterPanel} form=${tester} setForm=${setTester} open=${testerOpen} setOpen=${setTesterOpen} shell=${shell} />
    <${GeneratorPanel} shell=${shell} />
  </div>`;
}
