// Writes and sends one e-mail from a verified sending account: a new message or a reply from the inbox.
import { html, useState, useEffect, useMemo, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { readFileBase64, useDialogClose, useDialogRequests } from "../../shell/shared.js";
import { translateText } from "../../shell/translation.js";
import { failureText } from "../../channel/channel.js";
import { formatFileSize } from "../message-viewer/message_viewer.js";
import { EmailHtmlEditor } from "../message-editor/message_editor.js";
import {
  LOOKUP_DELAY,
  SENT_BUT,
  attachmentRefusal,
  contactName,
  htmlToPlainText,
  placeholderKeys,
  plainTextToHtml,
  splitAddressList,
} from "./compose_rules.js";

function accountLabel(account) {
  return (account.fromName || account.name) + " · " + account.fromEmail;
}

export function ComposeDialog({ smtpAccounts, templates, signatures, contactFields, language, replyTo, replyName,
  replySubject, onClose, onSent, onError, onNotice }) {
  const translate = (text) => translateText(text, language);
  const request = useDialogRequests();
  const eligible = useMemo(() => (smtpAccounts ?? []).filter((account) => account.isActive && account.isVerified), [smtpAccounts]);
  const [accountId, setAccountId] = useState(eligible[0]?.id ?? 0);
  const [to, setTo] = useState(replyTo ?? "");
  const [name, setName] = useState(replyName ?? "");
  const [nameTyped, setNameTyped] = useState(String(replyName ?? "") !== "");
  const [contact, setContact] = useState(null);
  const [lookingUp, setLookingUp] = useState(false);
  const [showCc, setShowCc] = useState(false);
  const [showBcc, setShowBcc] = useState(false);
  const [cc, setCc] = useState("");
  const [bcc, setBcc] = useState("");
  const [subject, setSubject] = useState(replySubject ?? "");
  const [format, setFormat] = useState("rich");
  const [body, setBody] = useState("");
  const [templateId, setTemplateId] = useState("");
  const [signatureId, setSignatureId] = useState(() => {
    const chosen = (signatures ?? []).find((signature) => signature.isDefault);
    return chosen ? String(chosen.id) : "";
  });
  const [attachments, setAttachments] = useState([]);
  const [dragging, setDragging] = useState(false);
  const [sending, setSending] = useState(false);
  const controller = useRef({}).current;
  const picker = useRef(null);
  const nameTypedRef = useRef(nameTyped);
  nameTypedRef.current = nameTyped;

  useEffect(() => {
    if (!eligible.some((account) => account.id === accountId)) setAccountId(eligible[0]?.id ?? 0);
  }, [eligible]);

  // The saved contact of the recipient, looked up once typing has paused.
  const recipient = to.trim().toLowerCase();
  useEffect(() => {
    if (!recipient.includes("@")) {
      setContact(null);
      setLookingUp(false);
      return undefined;
    }
    let current = true;
    const timer = setTimeout(async () => {
      setLookingUp(true);
      try {
        const found = await request("list_contacts", { query: { search: recipient, archived: false, limit: 20 } });
        if (!current) return;
        const match = (found ?? []).find((entry) => String(entry.email ?? "").trim().toLowerCase() === recipient) ?? null;
        setContact(match);
        if (match && !nameTypedRef.current) setName(contactName(match));
      } catch {
        if (current) setContact(null);
      } finally {
        if (current) setLookingUp(false);
      }
    }, LOOKUP_DELAY);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [recipient, nameTyped]);

  const editRecipient = (value) => {
    setTo(value);
    if (contact) setName("");
    setContact(null);
    setNameTyped(false);
  };

  const keys = placeholderKeys(contact, contactFields);
  const insertPlaceholder = (key) => {
    const token = "{{" + key + "}}";
    if (format === "rich" && controller.insertText) controller.insertText(token);
    else setBody((current) => current + token);
  };

  const chooseTemplate = (value) => {
    setTemplateId(value);
    if (value === "") {
      setBody("");
      return;
    }
    const template = (templates ?? []).find((entry) => String(entry.id) === value);
    if (!template) return;
    if (template.templateFormat === "html") {
      setBody(template.htmlContent ?? "");
      setFormat("html");
    } else {
      setBody(plainTextToHtml(template.textContent ?? ""));
      setFormat("rich");
    }
  };

  const addFiles = async (list) => {
    const files = [...(list ?? [])];
    if (files.length === 0) return;
    const refusal = attachmentRefusal(attachments, files);
    if (refusal) {
      onError(new Error(refusal));
      return;
    }
    try {
      const read = await Promise.all(
        files.map(async (file) => ({
          filename: file.name,
          contentType: file.type || "application/octet-stream",
          base64Data: await readFileBase64(file),
          size: file.size,
        })),
      );
      setAttachments((current) => {
        // A second choice made while the first was read is checked again against what is there now.
        if (attachmentRefusal(current, read)) return current;
        return [...current, ...read];
      });
    } catch (error) {
      onError(error);
    }
  };

  const plain = htmlToPlainText(body);
  const canSend = !sending && eligible.length > 0 && to.trim() !== "" && subject.trim() !== "" && plain.trim() !== "";

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    try {
      await request("send_individual_email", {
        input: {
          smtpAccountId: Number(accountId),
          toEmail: to,
          recipientName: name,
          ccEmails: splitAddressList(cc),
          bccEmails: splitAddressList(bcc),
          subject,
          textBody: plain,
          htmlBody: body,
          signatureId: signatureId === "" ? null : Number(signatureId),
          attachments: attachments.map(({ filename, contentType, base64Data }) => ({ filename, contentType, base64Data })),
        },
      });
      await onSent();
      onClose();
    } catch (error) {
      const text = failureText(error);
      if (text.startsWith(SENT_BUT)) {
        // The message left: another press would send a second copy.
        onClose();
        await onSent();
        onNotice(translate(text), true);
      } else {
        onError(error);
      }
    } finally {
      setSending(false);
    }
  };

  const closing = useDialogClose(onClose);
  const dropZoneClasses = dragging ? "compose-file-drop is-dragging" : "compose-file-drop";
  return html`<div class="modal-backdrop" role="presentation" onMouseDown=${closing.onBackdrop}>
    <section class="modal compose-modal" role="dialog" aria-modal="true" aria-labelledby="compose-title" ...${closing.sectionProps}>
      <header class="modal-header compose-heading">
        <${Icon} name="mail" size=${20} />
        <div><h2 id="compose-title">${String(replyTo ?? "") !== "" ? "Reply to message" : "New message"}</h2>
          <p>Send one email through a verified sending account.</p></div>
        <button type="button" class="icon-button" aria-label="Close" title="Close" onClick=${closing.requestClose}><${Icon} name="x" size=${18} /></button>
      </header>
      <div class="modal-body compose-body">
        ${eligible.length === 0
          ? html`<div class="compose-error" role="alert"><strong>No verified sending account</strong>
              <p>Verify an SMTP account before sending an individual email.</p></div>`
          : null}
        <div class="compose-fields">
          <label class="field"><span>From</span>
            <select value=${String(accountId)} onChange=${(event) => setAccountId(Number(event.currentTarget.value))}>
              ${eligible.map((account) => html`<option value=${String(account.id)} data-i18n-skip>${accountLabel(account)}</option>`)}
            </select>
          </label>
          <div class="compose-recipient-row">
            <label class="field"><span>To</span>
              <input type="email" class="compose-to" placeholder="name@example.com" value=${to}
                onInput=${(event) => editRecipient(event.currentTarget.value)} />
            </label>
            <label class="field"><span>Recipient name</span>
              <input type="text" class="compose-name" placeholder="Optional recipient name" value=${name}
                onInput=${(event) => {
                  setName(event.currentTarget.value);
                  setNameTyped(true);
                }} />
            </label>
            <button type="button" class=${showCc ? "secondary-button compose-cc-toggle is-active" : "secondary-button compose-cc-toggle"}
              onClick=${() => setShowCc(!showCc)}>Cc</button>
            <button type="button" class=${showBcc ? "secondary-button compose-bcc-toggle is-active" : "secondary-button compose-bcc-toggle"}
              onClick=${() => setShowBcc(!showBcc)}>Bcc</button>
          </div>
          ${lookingUp
            ? html`<p class="compose-contact-hint"><${Icon} name="refresh" size=${14} className="is-spinning" /><span>Checking Contacts…</span></p>`
            : contact
              ? html`<div class="compose-contact-hint is-match">
                  <p><span>${translate("Saved contact found") + ": "}</span><span data-i18n-skip>${contact.displayName || contact.email}</span></p>
                  <p>Personalization variables will use this contact's saved values.</p>
                  ${keys.length
                    ? html`<div class="compose-placeholders">${keys.map(
                        (key) => html`<button type="button" class="chip-button" data-i18n-skip onClick=${() => insertPlaceholder(key)}>${"{{" + key + "}}"}</button>`,
                      )}</div>`
                    : null}
                </div>`
              : recipient.includes("@")
                ? html`<div class="compose-contact-hint"><p>Contact not found</p>
                    <p>Enter a recipient name to use name-based personalization.</p></div>`
                : null}
          ${showCc
            ? html`<label class="field"><span>Cc</span><input type="text" class="compose-cc" value=${cc}
                placeholder="Separate multiple addresses with commas" onInput=${(event) => setCc(event.currentTarget.value)} /></label>`
            : null}
          ${showBcc
            ? html`<label class="field"><span>Bcc</span><input type="text" class="compose-bcc" value=${bcc}
                placeholder="Separate multiple addresses with commas" onInput=${(event) => setBcc(event.currentTarget.value)} /></label>`
            : null}
          <label class="field"><span>Subject</span>
            <input type="text" class="compose-subject" placeholder="Write a subject…" value=${subject}
              onInput=${(event) => setSubject(event.currentTarget.value)} />
          </label>
        </div>
        <div class="compose-options-grid">
          <label class="field"><span>Email template</span>
            <select class="compose-template" value=${templateId} onChange=${(event) => chooseTemplate(event.currentTarget.value)}>
              <option value="">Blank message</option>
              ${(templates ?? []).map(
                (template) => html`<option value=${String(template.id)} data-i18n-skip>${template.name + " · " +
                  translate(template.templateFormat === "html" ? "HTML" : "Plain text")}</option>`,
              )}
            </select>
          </label>
          <label class="field"><span>Email signature</span>
            <select class="compose-signature" value=${signatureId} onChange=${(event) => setSignatureId(event.currentTarget.value)}>
              <option value="">No signature</option>
              ${(signatures ?? []).map(
                (signature) => html`<option value=${String(signature.id)}>${signature.name +
                  (signature.isDefault ? " · " + translate("Default") : "")}</option>`,
              )}
            </select>
          </label>
        </div>
        <div class="compose-message-panel">
          <div class="compose-format-tabs" role="tablist" aria-label="Message format">
            <button type="button" role="tab" aria-selected=${format === "rich"} class=${format === "rich" ? "is-active" : ""}
              onClick=${() => setFormat("rich")}>Rich text</button>
            <button type="button" role="tab" aria-selected=${format === "html"} class=${format === "html" ? "is-active" : ""}
              onClick=${() => setFormat("html")}>HTML</button>
          </div>
          ${format === "rich"
            ? html`<${EmailHtmlEditor} mode="html" value=${body} onChange=${setBody} hideSource=${true} controller=${controller}
                language=${language} />`
            : html`<textarea class="compose-html-source" spellcheck="false" placeholder="<p>Write your message…</p>"
                value=${body} onInput=${(event) => setBody(event.currentTarget.value)}></textarea>`}
        </div>
        <label class=${dropZoneClasses}
          onDragOver=${(event) => {
            event.preventDefault();
            setDragging(true);
          }}
          onDragLeave=${(event) => {
            if (!event.currentTarget.contains(event.relatedTarget)) setDragging(false);
          }}
          onDrop=${(event) => {
            event.preventDefault();
            setDragging(false);
            addFiles(event.dataTransfer?.files);
          }}>
          <input ref=${picker} type="file" multiple class="sr-only compose-file-input" onChange=${(event) => {
            const chosen = [...event.currentTarget.files];
            event.currentTarget.value = "";
            addFiles(chosen);
          }} />
          <${Icon} name="plus" size=${18} />
          <strong>Attach files</strong>
          <span>Drag and drop files here, or click to browse · 25 MB total</span>
        </label>
        ${attachments.length
          ? html`<ul class="compose-attachments">${attachments.map(
              (item, index) => html`<li key=${index + ":" + item.filename}>
                <${Icon} name="fileCode" size=${16} />
                <span class="compose-attachment-name" data-i18n-skip>${item.filename}</span>
                <small>${formatFileSize(item.size)}</small>
                <button type="button" class="icon-button" title="Remove attachment"
                  aria-label=${translate("Remove attachment") + ": " + item.filename}
                  onClick=${() => setAttachments((current) => current.filter((_, at) => at !== index))}>
                  <${Icon} name="x" size=${14} /></button>
              </li>`,
            )}</ul>`
          : null}
      </div>
      <footer class="modal-actions compose-actions">
        <span class="compose-attachment-count">${attachments.length
          ? attachments.length + " " + translate(attachments.length === 1 ? "attachment" : "attachments")
          : ""}</span>
        <button type="button" class="secondary-button" onClick=${onClose}>Cancel</button>
        <button type="button" class="primary-button compose-send" disabled=${!canSend} onClick=${send}>
          ${sending
            ? html`<${Icon} name="refresh" size=${16} className="is-spinning" /><span>Sending…</span>`
            : html`<${Icon} name="send" size=${16} /><span>Send message</span>`}
        </button>
      </footer>
    </section>
    ${closing.question}
  </div>`;
}
