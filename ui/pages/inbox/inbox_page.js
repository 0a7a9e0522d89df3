// The Inbox: folders and receive accounts on the rail, the message list, the reader with its actions and
// attachments, the synchronisation (by hand and quietly every ten seconds) and the way into compose.
import { html, render, useState, useEffect, useLayoutEffect, useMemo, useRef, useCallback } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { parseStoredTimestamp } from "../../shell/shared.js";
import { translateText } from "../../shell/translation.js";
import { attachmentSaveOptions, invokeCommand, showSaveDialog } from "../../channel/channel.js";
import {
  AttachmentPreviewDialog,
  ExternalUrlDialog,
  MessageHtmlFrame,
  formatFileSize,
  hasRemoteImages,
  isPreviewableType,
} from "../message-viewer/message_viewer.js";
import { MailIcon } from "./mail_icons.js";
import {
  EMPTY_COUNTS,
  FOLDERS,
  canBlockSender,
  canMoveToSpam,
  contentIdKey,
  formatListTime,
  inlineImageParts,
  replyAddress,
  replyPrefill,
  senderInitials,
  syncNotice,
} from "./inbox_rules.js";

export const QUIET_SYNC_MILLISECONDS = 10000;

const ROW_FIELDS = ["senderName", "senderEmail", "toLine", "subject", "snippet", "accountName", "receivedAt", "localFolder",
  "isRead", "isStarred", "isPinned", "isImportant", "sendState"];
function rowSignature(message, selected, busy, language) {
  return JSON.stringify([ROW_FIELDS.map((field) => message[field]), message.attachments?.length ?? 0, selected, busy, language]);
}
const NOT_STORED = "This attachment is not stored locally. Refresh the account and try again.";

function setMobileReader(on) {
  document.querySelector(".workspace")?.classList.toggle("has-mobile-reader", on);
}

// Only where list and reader do not fit side by side does the reader take the list's place; the workspace
// carries the narrow-reader class there alone.
const NARROW_READER_QUERIES = { classic: "(max-width: 940px)", office: "(max-width: 1000px)" };
function narrowReaderQuery() {
  return window.matchMedia(NARROW_READER_QUERIES[document.documentElement.dataset.layout] ?? NARROW_READER_QUERIES.office);
}

// A row's inside is the same for every message up to its texts, marks and button states: it is cloned from
// one template per language and filled in place, far cheaper than building some thirty elements per row
// from vnodes. The row carries the translator's skip marker (nearly all it shows is message data), so its
// few interface texts are translated here.
const rowTemplates = new Map();
function rowTemplate(language) {
  let template = rowTemplates.get(language);
  if (template !== undefined) return template;
  const holder = document.createElement("div");
  render(
    html`<div>
        <div class="message-row-open" role="button" tabindex="0">
        <span class="message-unread-dot" aria-hidden="true"></span>
        <span class="message-avatar" aria-hidden="true" data-i18n-skip></span>
        <div class="message-row-main">
          <div class="message-row-top">
            <strong class="message-sender" data-i18n-skip></strong>
            <time class="message-time" data-i18n-skip></time>
          </div>
          <span class="message-subject" data-i18n-skip></span>
          <span class="message-snippet" data-i18n-skip></span>
          <span class="message-account" data-i18n-skip></span>
        </div>
        </div>
        <div class="message-row-marks">
          <button type="button" class="icon-button message-pin" title=${translateText("Pin to top", language)}
            aria-label=${translateText("Pin to top", language)}><${MailIcon} name="pin" size=${14} /></button>
          <button type="button" class="icon-button message-star" title=${translateText("Add star", language)}
            aria-label=${translateText("Add star", language)}><${MailIcon} name="star" size=${14} /></button>
        </div>
      </div>
      <span class="message-important-mark"><${MailIcon} name="alert" size=${13} /></span>
      <span class="message-attachment-mark"><${MailIcon} name="paperclip" size=${13} /></span>
      <span class="message-subject">${translateText("No subject", language)}</span>`,
    holder,
  );
  const [inside, important, attachment, noSubject] = holder.children;
  // Texts are written into these nodes' data, not by replacing the element's children.
  for (const field of inside.querySelectorAll("[data-i18n-skip]")) field.append(document.createTextNode(""));
  template = { inside, important, attachment, noSubject };
  rowTemplates.set(language, template);
  return template;
}

// Blank row insides cloned ahead, while the page waits for the host, so that drawing a list mostly fills
// rows in. Never more than one list's worth, and only for the current language.
const SPARE_ROWS = 250;
const spare = { language: null, insides: [], scheduled: false };
const whenIdle = (task) => (window.requestIdleCallback ? window.requestIdleCallback(task) : setTimeout(task, 0));

function prepareRows(language) {
  if (spare.language !== language) {
    spare.language = language;
    spare.insides = [];
  }
  if (spare.scheduled || spare.insides.length >= SPARE_ROWS) return;
  spare.scheduled = true;
  whenIdle((deadline) => {
    spare.scheduled = false;
    if (spare.language !== language) return;
    const template = rowTemplate(language);
    // Short slices: an answer arriving meanwhile waits at most a few milliseconds.
    const end = performance.now() + 4;
    while (spare.insides.length < SPARE_ROWS && performance.now() < end && (deadline?.timeRemaining?.() ?? 1) > 0) {
      spare.insides.push(template.inside.cloneNode(true));
    }
    prepareRows(language);
  });
}

function blankInside(language) {
  if (spare.language === language && spare.insides.length > 0) return spare.insides.pop();
  return rowTemplate(language).inside.cloneNode(true);
}

const rowParts = new WeakMap();
// Writes only what differs from what this row last showed.
function fillRow(row, message, busy, language) {
  let parts = rowParts.get(row);
  if (parts === undefined || parts.language !== language) {
    const template = rowTemplate(language);
    const inside = blankInside(language);
    const [open, marks] = inside.children;
    const [, avatar, main] = open.children;
    const [top, subject, snippet, account] = main.children;
    const [pin, star] = marks.children;
    row.replaceChildren(...inside.childNodes);
    parts = {
      language, template, avatar: avatar.firstChild, sender: top.children[0].firstChild, time: top.children[1].firstChild,
      subject, subjectText: subject.firstChild, snippet: snippet.firstChild, account: account.firstChild, marks, pin, star,
      important: null, attachment: null, noSubject: null,
      // What the template already shows.
      shown: { hasSubject: true, important: false, attachment: false, pinned: false, busy: false, starred: false },
    };
    rowParts.set(row, parts);
  }
  // A row that now shows another message gives up the focus it had for the previous one.
  if (parts.id !== message.id) {
    if (parts.id !== undefined && row.contains(document.activeElement)) document.activeElement.blur();
    parts.id = message.id;
  }
  const shown = parts.shown;
  const text = (key, node, value) => {
    const data = value == null ? "" : String(value);
    if (shown[key] === data) return;
    shown[key] = data;
    node.data = data;
  };
  text("avatar", parts.avatar, senderInitials(message.senderName, message.senderEmail));
  text("sender", parts.sender, message.localFolder === "sent" ? message.toLine : message.senderName || message.senderEmail);
  text("time", parts.time, formatListTime(parseStoredTimestamp(message.receivedAt), language));
  const hasSubject = Boolean(message.subject);
  if (shown.hasSubject !== hasSubject) {
    shown.hasSubject = hasSubject;
    parts.noSubject ??= parts.template.noSubject.cloneNode(true);
    if (hasSubject) parts.noSubject.replaceWith(parts.subject);
    else parts.subject.replaceWith(parts.noSubject);
  }
  if (hasSubject) text("subject", parts.subjectText, message.subject);
  text("snippet", parts.snippet, message.snippet);
  // A copy recorded before its server answered: once its data started the message may have left, so it
  // is not sent again; before that ("prepared") nothing left.
  const sendMark = !message.sendState ? ""
    : translateText(message.sendState === "prepared" ? "Not sent" : "May have been sent", language);
  text("account", parts.account, sendMark ? message.accountName + " · " + sendMark : message.accountName);
  const mark = (key, wanted, before) => {
    if (shown[key] === wanted) return;
    shown[key] = wanted;
    parts[key] ??= parts.template[key].cloneNode(true);
    if (wanted) parts.marks.insertBefore(parts[key], before);
    else parts[key].remove();
  };
  mark("attachment", Boolean(message.attachments?.length), parts.pin);
  mark("important", Boolean(message.isImportant), parts.marks.firstChild);
  const toggle = (key, node, on, label) => {
    if (shown[key] === on) return;
    shown[key] = on;
    const translated = translateText(label, language);
    node.setAttribute("title", translated);
    node.setAttribute("aria-label", translated);
    node.firstChild.setAttribute("fill", on ? "currentColor" : "none");
  };
  toggle("pinned", parts.pin, Boolean(message.isPinned), message.isPinned ? "Unpin from top" : "Pin to top");
  toggle("starred", parts.star, Boolean(message.isStarred), message.isStarred ? "Remove star" : "Add star");
  if (shown.busy !== Boolean(busy)) {
    shown.busy = Boolean(busy);
    parts.pin.disabled = shown.busy;
  }
}

function MessageRow({ message, selected, busy, language, open, togglePin, toggleStar }) {
  const row = useRef(null);
  useLayoutEffect(() => fillRow(row.current, message, busy, language));
  const classes = ["message-row"];
  if (selected) classes.push("is-selected");
  if (!message.isRead) classes.push("is-unread");
  if (message.isPinned) classes.push("is-pinned");
  // The row's control opens its message; the arrows move to the row above or below.
  const onKeyDown = (event) => {
    if (!event.target.classList?.contains("message-row-open")) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      open(message);
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      const step = event.key === "ArrowDown" ? "nextElementSibling" : "previousElementSibling";
      let at = event.currentTarget[step];
      while (at && !at.classList.contains("message-row")) at = at[step];
      if (!at) return;
      event.preventDefault();
      at.querySelector(".message-row-open")?.focus();
    }
  };
  // One listener per row: the pin and star buttons act on their own and never open the message.
  const onClick = (event) => {
    const button = event.target.closest?.("button");
    if (button && event.currentTarget.contains(button)) {
      if (button.disabled) return;
      if (button.classList.contains("message-pin")) togglePin(message);
      else if (button.classList.contains("message-star")) toggleStar(message);
      return;
    }
    open(message);
  };
  return html`<div ref=${row} class=${classes.join(" ")} role="listitem" data-message-id=${message.id}
    data-i18n-skip onClick=${onClick} onKeyDown=${onKeyDown}></div>`;
}

function AttachmentList({ attachments, preview, download, translate }) {
  if (!attachments?.length) return null;
  return html`<section class="reader-attachments">
    <h3>${attachments.length} ${attachments.length === 1 ? "attachment" : "attachments"}</h3>
    <ul>
      ${attachments.map((part, index) => {
        const available = part.id != null && part.isAvailable;
        return html`<li key=${part.id ?? "part-" + index} class=${available ? "reader-attachment" : "reader-attachment is-unavailable"}>
          <${MailIcon} name=${String(part.contentType).toLowerCase().startsWith("image/") ? "image" : "file"} size=${18} />
          <div class="reader-attachment-copy">
            <strong data-i18n-skip>${part.filename}</strong>
            <small><span data-i18n-skip>${part.contentType}</span> · ${formatFileSize(part.sizeBytes)}</small>
            ${available ? null : html`<small class="reader-attachment-note">Refresh the account to download this attachment.</small>`}
          </div>
          <button type="button" class="icon-button" disabled=${!available}
            title=${available ? "View attachment" : "Attachment unavailable"}
            aria-label=${translate("View attachment") + ": " + part.filename} onClick=${() => preview(part)}>
            <${MailIcon} name="eye" size=${16} /></button>
          <button type="button" class="icon-button" disabled=${!available}
            title=${available ? "Download attachment" : "Attachment unavailable"}
            aria-label=${translate("Download attachment") + ": " + part.filename} onClick=${() => download(part)}>
            <${MailIcon} name="download" size=${16} /></button>
        </li>`;
      })}
    </ul>
  </section>`;
}

function Reader({ message, account, busy, language, translate, inlineImages, remoteAllowed, remoteInBody, allowRemote, actions }) {
  if (!message) {
    return html`<section class="message-reader is-empty">
      <div class="reader-empty"><${MailIcon} name="envelopeOpen" size=${30} />
        <strong>Select an email to read</strong><p>Choose a message from the inbox list.</p></div>
    </section>`;
  }
  const folder = message.localFolder;
  const address = replyAddress(message);
  const subject = message.subject || "";
  const starLabel = message.isStarred ? "Remove star" : "Add star";
  const pinLabel = message.isPinned ? "Unpin from top" : "Pin to top";
  const importantLabel = message.isImportant ? "Remove from Important" : "Mark as important";
  const hasHtml = String(message.htmlBody ?? "").trim() !== "";
  const remoteHeld = hasHtml && !remoteAllowed && remoteInBody;
  const textBody = message.textBody || message.snippet;
  const received = parseStoredTimestamp(message.receivedAt);
  return html`<section class="message-reader">
    <header class="reader-header">
      <button type="button" class="icon-button reader-back" title="Back to inbox" aria-label="Back to inbox" onClick=${actions.back}>
        <${MailIcon} name="back" size=${16} /></button>
      <div class="reader-title">
        <span class="reader-account" data-i18n-skip>${message.accountName}</span>
        ${subject ? html`<h2 data-i18n-skip>${subject}</h2>` : html`<h2>No subject</h2>`}
      </div>
      <button type="button" class="icon-button message-star" title=${starLabel} aria-label=${starLabel}
        onClick=${() => actions.toggleStar(message)}><${MailIcon} name="star" size=${16} filled=${message.isStarred} /></button>
    </header>
    <div class="reader-sender">
      <span class="message-avatar" aria-hidden="true" data-i18n-skip>${senderInitials(message.senderName, message.senderEmail)}</span>
      <div class="reader-sender-copy">
        <strong data-i18n-skip>${message.senderName || message.senderEmail}</strong>
        <span data-i18n-skip>${message.senderEmail}</span>
      </div>
      <time data-i18n-skip>${Number.isNaN(received.getTime()) ? "" : received.toLocaleString(language)}</time>
    </div>
    <div class="reader-recipients">
      <span><span>To:</span> <span data-i18n-skip>${message.toLine || message.accountEmail}</span></span>
      ${message.ccLine ? html`<span><span>Cc:</span> <span data-i18n-skip>${message.ccLine}</span></span>` : null}
    </div>
    <div class="reader-actions">
      <button type="button" class="primary-button" disabled=${address.trim() === ""} onClick=${() => actions.reply(message)}>
        <${MailIcon} name="reply" size=${16} /><span>Reply</span></button>
      <button type="button" class="secondary-button" onClick=${actions.compose}>
        <${Icon} name="plus" size=${16} /><span>New message</span></button>
      <div class="reader-toolbar" role="toolbar" aria-label="Message actions">
        <button type="button" class="icon-button" title="Mark unread" aria-label="Mark unread" disabled=${busy}
          onClick=${() => actions.markUnread(message)}><${MailIcon} name="mail" size=${16} /></button>
        <button type="button" class="icon-button" title=${pinLabel} aria-label=${pinLabel} disabled=${busy}
          onClick=${() => actions.togglePin(message)}><${MailIcon} name="pin" size=${16} filled=${message.isPinned} /></button>
        <button type="button" class="icon-button" title=${importantLabel} aria-label=${importantLabel} disabled=${busy}
          onClick=${() => actions.toggleImportant(message)}><${MailIcon} name="alert" size=${16} /></button>
        ${canMoveToSpam(folder)
          ? html`<button type="button" class="icon-button" title="Move to Spam" aria-label="Move to Spam" disabled=${busy}
              onClick=${() => actions.spam(message)}><${Icon} name="shield" size=${16} /></button>`
          : null}
        ${canBlockSender(folder)
          ? html`<button type="button" class="icon-button" title="Block sender" aria-label="Block sender" disabled=${busy}
              onClick=${() => actions.block(message)}><${Icon} name="ban" size=${16} /></button>`
          : null}
        ${folder !== "trash"
          ? html`<button type="button" class="icon-button danger-button" title="Delete" aria-label="Delete" disabled=${busy}
              onClick=${() => actions.trash(message)}><${Icon} name="trash" size=${16} /></button>`
          : null}
      </div>
    </div>
    ${account
      ? html`<p class="reader-received-by"><span>${folder === "sent" ? "Sent from" : "Received by"}</span>
          <span data-i18n-skip>${account.fromEmail}</span></p>`
      : null}
    ${remoteHeld
      ? html`<div class="reader-remote-images" role="status">
          <${MailIcon} name="image" size=${16} /><span>Remote image blocked</span>
          <button type="button" class="secondary-button reader-load-remote" onClick=${() => allowRemote(message.id)}>
            <span>Load remote images</span></button>
        </div>`
      : null}
    <div class="reader-body">
      ${hasHtml
        ? html`<${MessageHtmlFrame} key=${message.id + (remoteAllowed ? ":remote" : "")} html=${message.htmlBody}
            title=${translate("HTML message") + ": " + (subject || translate("No subject"))} inlineImages=${inlineImages}
            remoteImages=${remoteAllowed} onExternalUrl=${actions.externalUrl} translate=${translate} />`
        : textBody
          ? html`<pre class="reader-text-body" data-i18n-skip>${textBody}</pre>`
          : html`<p class="reader-text-body">This message has no readable text body.</p>`}
    </div>
    <${AttachmentList} attachments=${message.attachments} preview=${actions.preview} download=${actions.download}
      translate=${translate} />
  </section>`;
}

export function InboxPage({ shell }) {
  const { language, showNotice, showError } = shell;
  const translate = useCallback((text) => translateText(text, language), [language]);
  const [accounts, setAccounts] = useState([]);
  const [messages, setMessages] = useState([]);
  const [counts, setCounts] = useState(EMPTY_COUNTS);
  const [accountFilter, setAccountFilter] = useState(null);
  const [folder, setFolder] = useState("inbox");
  const [readFilter, setReadFilter] = useState("all");
  const [search, setSearch] = useState("");
  const [selectedId, setSelectedId] = useState(null);
  const [loading, setLoading] = useState(true);
  const [synchronising, setSynchronising] = useState(false);
  const [busy, setBusy] = useState(false);
  const [reordering, setReordering] = useState(null);
  const [expanded, setExpanded] = useState(true);
  const [readerMode, setReaderMode] = useState(false);
  const [preview, setPreview] = useState(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [inlineImages, setInlineImages] = useState({});
  const [externalUrl, setExternalUrl] = useState(null);
  const [remoteAllowedId, setRemoteAllowedId] = useState(null);

  const filters = useRef({});
  filters.current = { accountFilter, folder, readFilter, search };
  const reloadRun = useRef(0);
  const firstOfNextList = useRef(false);
  const syncInFlight = useRef(false);
  const busyRef = useRef(false);
  const reorderingRef = useRef(null);
  const mounted = useRef(true);
  const accountsRef = useRef(accounts);
  accountsRef.current = accounts;

  useEffect(() => () => {
    mounted.current = false;
    reloadRun.current += 1;
    setMobileReader(false);
  }, []);
  useEffect(() => {
    const narrow = narrowReaderQuery();
    const apply = () => setMobileReader(readerMode && narrow.matches);
    apply();
    narrow.addEventListener("change", apply);
    return () => narrow.removeEventListener("change", apply);
  }, [readerMode]);
  // Idle time (mostly while a list is on its way) readies blank rows for the next list drawn.
  useEffect(() => prepareRows(language));

  // A newer reload replaces an older one: only the newest run's answers reach the page. A reload is sent
  // at once beside one still asking the host (whose answers are then dropped), so a keystroke never waits
  // for the answer of the one before; while two ask, of those waiting only the newest is sent.
  const inFlight = useRef([]);
  const reload = useCallback(async (showLoading = false) => {
    const run = ++reloadRun.current;
    if (showLoading) setLoading(true);
    while (inFlight.current.length >= 2) {
      await Promise.race(inFlight.current.map((asking) => asking.catch(() => {})));
      if (run !== reloadRun.current) return;
    }
    const { accountFilter: accountId, folder: chosen, readFilter: read, search: text } = filters.current;
    const request = Promise.all([
      invokeCommand("list_imap_accounts", {}),
      invokeCommand("list_incoming_emails", { accountId, search: text, unreadOnly: read === "unread", folder: chosen }),
      invokeCommand("list_inbox_folder_counts", { accountId }),
    ]);
    inFlight.current.push(request);
    try {
      const [listed, found, folderCounts] = await request;
      if (run !== reloadRun.current) return;
      setAccounts(listed ?? []);
      setMessages(found ?? []);
      setCounts({ ...EMPTY_COUNTS, ...folderCounts });
      const first = firstOfNextList.current;
      firstOfNextList.current = false;
      setSelectedId((current) => {
        if (!first && current !== null && found.some((message) => message.id === current)) return current;
        return found.length ? found[0].id : null;
      });
    } catch (error) {
      if (run === reloadRun.current) showError(error);
    } finally {
      inFlight.current = inFlight.current.filter((asking) => asking !== request);
      if (run === reloadRun.current) setLoading(false);
    }
  }, [showError]);

  // Before the browser paints: a keystroke's reload is the newest at once, so a reload finishing meanwhile
  // sends this one and not the one it replaced.
  useLayoutEffect(() => {
    reload(true);
  }, [accountFilter, folder, readFilter, search, reload]);

  const reloadCounts = useCallback(async () => {
    try {
      const folderCounts = await invokeCommand("list_inbox_folder_counts", { accountId: filters.current.accountFilter });
      if (mounted.current) setCounts({ ...EMPTY_COUNTS, ...folderCounts });
    } catch (error) {
      if (mounted.current) showError(error);
    }
  }, [showError]);

  const synchronise = useCallback(
    async (quiet) => {
      if (syncInFlight.current) return;
      if (accountsRef.current.length === 0) {
        if (!quiet) {
          showNotice("Add a receive account before synchronizing the inbox.", true);
          shell.navigate("Accounts");
        }
        return;
      }
      syncInFlight.current = true;
      if (!quiet) setSynchronising(true);
      try {
        // Asked for by the user, a pass tries once more what earlier passes left on the server as too large.
        const args = { accountId: filters.current.accountFilter, ...(quiet ? {} : { retrySkipped: true }) };
        const outcome = await invokeCommand("sync_imap_accounts", args);
        if (!mounted.current) return;
        await reload();
        if (!quiet && mounted.current) {
          const notice = syncNotice(outcome);
          showNotice(notice.text, notice.error);
        }
      } catch (error) {
        if (!quiet && mounted.current) showError(error);
      } finally {
        syncInFlight.current = false;
        if (!quiet && mounted.current) setSynchronising(false);
      }
    },
    [reload, showNotice, showError, shell.navigate],
  );

  useEffect(() => {
    const timer = setInterval(() => synchronise(true), QUIET_SYNC_MILLISECONDS);
    return () => clearInterval(timer);
  }, [accountFilter, folder, readFilter, search, accounts.length, synchronise]);

  const selected = useMemo(() => messages.find((message) => message.id === selectedId) ?? null, [messages, selectedId]);
  const remoteInBody = useMemo(() => hasRemoteImages(selected?.htmlBody ?? ""), [selected?.htmlBody]);

  // Inline parts of the selected message, fetched together; any failure leaves them blocked.
  useEffect(() => {
    setInlineImages({});
    setRemoteAllowedId(null);
    if (!selected) return undefined;
    const parts = inlineImageParts(selected);
    if (parts.length === 0) return undefined;
    let current = true;
    Promise.all(parts.map((part) => invokeCommand("get_incoming_attachment_content", { attachmentId: part.id })))
      .then((contents) => {
        if (!current) return;
        const map = {};
        parts.forEach((part, index) => {
          map[contentIdKey(part.contentId)] = "data:" + part.contentType + ";base64," + contents[index].base64Data;
        });
        setInlineImages(map);
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [selectedId]);

  const updateMessage = (id, patch) =>
    setMessages((list) => list.map((message) => (message.id === id ? { ...message, ...patch } : message)));

  const open = useCallback(
    (message) => {
      setSelectedId(message.id);
      setReaderMode(true);
      if (message.isRead) return;
      updateMessage(message.id, { isRead: true });
      setAccounts((list) =>
        list.map((account) =>
          account.smtpAccountId === message.smtpAccountId
            ? { ...account, unreadCount: Math.max(0, (account.unreadCount ?? 0) - 1) }
            : account,
        ),
      );
      invokeCommand("update_incoming_email", { input: { emailId: message.id, isRead: true } }).catch(showError);
    },
    [showError],
  );

  const toggleStar = useCallback(
    async (message) => {
      const isStarred = !message.isStarred;
      updateMessage(message.id, { isStarred });
      try {
        await invokeCommand("update_incoming_email", { input: { emailId: message.id, isStarred } });
        await reloadCounts();
      } catch (error) {
        showError(error);
      }
    },
    [showError, reloadCounts],
  );

  const leave = () => {
    setSelectedId(null);
    setReaderMode(false);
  };

  const messageAction = async (command, args, leaves, notice) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await invokeCommand(command, args);
      if (!mounted.current) return;
      if (leaves) leave();
      await reload();
      showNotice(notice);
    } catch (error) {
      showError(error);
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };
  const update = (message, fields, leaves, notice) =>
    messageAction("update_incoming_email", { input: { emailId: message.id, ...fields } }, leaves, notice);

  const download = async (part) => {
    if (part.id == null || !part.isAvailable) {
      showNotice(NOT_STORED, true);
      return;
    }
    try {
      const options = attachmentSaveOptions(part.filename);
      const chosen = await showSaveDialog(options);
      if (!chosen) return;
      const saved = await invokeCommand("save_incoming_attachment", { attachmentId: part.id, outputPath: chosen });
      showNotice(translate("Attachment saved to") + " " + saved);
    } catch (error) {
      showError(error);
    }
  };

  const previewRun = useRef(0);
  const openPreview = async (part) => {
    const run = ++previewRun.current;
    setPreview({ attachment: part, content: null });
    if (!isPreviewableType(part.contentType)) {
      setPreviewLoading(false);
      return;
    }
    setPreviewLoading(true);
    try {
      const content = await invokeCommand("get_incoming_attachment_content", { attachmentId: part.id });
      if (run === previewRun.current) setPreview((current) => (current ? { ...current, content } : current));
    } catch (error) {
      if (run === previewRun.current) {
        setPreview(null);
        showError(error);
      }
    } finally {
      if (run === previewRun.current) setPreviewLoading(false);
    }
  };
  const closePreview = () => {
    previewRun.current += 1;
    setPreview(null);
    setPreviewLoading(false);
  };

  const compose = (prefill) =>
    shell.openEditor("compose", {
      ...prefill,
      onSent: async () => {
        await Promise.all([refreshSmtpUsage(shell), reload()]);
        showNotice("Email sent successfully.");
      },
    });

  const actions = {
    back: () => setReaderMode(false),
    toggleStar,
    reply: (message) => compose(replyPrefill(message)),
    compose: () => compose({}),
    markUnread: (message) => update(message, { isRead: false }, false, "Message marked as unread."),
    togglePin: (message) =>
      update(message, { isPinned: !message.isPinned }, false, message.isPinned ? "Message unpinned." : "Message pinned to top."),
    toggleImportant: (message) =>
      update(
        message,
        { isImportant: !message.isImportant },
        false,
        message.isImportant ? "Message removed from Important." : "Message marked as important.",
      ),
    spam: (message) => update(message, { localFolder: "spam", isPinned: false }, true, "Message moved to Spam."),
    trash: (message) => update(message, { localFolder: "trash", isPinned: false }, true, "Message moved to Trash."),
    block: (message) =>
      messageAction("block_inbox_sender", { senderEmail: message.senderEmail }, true,
        "Sender blocked and existing messages moved to Spam."),
    externalUrl: (url) => setExternalUrl(url),
    preview: openPreview,
    download,
  };

  const moveAccount = async (index, offset) => {
    const target = index + offset;
    if (reorderingRef.current !== null || target < 0 || target >= accounts.length) return;
    const previous = accounts;
    const next = [...accounts];
    [next[index], next[target]] = [next[target], next[index]];
    reorderingRef.current = next[target].smtpAccountId;
    setReordering(reorderingRef.current);
    setAccounts(next);
    try {
      const saved = await invokeCommand("reorder_imap_accounts", { accountIds: next.map((account) => account.smtpAccountId) });
      if (mounted.current) setAccounts(saved);
    } catch {
      if (mounted.current) {
        setAccounts(previous);
        showNotice("Unable to save the account order. Refresh Accounts and try again.", true);
      }
    } finally {
      reorderingRef.current = null;
      if (mounted.current) setReordering(null);
    }
  };

  // Another folder or account opens at its first message. Until its list arrives the page shows what it
  // showed, rows and reader, so nothing is taken down on the click and the list's request leaves at once;
  // choosing what is already shown only leaves the message.
  const choose = (changes) => {
    if (!changes) return leave();
    firstOfNextList.current = true;
    setReaderMode(false);
  };
  const chooseFolder = (id) => {
    const changes = id !== folder || readFilter !== "all";
    setFolder(id);
    setReadFilter("all");
    choose(changes);
  };
  const chooseAccount = (id) => {
    const changes = id !== accountFilter || readFilter !== "all";
    setAccountFilter(id);
    setReadFilter("all");
    choose(changes);
  };

  // Rows that show the same message the same way are handed back as they were, so a reload redraws only
  // what changed.
  const rowHandlers = useRef({});
  rowHandlers.current = { open, togglePin: actions.togglePin, toggleStar };
  const stableRowHandlers = useMemo(
    () => ({
      open: (message) => rowHandlers.current.open(message),
      togglePin: (message) => rowHandlers.current.togglePin(message),
      toggleStar: (message) => rowHandlers.current.toggleStar(message),
    }),
    [],
  );
  // Rows are kept by place: a new list (a search, another folder) rewrites the texts of the rows already
  // drawn instead of removing them all and building new ones. A keystroke redraws the page long before its
  // list arrives; the rows stand until their inputs change.
  const rowCache = useRef([]);
  const rows = useMemo(() => {
    const previous = rowCache.current;
    const next = messages.map((message, index) => {
      const signature = rowSignature(message, message.id === selectedId, busy, language);
      const cached = previous[index];
      if (cached && cached.id === message.id && cached.signature === signature) return cached;
      const vnode = html`<${MessageRow} key=${index} message=${message} selected=${message.id === selectedId} busy=${busy}
        language=${language} open=${stableRowHandlers.open} togglePin=${stableRowHandlers.togglePin}
        toggleStar=${stableRowHandlers.toggleStar} />`;
      return { id: message.id, signature, vnode };
    });
    rowCache.current = next;
    return next.map((entry) => entry.vnode);
  }, [messages, selectedId, busy, language, stableRowHandlers]);

  const sendingAccount = selected ? shell.smtpAccounts?.find((account) => account.id === selected.smtpAccountId) : null;
  const folderLabel = FOLDERS.find((entry) => entry.id === folder)?.label ?? "Inbox";
  const toggleLabel = expanded ? "Collapse folders" : "Expand folders";

  return html`<div class=${readerMode ? "inbox-page is-reading" : "inbox-page"}>
    <aside class="mailbox-rail">
      <h2 class="mailbox-heading">Folders</h2>
      <nav class="mailbox-folders" aria-label="Mail folders">
        <div class=${folder === "inbox" ? "mailbox-folder is-active" : "mailbox-folder"}>
          <button type="button" class="mailbox-folder-button" onClick=${() => chooseFolder("inbox")}>
            <${MailIcon} name="inbox" size=${16} /><span>Inbox</span><span class="mailbox-count">${counts.inbox}</span>
          </button>
          <button type="button" class="icon-button mailbox-toggle" aria-label=${toggleLabel} title=${toggleLabel}
            onClick=${() => setExpanded(!expanded)}><${MailIcon} name=${expanded ? "up" : "down"} size=${14} /></button>
        </div>
        ${expanded
          ? FOLDERS.slice(1).map(
              (entry) => html`<button type="button" key=${entry.id} data-folder=${entry.id}
                class=${folder === entry.id ? "mailbox-folder mailbox-folder--child is-active" : "mailbox-folder mailbox-folder--child"}
                onClick=${() => chooseFolder(entry.id)}>
                <${MailIcon} name=${entry.icon} size=${15} filled=${entry.id === "starred" && folder === "starred"} />
                <span>${entry.label}</span><span class="mailbox-count">${counts[entry.count]}</span>
              </button>`,
            )
          : null}
      </nav>
      <h2 class="mailbox-heading">Accounts <small>${accounts.length} ${translate("connected")}</small></h2>
      <div class="mailbox-accounts">
        <button type="button" class=${accountFilter === null ? "mailbox-account is-active" : "mailbox-account"}
          onClick=${() => chooseAccount(null)}>
          <span class="message-avatar"><${MailIcon} name="inbox" size=${14} /></span>
          <span class="mailbox-account-copy"><strong>All accounts</strong><small>Every connected account</small></span>
        </button>
        ${accounts.map(
          (account, index) => html`<div key=${account.smtpAccountId}
            class=${accountFilter === account.smtpAccountId ? "mailbox-account is-active" : "mailbox-account"}>
            <button type="button" class="mailbox-account-button" onClick=${() => chooseAccount(account.smtpAccountId)}>
              <span class="message-avatar" data-i18n-skip>${senderInitials(account.accountName, account.email)}</span>
              <span class="mailbox-account-copy">
                <strong data-i18n-skip>${account.accountName}</strong><small data-i18n-skip>${account.email}</small>
                ${account.lastError
                  ? html`<small class="mailbox-account-error" title=${account.lastError}>Connection needs attention</small>`
                  : null}
              </span>
              ${account.unreadCount > 0 ? html`<span class="mailbox-count">${account.unreadCount}</span>` : null}
            </button>
            <span class="mailbox-order">
              <button type="button" class="icon-button" aria-label=${translate("Move account up") + ": " + account.accountName}
                title="Move account up" disabled=${reordering !== null || index === 0} onClick=${() => moveAccount(index, -1)}>
                <${MailIcon} name="up" size=${12} /></button>
              <button type="button" class="icon-button" aria-label=${translate("Move account down") + ": " + account.accountName}
                title="Move account down" disabled=${reordering !== null || index === accounts.length - 1}
                onClick=${() => moveAccount(index, 1)}><${MailIcon} name="down" size=${12} /></button>
            </span>
          </div>`,
        )}
        ${accounts.length === 0 && !loading
          ? html`<div class="mailbox-connect">
              <strong>Connect your first inbox</strong>
              <p>Add a receive account from Accounts to receive messages through IMAP.</p>
              <button type="button" class="secondary-button" onClick=${() => shell.navigate("Accounts")}>Open Accounts</button>
            </div>`
          : null}
      </div>
    </aside>
    <section class="message-list-pane">
      <label class="message-search">
        <${Icon} name="search" size=${16} />
        <input type="search" placeholder="Search emails…" value=${search} onInput=${(event) => setSearch(event.currentTarget.value)} />
      </label>
      <div class="message-list-head">
        <h2>${folderLabel}</h2>
        ${loading && messages.length > 0 ? html`<span class="message-list-loading" role="status">Loading inbox…</span>` : null}
        <div class="message-filters" role="group" aria-label="Message filters">
          <button type="button" class=${readFilter === "all" ? "is-active" : ""} onClick=${() => setReadFilter("all")}>All</button>
          <button type="button" class=${readFilter === "unread" ? "is-active" : ""} onClick=${() => setReadFilter("unread")}>Unread</button>
        </div>
      </div>
      <div class=${loading && messages.length > 0 ? "message-list is-loading" : "message-list"}
        role=${messages.length > 0 ? "list" : undefined} aria-busy=${loading ? "true" : "false"}>
        ${loading && messages.length === 0 ? html`<p class="message-list-state is-loading">Loading inbox…</p>` : null}
        ${!loading && messages.length === 0
          ? html`<div class="message-list-state"><strong>No messages found</strong>
              <p>${search !== "" || readFilter === "unread" ? "Try changing your search or message filter." : "This folder is empty."}</p></div>`
          : rows}
      </div>
    </section>
    <${Reader} message=${selected} account=${sendingAccount} busy=${busy} language=${language} translate=${translate}
      inlineImages=${inlineImages} remoteAllowed=${selected !== null && remoteAllowedId === selected.id} remoteInBody=${remoteInBody}
      allowRemote=${setRemoteAllowedId} actions=${actions} />
    <div class="inbox-floating-actions">
      <button type="button" class="secondary-button" disabled=${synchronising} onClick=${() => synchronise(false)}>
        <${Icon} name="refresh" size=${16} className=${synchronising ? "is-spinning" : undefined} />
        <span>${synchronising ? "Synchronizing…" : "Refresh"}</span>
      </button>
      <button type="button" class="primary-button" onClick=${actions.compose}>
        <${Icon} name="plus" size=${16} /><span>Compose</span></button>
    </div>
    ${preview
      ? html`<${AttachmentPreviewDialog} attachment=${preview.attachment} content=${preview.content} loading=${previewLoading}
          translate=${translate} onClose=${closePreview} onDownload=${() => download(preview.attachment)} />`
      : null}
    ${externalUrl
      ? html`<${ExternalUrlDialog} url=${externalUrl} translate=${translate} onClose=${() => setExternalUrl(null)}
          onError=${showError} />`
      : null}
  </div>`;
}

// A send changes the sending accounts' usage of today.
export async function refreshSmtpUsage(shell) {
  try {
    const smtpAccounts = await invokeCommand("list_smtp_accounts", {});
    shell.setData((previous) => ({ ...previous, smtpAccounts }));
  } catch (error) {
    shell.showError(error);
  }
}
