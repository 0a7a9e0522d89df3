// Incoming mail is untrusted HTML: it is rebuilt as a separate document with its own policy and shown in a
// sandboxed frame where nothing runs, submits or navigates; web links go through a confirmation dialog.
import { html, useState, useEffect, useMemo, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { isDesktopHost, listenHostEvent, openExternalUrl } from "../../channel/channel.js";
import DOMPurify from "../../vendor/purify.js";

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

// CSS escapes spell out what they stand for (`\75 rl(` is `url(`), so the removals below see the words the
// style engine sees; escaped quotes, backslashes and line ends stay escaped to keep strings whole.
function unescapeCss(css) {
  return css.replace(/\\([0-9a-f]{1,6})[ \t\n\f]?|\\\r\n?|\\([^\n\r\f0-9a-f])/gi, (whole, hex, other) => {
    if (hex === undefined && other === undefined) return whole;
    let character = other;
    if (hex !== undefined) {
      const code = parseInt(hex, 16);
      character = code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? "\ufffd" : String.fromCodePoint(code);
    }
    return /["'\\\n\r\f]/.test(character) ? "\\" + character : character;
  });
}

// Calls that fetch an address, whether it is written as url(…) or as a plain string.
const REMOTE_CALLS = /(?:url|image-set|-webkit-image-set|image|cross-fade|-webkit-cross-fade|src|expression)\s*\([^()]*\)/gi;

// Import rules, calls that fetch or run something, and behaviour bindings are removed; what is left of a
// nested call is invalid CSS and ignored. Comments go first: they may split a word the engine joins.
export function cleanCss(css) {
  let text = unescapeCss(String(css ?? "").replace(/\/\*[\s\S]*?(?:\*\/|$)/g, ""));
  for (let before = ""; before !== text; ) {
    before = text;
    text = text
      .replace(/@import[^;]*;?/gi, "")
      .replace(REMOTE_CALLS, "")
      .replace(/(?:behavior|-moz-binding)\s*:[^;]*;?/gi, "");
  }
  return text;
}

// A style sheet's text as the frame may hold it: without markup comment wrappers, and emptied when it
// still holds a "<", which could end the element once the document is parsed again.
function cleanStyleSheet(css) {
  const text = cleanCss(css).replaceAll("<!--", "").replaceAll("-->", "");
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
