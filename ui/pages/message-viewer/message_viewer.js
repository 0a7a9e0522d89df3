// Incoming mail is untrusted HTML: it is rebuilt as a separate document with its own policy and shown in a
// sandboxed frame where nothing runs, submits or navigates; web links go through a confirmation dialog.
import { html, useState, useEffect, useMemo, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { isDesktopHost, listenHostEvent, openExternalUrl } from "../../channel/channel.js";
import DOMPurify from "../../vendor/purify.js";
import { ident, tokenize, tokenTypes } from "../../vendor/csstree.js";

// Removed with everything inside them. `template` is among them: a declarative shadow root would come to
// life in the frame with content that the steps below never saw.
const REMOVED_ELEMENTS = [
  "script", "noscript", "iframe", "frame", "frameset", "object", "embed", "applet", "form", "input", "button",
  "textarea", "select", "option", "meta", "base", "link", "svg", "math", "video", "audio", "source", "track",
  "template",
];
const REMOVED_ATTRIBUTES = ["srcdoc", "action", "formaction", "ping", "background", "lowsrc", "srcset"];
export const BLOCKED_MARKER = "data-remote-image-blocked";
const EXTERNAL_LINK_EVENT = "quillmarsh-external-link";

// Remote images stay blocked until the reader asks for them: the policy then admits http and https images.
export function framePolicy(remoteImages) {
  const images = remoteImages ? "data: cid: https: http:" : "data: cid:";
  return (
    "default-src 'none'; img-src " + images + "; style-src 'unsafe-inline'; script-src 'none'; font-src data:; " +
    "base-uri 'none'; form-action 'none'"
  );
}

const FRAME_STYLE =
  "html{color-scheme:light}body{margin:0;padding:2px;color:#2f263a;background:#fff;font:14px/1.6 Arial,sans-serif;" +
  "overflow-wrap:anywhere}img{max-width:100%;height:auto}[data-remote-image-blocked]{display:inline-block;" +
  "min-width:180px;min-height:42px;border:1px dashed #c9bfd8;background:#f5f2f8;color:#72677e}table{max-width:100%}" +
  "pre{white-space:pre-wrap}blockquote{margin-inline:0;padding-left:14px;border-left:3px solid #ded5ec}";

function isRemoteUrl(value) {
  return value.startsWith("https://") || value.startsWith("http://");
}

export function isAllowedUrl(url, isImage) {
  const value = String(url ?? "").trim().toLowerCase();
  if (isImage && (value.startsWith("data:image/") || value.startsWith("cid:"))) return true;
  if (value.startsWith("mailto:")) return !isImage;
  return isRemoteUrl(value);
}

// CSS is read with css-tree's tokenizer, which splits it as the style engine does (escapes, quoting,
// comments, unclosed strings and calls), and written back from its own tokens. What is removed leaves a
// space, so the tokens on either side of it cannot join into a new one.
const FETCHING_NAMES = ["url", "image", "cross-fade", "src", "element", "expression"];
const BINDING_PROPERTIES = ["behavior", "-moz-binding"];
const SPACE = { type: tokenTypes.WhiteSpace, text: " " };

function tokensOf(css) {
  const tokens = [];
  tokenize(css, (type, start, end) => tokens.push({ type, text: css.slice(start, end) }));
  return tokens;
}

// A name as the engine reads it: escapes decoded, ASCII letters lowered.
function nameOf(token) {
  let text = token.text;
  if (token.type === tokenTypes.Function) text = text.slice(0, -1);
  if (token.type === tokenTypes.AtKeyword) text = text.slice(1);
  return ident.decode(text).replace(/[A-Z]/g, (letter) => letter.toLowerCase());
}

const isFetchingName = (token) => FETCHING_NAMES.some((name) => nameOf(token).includes(name));
// Markup comment wrappers count as blank too: a style sheet's engine skips them between rules.
const BLANK_TYPES = new Set([tokenTypes.WhiteSpace, tokenTypes.Comment, tokenTypes.CDO, tokenTypes.CDC]);
const isBlank = (token) => BLANK_TYPES.has(token.type);

const CLOSER_OF = new Map([
  [tokenTypes.Function, tokenTypes.RightParenthesis],
  [tokenTypes.LeftParenthesis, tokenTypes.RightParenthesis],
  [tokenTypes.LeftSquareBracket, tokenTypes.RightSquareBracket],
  [tokenTypes.LeftCurlyBracket, tokenTypes.RightCurlyBracket],
]);

// The index after the block or call opened at `at`: past its matching closer, or the end when it is never
// closed (the engine then reads everything after it as its content).
function skipBlock(tokens, at) {
  const expected = [CLOSER_OF.get(tokens[at].type)];
  let i = at + 1;
  for (; i < tokens.length && expected.length; i++) {
    const type = tokens[i].type;
    if (CLOSER_OF.has(type)) expected.push(CLOSER_OF.get(type));
    else if (type === expected.at(-1)) expected.pop();
  }
  return i;
}

// Where a call that fetches an address starts at `at` (url(), image(), image-set() and their prefixed or
// renamed forms, also with a comment before the parenthesis), the index after it; otherwise -1.
function fetchingCallEnd(tokens, at) {
  const token = tokens[at];
  if (token.type === tokenTypes.Url || token.type === tokenTypes.BadUrl) return at + 1;
  if (token.type === tokenTypes.Function) return isFetchingName(token) ? skipBlock(tokens, at) : -1;
  if (token.type !== tokenTypes.Ident || !isFetchingName(token)) return -1;
  let next = at + 1;
  while (next < tokens.length && isBlank(tokens[next])) next++;
  return next < tokens.length && tokens[next].type === tokenTypes.LeftParenthesis ? skipBlock(tokens, next) : -1;
}

// An import rule, or a behaviour binding, goes whole.
function dropsWhole(tokens, from, to) {
  const first = tokens.slice(from, to).find((token) => !isBlank(token));
  if (!first) return false;
  if (first.type === tokenTypes.Ident) return BINDING_PROPERTIES.includes(nameOf(first));
  if (first.type !== tokenTypes.AtKeyword) return false;
  return nameOf(first).includes("import");
}

// Where the first fetching call of a statement starts, or -1. One inside another call or block counts from
// the statement's start: what came before it would be left open and swallow what follows.
function firstFetch(tokens, from, to) {
  let depth = 0;
  for (let i = from; i < to; i++) {
    if (fetchingCallEnd(tokens, i) >= 0) return depth > 0 ? from : i;
    const type = tokens[i].type;
    if (CLOSER_OF.has(type)) depth++;
    else if (depth > 0 && (type === tokenTypes.RightParenthesis || type === tokenTypes.RightSquareBracket || type === tokenTypes.RightCurlyBracket)) depth--;
  }
  return -1;
}

// One list of statements (declarations, rules, at-rules) from `at` up to the closer of the enclosing block
// or the end; returns where it stopped. A statement ends at a semicolon, or after its block.
function cleanStatements(tokens, at, out) {
  let i = at;
  while (i < tokens.length && tokens[i].type !== tokenTypes.RightCurlyBracket) {
    const start = i;
    let blockAt = -1;
    while (i < tokens.length) {
      const type = tokens[i].type;
      if (type === tokenTypes.Semicolon) {
        i += 1;
        break;
      }
      if (type === tokenTypes.RightCurlyBracket) break;
      if (type === tokenTypes.LeftCurlyBracket) {
        blockAt = i;
        break;
      }
      i = CLOSER_OF.has(type) ? skipBlock(tokens, i) : i + 1;
    }
    const preludeEnd = blockAt < 0 ? i : blockAt;
    const fetch = firstFetch(tokens, start, preludeEnd);
    // A declaration keeps what comes before its first fetching call; a rule whose prelude holds one goes.
    if (dropsWhole(tokens, start, preludeEnd) || (fetch >= 0 && blockAt >= 0)) {
      if (blockAt >= 0) i = skipBlock(tokens, blockAt);
      out.push(SPACE);
      continue;
    }
    if (fetch >= 0) {
      out.push(...tokens.slice(start, fetch), SPACE);
      if (tokens[i - 1]?.type === tokenTypes.Semicolon && i - 1 >= fetch) out.push(tokens[i - 1]);
      continue;
    }
    out.push(...tokens.slice(start, preludeEnd));
    if (blockAt < 0) continue;
    out.push(tokens[blockAt]);
    const inner = cleanStatements(tokens, blockAt + 1, out);
    if (inner < tokens.length) out.push(tokens[inner]);
    i = inner + 1;
  }
  return i;
}

// Import rules and behaviour bindings are removed whole; a call that fetches something takes the rest of
// its declaration with it (all that follows, when it is never closed).
export function cleanCss(css) {
  const tokens = tokensOf(String(css ?? ""));
  const out = [];
  for (let i = 0; i < tokens.length; i++) {
    i = cleanStatements(tokens, i, out);
    // A stray closer at the top level stays: it keeps the statements on either side of it apart.
    if (i < tokens.length) out.push(tokens[i]);
  }
  return out.map((token) => token.text).join("");
}

// A style sheet's text as the frame may hold it: without markup comment wrappers, and emptied when it
// still holds a "<", which could end the element once the document is parsed again.
function cleanStyleSheet(css) {
  // The wrappers go before the cleaning: taken out afterwards, they could join the tokens around them.
  const text = cleanCss(String(css ?? "").replaceAll("<!--", "").replaceAll("-->", ""));
  return text.includes("<") ? "" : text;
}

function blockImage(element, blockedText) {
  element.removeAttribute("src");
  element.setAttribute(BLOCKED_MARKER, "true");
  if (!element.getAttribute("alt")) element.setAttribute("alt", blockedText);
}

function cidKey(source) {
  let key = source.slice(4).trim();
  if (key.startsWith("<")) key = key.slice(1);
  if (key.endsWith(">")) key = key.slice(0, -1);
  return key.toLowerCase();
}

// What one sanitizing pass needs in the element hook.
let pass = null;

const viewerPurifier = DOMPurify(window);
viewerPurifier.addHook("uponSanitizeElement", (node, data) => {
  if (data.tagName === "style") node.textContent = cleanStyleSheet(node.textContent);
});
viewerPurifier.addHook("uponSanitizeAttribute", (node, data) => {
  if (data.attrName === "style") data.attrValue = cleanCss(data.attrValue);
});
viewerPurifier.addHook("afterSanitizeAttributes", (element) => {
  if (element.nodeType !== 1 || !pass) return;
  if (element.hasAttribute("href") && !isAllowedUrl(element.getAttribute("href"), false)) element.removeAttribute("href");
  const tag = element.localName;
  if (tag === "a" || tag === "area") {
    element.setAttribute("target", "_blank");
    element.setAttribute("rel", "noopener noreferrer nofollow");
  }
  if (tag !== "img") return;
  let src = element.getAttribute("src") ?? "";
  if (src.toLowerCase().startsWith("cid:")) {
    const key = cidKey(src);
    if (!Object.prototype.hasOwnProperty.call(pass.images, key)) {
      blockImage(element, pass.blockedText);
      return;
    }
    src = pass.images[key];
    element.setAttribute("src", src);
  }
  const remote = isRemoteUrl(src.trim().toLowerCase());
  if (src !== "" && (!isAllowedUrl(src, true) || (remote && !pass.remoteImages))) blockImage(element, pass.blockedText);
});

const VIEWER_CONFIG = Object.freeze({
  FORBID_TAGS: REMOVED_ELEMENTS,
  ADD_FORBID_CONTENTS: REMOVED_ELEMENTS,
  FORBID_ATTR: REMOVED_ATTRIBUTES,
  ALLOW_UNKNOWN_PROTOCOLS: false,
});

// `remoteImages` false (the default) blocks http and https images as well, so opening a message tells its
// sender nothing; true applies the plain rule. The message's head, and any style sheet in it, is dropped.
export function sanitizeEmailHtml(source, blockedText, inlineImages = {}, remoteImages = false) {
  const images = inlineImages instanceof Map ? Object.fromEntries(inlineImages) : inlineImages ?? {};
  pass = { images, blockedText, remoteImages };
  let body;
  try {
    body = viewerPurifier.sanitize(String(source ?? ""), VIEWER_CONFIG);
  } finally {
    pass = null;
  }
  return (
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">" +
    "<meta http-equiv=\"Content-Security-Policy\" content=\"" + framePolicy(remoteImages) + "\">" +
    "<style>" + FRAME_STYLE + "</style></head><body>" + body + "</body></html>"
  );
}

// Whether the message holds an http or https image that the blocking step held back.
export function hasRemoteImages(source) {
  const parsed = new DOMParser().parseFromString(String(source ?? ""), "text/html");
  return [...parsed.querySelectorAll("img[src]")].some((image) => isRemoteUrl(image.getAttribute("src").trim().toLowerCase()));
}

export function isPreviewableType(contentType) {
  const type = String(contentType ?? "").toLowerCase();
  return (
    type.startsWith("image/") ||
    type.startsWith("text/") ||
    ["application/pdf", "application/json", "application/xml", "application/javascript"].includes(type)
  );
}

export function formatFileSize(bytes) {
  const value = Number(bytes) || 0;
  if (value < 1024) return value + " B";
  if (value < 1048576) return Math.round(value / 1024) + " KB";
  return (value / 1048576).toFixed(1) + " MB";
}

export function MessageHtmlFrame({ html: source, title, inlineImages, onExternalUrl, translate, remoteImages = false }) {
  const frame = useRef(null);
  const blockedText = translate("Remote image blocked");
  const documentText = useMemo(
    () => sanitizeEmailHtml(source, blockedText, inlineImages, remoteImages),
    [source, inlineImages, blockedText, remoteImages],
  );
  const external = useRef(onExternalUrl);
  external.current = onExternalUrl;
  useEffect(() => {
    const element = frame.current;
    if (!element) return undefined;
    let attached = null;
    const onClick = (event) => {
      let target = event.target;
      if (target && target.nodeType !== 1) target = target.parentElement;
      const anchor = target?.closest?.("a[href], area[href]");
      if (!anchor) return;
      // No link opens from the frame itself; a web link goes through the confirmation.
      event.preventDefault();
      const href = anchor.getAttribute("href").trim();
      if (!/^https?:\/\//i.test(href)) return;
      event.stopPropagation();
      external.current?.(href);
    };
    const detach = () => {
      attached?.removeEventListener("click", onClick, true);
      attached = null;
    };
    const onLoad = () => {
      detach();
      attached = element.contentDocument;
      attached?.addEventListener("click", onClick, true);
    };
    element.addEventListener("load", onLoad);
    if (element.contentDocument?.readyState === "complete" && element.contentDocument.body) onLoad();
    return () => {
      element.removeEventListener("load", onLoad);
      detach();
    };
  }, [documentText]);
  // The desktop window's engine runs no listener in a frame without scripts: there a link click reaches
  // the window's new-window policy instead (which pop-ups let it ask), and the window hands the address
  // back as an event. The window opens no new window and connects nowhere before the user confirms.
  useEffect(() => {
    if (!isDesktopHost()) return undefined;
    let release = null;
    let gone = false;
    listenHostEvent(EXTERNAL_LINK_EVENT, (event) => {
      const url = String(event?.payload?.url ?? "");
      if (/^https?:\/\//i.test(url)) external.current?.(url);
    }).then(
      (stop) => {
        if (gone) stop();
        else release = stop;
      },
      () => {},
    );
    return () => {
      gone = true;
      release?.();
    };
  }, []);
  return html`<div class="reader-html-body">
    <iframe ref=${frame} class="reader-html-frame" title=${title} srcdoc=${documentText}
      sandbox="allow-same-origin allow-popups" referrerpolicy="no-referrer"></iframe>
  </div>`;
}

const COPY_TIMEOUT = 600;
const COPIED_MILLISECONDS = 1800;
const COPY_FAILED = "Unable to copy the external URL.";

function copyWithClipboard(text) {
  const clipboard = navigator.clipboard;
  if (!clipboard?.writeText) return Promise.reject(new Error(COPY_FAILED));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(COPY_FAILED)), COPY_TIMEOUT);
    clipboard.writeText(text).then(
      () => {
        clearTimeout(timer);
        resolve();
      },
      (error) => {
        clearTimeout(timer);
        reject(error ?? new Error(COPY_FAILED));
      },
    );
  });
}

function copyWithTextArea(text) {
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.style.cssText = "position:fixed;top:0;left:0;opacity:0;pointer-events:none";
  document.body.appendChild(area);
  try {
    area.select();
    if (!document.execCommand("copy")) throw new Error(COPY_FAILED);
  } finally {
    area.remove();
  }
}

export async function copyExternalUrl(text) {
  try {
    await copyWithClipboard(text);
  } catch (first) {
    try {
      copyWithTextArea(text);
    } catch {
      throw first;
    }
  }
}

export function ExternalUrlDialog({ url, translate, onClose, onError }) {
  const [opening, setOpening] = useState(false);
  const [copiedAt, setCopiedAt] = useState(0);
  useEffect(() => {
    if (!copiedAt) return undefined;
    const timer = setTimeout(() => setCopiedAt(0), COPIED_MILLISECONDS);
    return () => clearTimeout(timer);
  }, [copiedAt]);
  const copy = async () => {
    try {
      await copyExternalUrl(url);
      setCopiedAt(Date.now());
    } catch (error) {
      onError(error);
    }
  };
  const open = async () => {
    if (opening) return;
    setOpening(true);
    try {
      await openExternalUrl(url);
      onClose();
    } catch (error) {
      onError(error);
    } finally {
      setOpening(false);
    }
  };
  const copied = copiedAt !== 0;
  return html`<div class="modal-backdrop external-url-backdrop" role="presentation"
    onMouseDown=${(event) => event.target === event.currentTarget && !opening && onClose()}>
    <section class="modal external-url-modal" role="dialog" aria-modal="true" aria-labelledby="external-url-title">
      <header class="modal-header">
        <div><h2 id="external-url-title">External URL</h2>
          <p>This link opens a website outside Quillmarsh. Check the address before continuing.</p></div>
        <button type="button" class="icon-button" aria-label="Close" title="Close" disabled=${opening} onClick=${onClose}>
          <${Icon} name="x" size=${18} />
        </button>
      </header>
      <div class="modal-body external-url-body">
        <span class="field-label">Full URL</span>
        <button type="button" class=${copied ? "external-url-copy is-copied" : "external-url-copy"} title=${url}
          aria-label="Click to copy the full URL" onClick=${copy}>
          <code data-i18n-skip>${url}</code>
          <small>${copied ? translate("URL copied.") : translate("Click to copy")}</small>
        </button>
      </div>
      <footer class="modal-actions">
        <button type="button" class="secondary-button" disabled=${opening} onClick=${onClose}>Cancel</button>
        <button type="button" class="primary-button" disabled=${opening} onClick=${open}>
          ${opening
            ? html`<${Icon} name="refresh" size=${16} className="is-spinning" /><span>Opening…</span>`
            : html`<span>Open now</span>`}
        </button>
      </footer>
    </section>
  </div>`;
}

const TEXT_TYPES = ["application/json", "application/xml", "application/javascript"];

function decodeBase64(data) {
  const binary = atob(String(data ?? ""));
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

export function AttachmentPreviewDialog({ attachment, content, loading, translate, onClose, onDownload }) {
  const [objectUrl, setObjectUrl] = useState(null);
  const [text, setText] = useState(null);
  useEffect(() => {
    setObjectUrl(null);
    setText(null);
    if (!content) return undefined;
    let made = null;
    try {
      const bytes = decodeBase64(content.base64Data);
      const type = String(content.contentType ?? "").toLowerCase();
      if (type.startsWith("text/") || TEXT_TYPES.includes(type)) {
        setText(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
      } else {
        made = URL.createObjectURL(new Blob([bytes], { type: content.contentType || "application/octet-stream" }));
        setObjectUrl(made);
      }
    } catch {
      setText(translate("Unable to preview this attachment."));
    }
    return () => {
      if (made) URL.revokeObjectURL(made);
    };
  }, [content]);
  const type = String(attachment?.contentType ?? "").toLowerCase();
  let body;
  if (loading) {
    body = html`<div class="attachment-preview-loading"><${Icon} name="refresh" size=${18} className="is-spinning" />
      <span>Loading attachment…</span></div>`;
  } else if (type.startsWith("image/") && objectUrl) {
    body = html`<img class="attachment-preview-image" src=${objectUrl} alt=${attachment.filename} />`;
  } else if (type === "application/pdf" && objectUrl && String(content?.contentType).toLowerCase() === type) {
    // The object is typed as a PDF, never as a page: the browser's viewer shows it, none of our scripts.
    body = html`<iframe class="attachment-preview-frame" src=${objectUrl} title=${attachment.filename}
      referrerpolicy="no-referrer"></iframe>`;
  } else if (text !== null) {
    body = html`<pre class="attachment-preview-text" data-i18n-skip>${text}</pre>`;
  } else {
    body = html`<div class="attachment-preview-empty"><${Icon} name="fileCode" size=${28} />
      <strong>Preview is not available for this file type.</strong>
      <p>Download the attachment to open it with an application on your computer.</p></div>`;
  }
  return html`<div class="modal-backdrop attachment-preview-backdrop" role="presentation"
    onMouseDown=${(event) => event.target === event.currentTarget && onClose()}>
    <section class="modal attachment-preview-modal" role="dialog" aria-modal="true" aria-labelledby="attachment-preview-title">
      <header class="modal-header attachment-preview-header">
        <div><h2 id="attachment-preview-title" data-i18n-skip>${attachment?.filename}</h2>
          <p><span data-i18n-skip>${attachment?.contentType}</span> · ${formatFileSize(attachment?.sizeBytes)}</p></div>
        <button type="button" class="icon-button" aria-label="Close" title="Close" onClick=${onClose}>
          <${Icon} name="x" size=${18} />
        </button>
      </header>
      <div class="modal-body attachment-preview-body">${body}</div>
      <footer class="modal-actions">
        <button type="button" class="secondary-button" onClick=${onClose}>Close</button>
        <button type="button" class="primary-button" onClick=${onDownload}>Download</button>
      </footer>
    </section>
  </div>`;
}
