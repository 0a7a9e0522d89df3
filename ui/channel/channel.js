// The interface's only ways to the backend and to the desktop host.
//
// Inside the desktop window the host places its bridge object `window.__QUILLMARSH__` on the page before
// any script runs; every decision here tests exactly that. There is no stand-in backend: outside the
// window nothing answers with made-up data.

import { trackPending } from "./busy.js";

export const OUTSIDE_HOST_TEXT = "Quillmarsh runs inside its desktop window.";
export const EXTERNAL_URL_TEXT = "Only a valid HTTP or HTTPS external URL can be opened.";

function bridge() {
  return window.__QUILLMARSH__;
}

export function isDesktopHost() {
  return Boolean(bridge());
}

// The text a page shows for a failure: an error object's message, otherwise the value as text.
export function failureText(failure) {
  if (failure && typeof failure === "object" && "message" in failure) return String(failure.message);
  return String(failure);
}

function outsideHost() {
  return Promise.reject(new Error(OUTSIDE_HOST_TEXT));
}

// One named command with one argument object. No retry, time-out or cache: the answer is the backend's.
export function invokeCommand(name, args) {
  const host = bridge();
  const argumentObject = args === undefined || args === null ? {} : args;
  if (host) return trackPending(host.invoke(name, argumentObject));
  // The sibling connection exists only in the desktop applications; its settings show this code's text.
  if (name === "email_bridge_command") return Promise.reject("qlmr.desktop");
  return outsideHost();
}

export function isWebAddress(url) {
  return typeof url === "string" && /^https?:\/\//i.test(url);
}

export async function openExternalUrl(url) {
  if (!isWebAddress(url)) throw new Error(EXTERNAL_URL_TEXT);
  if (isDesktopHost()) {
    await invokeCommand("open_external_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

// Open a file or a folder; answers the path, or null when cancelled.
export function showOpenDialog({ directory = false, title } = {}) {
  const host = bridge();
  if (!host) return outsideHost();
  const options = Object.freeze({ directory: Boolean(directory), multiple: false, title });
  return host.open(options);
}

// Save a file; answers the path, or null when cancelled. `filter` is {name, extension} or absent.
export function showSaveDialog({ defaultPath, filter } = {}) {
  const host = bridge();
  if (!host) return outsideHost();
  const options = { defaultPath };
  if (filter) options.filters = [Object.freeze({ name: filter.name, extensions: Object.freeze([filter.extension]) })];
  return host.save(Object.freeze(options));
}

export function setWindowTheme(theme) {
  const host = bridge();
  if (!host) return Promise.resolve();
  return host.setTheme(theme);
}

// Listens to a backend event; answers, once the host registered it, the function that releases it.
export function listenHostEvent(event, handler) {
  const host = bridge();
  if (!host) return outsideHost();
  return host.listen(event, handler);
}

// The yes/no question before a deleting or discarding action. In the desktop window the host answers the
// page's standard confirmation prompt with a native modal question; the page acts only on yes.
export function confirmAction(question) {
  return window.confirm(question) === true;
}

// The sender chooses the name: the save dialog must not be led to a hidden file such as ".bashrc", into
// another folder, or to a name that control or direction characters disguise.
const UNSAFE_NAME_CHARACTERS = /[\p{Cc}\u200e\u200f\u202a-\u202e\u2066-\u2069<>:"|?*]/gu;
// Other format characters (zero-width spaces and joiners, byte-order marks, tag characters) and line or
// paragraph separators show nothing or break the line in a name.
const INVISIBLE_NAME_CHARACTERS = /[\p{Cf}\p{Zl}\p{Zp}]/gu;

// How an incoming attachment is offered for saving: the name after the last slash or backslash, without
// control, direction or reserved characters (each becomes "_"), other format characters and line or
// paragraph separators, leading dots and spaces or trailing dots and spaces ("attachment" when nothing is left), and one filter when the part after the last dot is 1 to 12
// letters or digits. The backend writes whatever path the user then chooses.
export function attachmentSaveOptions(filename) {
  const text = String(filename ?? "");
  const last = text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
  const base =
    last.replace(UNSAFE_NAME_CHARACTERS, "_").replace(INVISIBLE_NAME_CHARACTERS, "").replace(/^[\s.]+|[\s.]+$/gu, "") ||
    "attachment";
  const dot = base.lastIndexOf(".");
  const extension = dot < 0 ? "" : base.slice(dot + 1).toLowerCase();
  const options = { defaultPath: base };
  if (/^[a-z0-9]{1,12}$/.test(extension)) options.filter = { name: "Attachment file", extension };
  return options;
}
