// Small pieces every page shares: dialog frame, status pill, metric tile, time stamps, save paths, files.
import { html, useCallback, useEffect, useLayoutEffect, useRef, useState } from "./toolkit.js";
import { Icon } from "./icons.js";
import { invokeCommand, isDesktopHost, showSaveDialog } from "../channel/channel.js";
import { translateText } from "./translation.js";

const DISCARD_QUESTION = "Discard what you entered in this dialog?";

function pageLanguage() {
  return document.documentElement.lang || "en";
}

// Asked over the dialog itself, so the answers can say what they do; Escape and a press beside it keep.
function DiscardQuestion({ keep, discard }) {
  const keepButton = useRef(null);
  useLayoutEffect(() => keepButton.current?.focus(), []);
  const language = pageLanguage();
  return html`<div class="modal-backdrop modal-backdrop--nested" role="presentation"
    onMouseDown=${(event) => event.target === event.currentTarget && keep()}>
    <section class="modal discard-question" role="alertdialog" aria-modal="true" aria-label=${translateText(DISCARD_QUESTION, language)}
      data-i18n-skip>
      <p>${translateText(DISCARD_QUESTION, language)}</p>
      <div class="modal-actions">
        <button type="button" class="secondary-button" ref=${keepButton} data-dialog-escape onClick=${keep}>
          ${translateText("Keep", language)}</button>
        <button type="button" class="danger-button" onClick=${discard}>${translateText("Discard", language)}</button>
      </div>
    </section>
  </div>`;
}

// How every dialog closes. The close button, Escape and a press on the backdrop close at once until the
// user has typed or chosen something in it (or `unsaved` says the dialog holds unsaved work); then only
// after the discard question is answered. Cancel-like buttons call `close` itself and close at once.
// Spread `sectionProps` on the dialog's section, render `question` beside it.
export function useDialogClose(close, unsaved = false) {
  const edited = useRef(false);
  const [asking, setAsking] = useState(false);
  const markEdited = () => {
    edited.current = true;
  };
  const requestClose = () => {
    if (!close) return;
    if (edited.current || unsaved) setAsking(true);
    else close();
  };
  return {
    requestClose,
    markEdited,
    sectionProps: { onInput: markEdited, onChange: markEdited, onDrop: markEdited },
    onBackdrop: (event) => {
      if (event.target === event.currentTarget) requestClose();
    },
    question: asking
      ? html`<${DiscardQuestion} keep=${() => setAsking(false)} discard=${() => {
          setAsking(false);
          close?.();
        }} />`
      : null,
  };
}

// A request started in a dialog belongs to it: once the dialog is gone its answer is dropped (the promise
// never settles), so nothing outside the dialog changes after it closed. The bridge cannot stop a command
// the host has started; what the command does in the backend still happens.
export function useDialogRequests() {
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  return useCallback(
    (name, args) =>
      new Promise((resolve, reject) => {
        invokeCommand(name, args).then(
          (value) => open.current && resolve(value),
          (error) => open.current && reject(error),
        );
      }),
    [],
  );
}

// Escape acts on the topmost dialog: its own Escape answer when it has one, else its header's close button.
function topmostDialog() {
  let top = null;
  let topLayer = -Infinity;
  for (const dialog of document.querySelectorAll('[role="dialog"][aria-modal="true"], [role="alertdialog"][aria-modal="true"]')) {
    if (dialog.getClientRects().length === 0) continue;
    let layer = 0;
    for (let at = dialog; at && at !== document.body; at = at.parentElement) {
      const z = Number.parseInt(getComputedStyle(at).zIndex, 10);
      if (Number.isFinite(z)) layer = Math.max(layer, z);
    }
    // Later in the document draws above at the same layer.
    if (layer >= topLayer) {
      top = dialog;
      topLayer = layer;
    }
  }
  return top;
}

function closeTopmostDialog(event) {
  if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
  const dialog = topmostDialog();
  const buttons = dialog?.querySelectorAll(":scope > header > button.icon-button");
  const close = dialog?.querySelector("[data-dialog-escape]") ?? buttons?.[buttons.length - 1];
  if (!close || close.disabled) return;
  event.preventDefault();
  close.click();
}
if (typeof document !== "undefined") document.addEventListener("keydown", closeTopmostDialog);

// The keyboard stays with the topmost dialog, whichever page or frame drew it: on open the focus moves to
// its first field (or its primary button), Tab and Shift+Tab cycle inside it, the page behind is inert,
// and on close the focus goes back to the element that opened it, or to the page's heading once that is gone.
const EDITABLE = '[contenteditable]:not([contenteditable="false"])';
const FOCUSABLE = `a[href], button, input:not([type="hidden"]), select, textarea, iframe, summary, [tabindex], ${EDITABLE}`;
const FIELD = `input:not([type="hidden"]), select, textarea, ${EDITABLE}`;

// WebKit reports tabIndex -1 for an editable box without a tabindex of its own, though Tab reaches it.
const inTabOrder = (element) => element.tabIndex >= 0 || (element.matches(EDITABLE) && !element.hasAttribute("tabindex"));

function tabStops(dialog) {
  const stops = [...dialog.querySelectorAll(FOCUSABLE)].filter((element) =>
    !element.disabled && inTabOrder(element) && !element.closest("[inert]") && element.getClientRects().length > 0
    && getComputedStyle(element).visibility === "visible");
  // A group of radio buttons is one stop: its checked button, else its first.
  return stops.filter((element) => {
    if (element.type !== "radio" || !element.name || element.checked) return true;
    const group = stops.filter((other) => other.type === "radio" && other.name === element.name && other.form === element.form);
    return !group.some((other) => other.checked) && group[0] === element;
  });
}

function focusInto(dialog) {
  const stops = tabStops(dialog);
  const inBody = stops.filter((element) => !element.closest(".modal-header"));
  const first = inBody.find((element) => element.matches(FIELD) && getComputedStyle(element).opacity !== "0")
    ?? inBody.find((element) => element.matches(".primary-button"))
    ?? inBody[0] ?? stops[0];
  const target = first ?? dialog;
  if (!first) dialog.tabIndex = -1;
  target.focus();
  placedFocus = target;
}

// A dialog whose fields come with its loaded data: until the user moves, the focus goes on to its first field.
function firstFieldArrived(dialog) {
  if (document.activeElement !== placedFocus || placedFocus?.matches(FIELD)) return;
  if (tabStops(dialog).some((element) => element.matches(FIELD) && !element.closest(".modal-header"))) focusInto(dialog);
}

function focusPageHeading() {
  const heading = document.querySelector(".workspace-header h1") ?? document.querySelector("h1");
  if (!heading) return;
  if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
  heading.focus();
}

const openDialogs = new Map();
let placedFocus = null;
const madeInert = new Set();
let focusedNow = null;
let focusedBefore = null;

function shownDialogs() {
  return [...document.querySelectorAll('[role="dialog"][aria-modal="true"], [role="alertdialog"][aria-modal="true"]')]
    .filter((dialog) => dialog.getClientRects().length > 0);
}

// Everything beside the path from the dialog up to the body, and nothing the page made inert itself.
// Notices stay live: they tell of what the dialog did.
const KEPT_LIVE = 'script, style, template, [role="status"], [role="alert"], [aria-live]';
function holdPageBehind(top) {
  const wanted = new Set();
  for (let at = top; at && at !== document.body && at.parentElement; at = at.parentElement) {
    for (const sibling of at.parentElement.children) {
      if (sibling !== at && !sibling.matches(KEPT_LIVE)) wanted.add(sibling);
    }
  }
  for (const element of madeInert) {
    if (!wanted.has(element)) {
      element.inert = false;
      madeInert.delete(element);
    }
  }
  for (const element of wanted) {
    if (madeInert.has(element) || element.inert) continue;
    element.inert = true;
    madeInert.add(element);
  }
}

function usable(element) {
  return element?.isConnected && element !== document.body && !element.closest("[inert]") && element.getClientRects().length > 0;
}

function followDialogs() {
  if (openDialogs.size === 0 && !document.querySelector('[aria-modal="true"]')) return;
  const closedOpeners = [];
  for (const [dialog, opener] of [...openDialogs]) {
    if (dialog.isConnected && dialog.getClientRects().length > 0) continue;
    openDialogs.delete(dialog);
    closedOpeners.push(opener);
  }
  const opened = [];
  for (const dialog of shownDialogs()) {
    if (openDialogs.has(dialog)) continue;
    // A dialog that focused a control of its own while it was drawn was opened from the one focused before.
    let opener = dialog.contains(focusedNow) ? focusedBefore : document.activeElement;
    if (!usable(opener) && closedOpeners.length > 0) opener = closedOpeners.at(-1);
    openDialogs.set(dialog, opener);
    opened.push(dialog);
  }
  const top = topmostDialog();
  holdPageBehind(top);
  if (top && top.contains(document.activeElement)) return firstFieldArrived(top);
  if (top && opened.includes(top)) return focusInto(top);
  if (closedOpeners.length === 0) return;
  const opener = closedOpeners.at(-1);
  if (usable(opener) && (!top || top.contains(opener))) opener.focus();
  else if (top) focusInto(top);
  else focusPageHeading();
}

function keepTabInside(event) {
  // Some keyboard maps name Shift+Tab's key (ISO_Left_Tab) nothing the engine knows; its code is still Tab's.
  const tab = event.key === "Tab" || event.code === "Tab" || event.keyCode === 9;
  if (!tab || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  const dialog = topmostDialog();
  if (!dialog) return;
  // Every step is taken here, not only the last: the engines differ in what their own Tab passes over.
  const stops = tabStops(dialog);
  const at = stops.indexOf(document.activeElement);
  let next = dialog;
  if (stops.length > 0 && event.shiftKey) next = stops[at <= 0 ? stops.length - 1 : at - 1];
  else if (stops.length > 0) next = stops[at < 0 || at === stops.length - 1 ? 0 : at + 1];
  event.preventDefault();
  next.focus();
}

if (typeof document !== "undefined" && typeof MutationObserver !== "undefined") {
  document.addEventListener("focusin", (event) => {
    if (event.target === focusedNow) return;
    focusedBefore = focusedNow;
    focusedNow = event.target;
  });
  document.addEventListener("keydown", keepTabInside);
  // WebKit matches no :focus on a frame whose own document took the focus: the frame then carries a class
  // that the focus rule rings.
  let focusedFrame = null;
  const markFocusedFrame = () => {
    const frame = document.activeElement?.localName === "iframe" ? document.activeElement : null;
    if (frame === focusedFrame) return;
    focusedFrame?.classList.remove("has-frame-focus");
    frame?.classList.add("has-frame-focus");
    focusedFrame = frame;
  };
  window.addEventListener("blur", () => setTimeout(markFocusedFrame));
  window.addEventListener("focus", markFocusedFrame);
  document.addEventListener("focusin", markFocusedFrame);
  const start = () => new MutationObserver(followDialogs).observe(document.body, { childList: true, subtree: true });
  if (document.body) start();
  else document.addEventListener("DOMContentLoaded", start);
}

export function ModalFrame({ title, description, close, content, children, wide = false, unsaved = false }) {
  const closing = useDialogClose(close, unsaved);
  return html`<div class="modal-backdrop" role="presentation" onMouseDown=${closing.onBackdrop}>
    <section class=${wide ? "modal modal--wide" : "modal"} role="dialog" aria-modal="true" aria-label=${title}
      ...${closing.sectionProps}>
      <header class="modal-header">
        <div><h2>${title}</h2>${description ? html`<p>${description}</p>` : null}</div>
        <button type="button" class="icon-button" aria-label="Close" title="Close" onClick=${closing.requestClose}>
          <${Icon} name="x" size=${18} />
        </button>
      </header>
      <div class="modal-body">${content ?? children}</div>
    </section>
    ${closing.question}
  </div>`;
}

// The pager's buttons and its "Page n of m" between them.
export function PagerButtons({ page, pages, setPage, className }) {
  return html`<div class=${className}>
    <button type="button" class="icon-button" aria-label="Previous page" disabled=${page <= 1}
      onClick=${() => setPage(page - 1)}><span aria-hidden="true">‹</span></button>
    <span>${`Page ${page} of ${pages}`}</span>
    <button type="button" class="icon-button" aria-label="Next page" disabled=${page >= pages}
      onClick=${() => setPage(page + 1)}><span aria-hidden="true">›</span></button>
  </div>`;
}

export function StatusPill({ value }) {
  const text = String(value ?? "");
  return html`<span class=${"status-pill status-pill--" + text}>${text.replace("_", " ")}</span>`;
}

export function MetricCard({ label, value, detail }) {
  const shown = typeof value === "number" ? value.toLocaleString() : value;
  return html`<div class="metric"><span>${label}</span><strong>${shown}</strong><small>${detail}</small></div>`;
}

// Backend time stamps are UTC texts without a zone ("2026-07-31 09:15:00"); read them as UTC.
export function parseStoredTimestamp(text) {
  let value = String(text ?? "");
  if (!value.includes("T")) value = value.replace(" ", "T");
  if (!/(z|[+-]\d{2}:\d{2})$/i.test(value)) value += "Z";
  return new Date(value);
}

// Dates and times in the interface language (the document's), whatever locale the system has.
export const formatDateTime = (date, language = pageLanguage()) => date.toLocaleString(language);
export const formatDate = (date, language = pageLanguage()) => date.toLocaleDateString(language);
export const formatTime = (date, language = pageLanguage()) => date.toLocaleTimeString(language);

const SAVE_FILTER_NAMES = { xlsx: "Excel workbook", html: "HTML email", txt: "Plain-text email" };

// The path for an export: the native save dialog inside the host (null when cancelled), else the name.
export async function chooseSavePath(suggestedName, kind) {
  if (!isDesktopHost()) return suggestedName;
  const filter = { name: SAVE_FILTER_NAMES[kind] ?? "CSV file", extension: kind };
  const chosen = await showSaveDialog({ defaultPath: suggestedName, filter });
  return chosen ?? null;
}

export function readFileDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("Unable to read " + file.name + "."));
    reader.readAsDataURL(file);
  });
}

export async function readFileBase64(file) {
  const url = await readFileDataUrl(file);
  const comma = url.indexOf(",");
  return comma < 0 ? "" : url.slice(comma + 1);
}

export function escapeHtml(text) {
  return String(text ?? "").replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;");
}

const STANDARD_MERGE_FIELDS = [
  "first_name", "last_name", "display_name", "email", "phone", "address", "postcode", "country",
  "country_code", "company", "job_title", "birthday", "language", "language_code", "currency",
  "tax_number", "lead_source", "consent", "notes", "product", "purpose",
];

export function mergeFieldNames(customFields, contacts) {
  const names = [...STANDARD_MERGE_FIELDS];
  for (const field of customFields ?? []) if (!field.archived) names.push(field.key);
  for (const contact of contacts ?? []) names.push(...Object.keys(contact.customFields ?? {}));
  return [...new Set(names)];
}
