// The one editor for e-mail bodies: a visual canvas driven by the web view's editing commands, with an
// HTML source view, or a plain-text canvas. Hosts insert tokens at the remembered caret through `controller`.
import { html, useState, useLayoutEffect, useRef } from "../../shell/toolkit.js";
import { translateText } from "../../shell/translation.js";
import DOMPurify from "../../vendor/purify.js";

export const TEXT_STYLES = [
  ["normal", "Normal text", "font-size:16px;font-weight:400;line-height:1.5"],
  ["h1", "Heading 1", "font-size:32px;font-weight:700;line-height:1.2"],
  ["h2", "Heading 2", "font-size:28px;font-weight:700;line-height:1.25"],
  ["h3", "Heading 3", "font-size:24px;font-weight:700;line-height:1.3"],
  ["h4", "Heading 4", "font-size:20px;font-weight:700;line-height:1.35"],
  ["h5", "Heading 5", "font-size:18px;font-weight:700;line-height:1.4"],
  ["h6", "Heading 6", "font-size:16px;font-weight:700;line-height:1.45"],
];

const SIZES = ["25%", "50%", "75%", "100%"];

export function normaliseUrl(text) {
  const url = String(text ?? "").trim();
  return /^(https?:|mailto:|cid:|data:image\/)/i.test(url) ? url : "https://" + url;
}

export function escapeAttribute(text) {
  return String(text ?? "")
    .replaceAll("&", "&amp;")
    .replaceAll('"', "&quot;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;");
}

export function imageMarkup(url, alt, size) {
  return `<img src="${escapeAttribute(normaliseUrl(url))}" alt="${escapeAttribute(alt)}" style="display:block;width:${size};max-width:100%;height:auto;border:0;margin:12px auto">`;
}

export function buttonMarkup(text, url, size) {
  const style = `display:inline-block;width:${size};max-width:100%;padding:13px 18px;border-radius:7px;background:#563a9c;color:#ffffff;font-family:Arial,sans-serif;font-weight:700;text-align:center;text-decoration:none;box-sizing:border-box`;
  return `<a href="${escapeAttribute(normaliseUrl(url))}" style="${style}">${escapeAttribute(text)}</a>`;
}

// Elements that would act on the application's own document (navigate it, change its base address, load
// or run something) once outside HTML sits in the canvas; removed with their content.
const ACTIVE_ELEMENTS = [
  "script", "meta", "base", "link", "form", "iframe", "frame", "frameset", "object", "embed", "applet", "noscript",
  "template",
];

const canvasPurifier = DOMPurify(window);
const CANVAS_CONFIG = Object.freeze({
  FORBID_TAGS: ACTIVE_ELEMENTS,
  ADD_FORBID_CONTENTS: ACTIVE_ELEMENTS,
  FORBID_ATTR: ["formaction", "srcdoc", "ping"],
  ADD_ATTR: ["target"],
  // A message that opens with a style sheet keeps it (muted) instead of losing it to a parsed head.
  FORCE_BODY: true,
});

// The HTML the canvas may show for outside content; nothing in it loads or runs while it is cleaned.
export function cleanCanvasHtml(source) {
  return canvasPurifier.sanitize(String(source ?? ""), CANVAS_CONFIG);
}

// A message's style sheet would restyle the whole window; it stays in the markup, switched off.
function muteStyleSheets(canvas) {
  for (const style of canvas.querySelectorAll("style")) if (style.sheet) style.sheet.disabled = true;
}

function Glyph({ text }) {
  // Drawn, not written: the button's name is what it does, and no text of the glyph stands beside it.
  return html`<span class="editor-glyph" aria-hidden="true" data-glyph=${text}></span>`;
}

export function EmailHtmlEditor({ mode = "html", value = "", onChange, hideSource = false, controller, language }) {
  const plain = mode === "plain";
  const [source, setSource] = useState(false);
  const [size, setSize] = useState("50%");
  const [textStyle, setTextStyle] = useState("normal");
  const canvasRef = useRef(null);
  const sourceRef = useRef(null);
  const saved = useRef(null);
  const latest = useRef({});
  const showingSource = !plain && source && !hideSource;
  latest.current = { plain, showingSource, value: String(value ?? ""), onChange, size, language };

  const say = (text) => translateText(text, latest.current.language ?? document.documentElement.lang ?? "en");

  // The canvas follows the value only while the user is not typing in it. It is filled before the
  // browser paints: a canvas shown empty for a frame (back from the source view, just mounted) would
  // take an insertion or a keystroke as the whole message.
  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || showingSource) return;
    if (canvas === document.activeElement || canvas.contains(document.activeElement)) return;
    const text = String(value ?? "");
    if (plain) {
      if (canvas.innerText !== text) canvas.textContent = text;
    } else {
      const cleaned = cleanCanvasHtml(text);
      if (canvas.innerHTML !== cleaned) {
        canvas.innerHTML = cleaned;
        muteStyleSheets(canvas);
      }
    }
  }, [plain, showingSource, value]);

  const content = () => (latest.current.plain ? canvasRef.current.innerText : canvasRef.current.innerHTML);
  const emit = () => latest.current.onChange?.(content());

  const remember = () => {
    const canvas = canvasRef.current;
    const selection = window.getSelection();
    if (!canvas || !selection || selection.rangeCount === 0) return;
    const range = selection.getRangeAt(0);
    if (canvas.contains(range.commonAncestorContainer)) saved.current = range.cloneRange();
  };

  const restore = () => {
    const canvas = canvasRef.current;
    let range = saved.current;
    if (!range || !canvas.contains(range.commonAncestorContainer)) {
      range = document.createRange();
      range.selectNodeContents(canvas);
      range.collapse(false);
      saved.current = range;
    }
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  };

  const run = (command, argument = null, settle) => {
    canvasRef.current.focus();
    restore();
    document.execCommand(command, false, argument);
    settle?.();
    emit();
    remember();
  };

  // The editing command re-writes inline styles of what it inserts; every inserted element gets back the
  // style attribute it was given, so inserted markup stays as written. Hosts may insert stored HTML
  // (a signature, a quoted body), so it is cleaned like any outside HTML.
  const insertMarkup = (markup) => {
    const template = document.createElement("template");
    template.innerHTML = cleanCanvasHtml(markup);
    const styles = [];
    for (const element of template.content.querySelectorAll("*")) {
      element.setAttribute("data-editor-insert", String(styles.length));
      styles.push(element.getAttribute("style"));
    }
    run("insertHTML", template.innerHTML, () => {
      for (const element of canvasRef.current.querySelectorAll("[data-editor-insert]")) {
        const style = styles[Number(element.getAttribute("data-editor-insert"))];
        element.removeAttribute("data-editor-insert");
        if (style === null || style === undefined) element.removeAttribute("style");
        else element.setAttribute("style", style);
      }
      muteStyleSheets(canvasRef.current);
    });
  };

  const insert = (text, asHtml) => {
    const state = latest.current;
    if (state.showingSource) {
      const area = sourceRef.current;
      const start = area?.selectionStart ?? state.value.length;
      const end = area?.selectionEnd ?? start;
      const next = state.value.slice(0, start) + text + state.value.slice(end);
      state.onChange?.(next);
      setTimeout(() => {
        const field = sourceRef.current;
        if (!field) return;
        field.focus();
        field.setSelectionRange(start + text.length, start + text.length);
      }, 0);
      return;
    }
    if (!canvasRef.current) return;
    if (asHtml && !state.plain) insertMarkup(text);
    else run("insertText", text);
  };

  if (controller) {
    controller.insertText = (text) => insert(String(text ?? ""), false);
    controller.insertHtml = (markup) => insert(String(markup ?? ""), true);
  }

  const applyTextStyle = (choice) => {
    setTextStyle(choice);
    const style = TEXT_STYLES.find(([key]) => key === choice);
    const canvas = canvasRef.current;
    canvas.focus();
    restore();
    const selection = window.getSelection();
    const range = selection.getRangeAt(0);
    if (range.collapsed) return;
    const span = document.createElement("span");
    span.setAttribute("style", style[2]);
    span.dataset.textStyle = choice;
    span.appendChild(range.extractContents());
    range.insertNode(span);
    const inside = document.createRange();
    inside.selectNodeContents(span);
    selection.removeAllRanges();
    selection.addRange(inside);
    saved.current = inside.cloneRange();
    emit();
  };

  const addLink = () => {
    const answer = window.prompt(say("Enter the link URL"));
    if (answer) run("createLink", answer);
  };

  const addImage = () => {
    const url = window.prompt(say("Enter the public image URL"));
    if (!url || !url.trim()) return;
    const alt = window.prompt(say("Enter alternative text for the image")) ?? "";
    insertMarkup(imageMarkup(url, alt, latest.current.size));
  };

  const addButton = () => {
    const text = window.prompt(say("Enter the button text"), "Learn more");
    if (!text || !text.trim()) return;
    const url = window.prompt(say("Enter the button link URL"), "https://");
    if (!url || !url.trim()) return;
    insertMarkup(buttonMarkup(text, url, latest.current.size));
  };

  // Toolbar buttons keep the canvas selection: their mouse press does not take the focus.
  const keep = (event) => event.preventDefault();
  const tool = (label, glyph, action) =>
    html`<button type="button" class="editor-tool" title=${label} aria-label=${label} onMouseDown=${keep}
      onClick=${action}><${Glyph} text=${glyph} /></button>`;

  if (showingSource) {
    return html`<div class="message-editor message-editor--source">
      <div class="editor-toolbar">
        <span class="editor-mode-label">HTML source</span>
        <button type="button" class="editor-tool editor-tool--text" title="Return to visual editor"
          onClick=${() => setSource(false)}><${Glyph} text="◧" /> Visual</button>
      </div>
      <textarea ref=${sourceRef} class="editor-source" spellcheck="false" value=${String(value ?? "")}
        onInput=${(event) => onChange?.(event.currentTarget.value)}></textarea>
    </div>`;
  }

  return html`<div class="message-editor">
    <div class="editor-toolbar">
      ${plain
        ? null
        : html`${tool("Bold", "B", () => run("bold"))}${tool("Italic", "I", () => run("italic"))}
          ${tool("Underline", "U", () => run("underline"))}
          <span class="toolbar-divider"></span>
          <select class="heading-select" aria-label="Text style" title="Text style" value=${textStyle}
            onChange=${(event) => applyTextStyle(event.currentTarget.value)}>
            ${TEXT_STYLES.map(([key, label]) => html`<option value=${key}>${label}</option>`)}
          </select>
          ${tool("Bullet list", "•", () => run("insertUnorderedList"))}
          ${tool("Numbered list", "1.", () => run("insertOrderedList"))}
          ${tool("Add link", "↗", addLink)}${tool("Insert image", "▣", addImage)}${tool("Insert button", "▭", addButton)}
          <select class="element-size-select" aria-label="Inserted element size" title="Inserted element size"
            value=${size} onChange=${(event) => setSize(event.currentTarget.value)}>
            ${SIZES.map((key) => html`<option value=${key}>${key + " width"}</option>`)}
          </select>
          <span class="toolbar-divider"></span>`}
      ${tool("Undo", "↶", () => run("undo"))}${tool("Redo", "↷", () => run("redo"))}
      <span class="editor-mode-label">${plain ? "Plain text editor" : "Visual editor"}</span>
      ${!plain && !hideSource
        ? html`<button type="button" class="editor-tool editor-tool--text" title="Edit HTML source" onMouseDown=${keep}
            onClick=${() => setSource(true)}><${Glyph} text="</>" /> Source</button>`
        : null}
    </div>
    <div ref=${canvasRef} class=${"editor-canvas editor-canvas--" + (plain ? "plain" : "html")}
      contenteditable=${plain ? "plaintext-only" : "true"} tabindex="0" spellcheck="true"
      onInput=${emit} onKeyUp=${remember} onMouseUp=${remember} onBlur=${remember}></div>
  </div>`;
}
