// The block-based layout builder: blocks live only here; every change regenerates table-based e-mail HTML.
import { html, useState, useEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";

export const BLOCK_TYPES = [
  ["heading", "Heading", "A clear email heading", { padding: 24 }],
  ["text", "Text", "Write a concise message for {{first_name}}. Explain the value and guide the reader to the next step.", {}],
  ["button", "Button", "Learn more", { url: "https://example.com/", color: "#ffffff", background: "#8b5dff" }],
  ["image", "Image", "", {}],
  ["divider", "Divider", "", {}],
  ["spacer", "Spacer", "", { padding: 0 }],
  ["html", "HTML", "<p>Custom HTML block</p>", {}],
];

// The toolbox draws each type with its own picture of what it adds.
const BLOCK_ICONS = { heading: "heading", text: "text", button: "button", image: "image", divider: "divider", spacer: "spacer", html: "code" };

export function newBlock(type, content = "") {
  const [, , defaultContent, extra] = BLOCK_TYPES.find(([key]) => key === type);
  return {
    id: Date.now() + "-" + Math.random().toString(36).slice(2, 10),
    type,
    content: content ? content : defaultContent,
    url: "",
    alt: "",
    align: "left",
    color: "#332946",
    background: "#ffffff",
    height: 28,
    padding: 18,
    margin: 0,
    borderWidth: 0,
    borderColor: "#dcd5e7",
    ...extra,
  };
}

function escape(text) {
  return String(text ?? "")
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;");
}

const atLeast = (minimum, value) => Math.max(minimum, Number(value) || 0);

function blockRow(block) {
  const cell = `padding:${atLeast(0, block.padding)}px;margin:0;border:${atLeast(0, block.borderWidth)}px solid ${block.borderColor};background:${block.background}`;
  const margin = `margin:${atLeast(0, block.margin)}px`;
  const align = block.align;
  let td;
  switch (block.type) {
    case "heading":
      td = `<td align="${align}" style="${cell};color:${block.color}"><h1 style="${margin};font-family:Arial,sans-serif;font-size:30px;line-height:1.2">${escape(block.content)}</h1></td>`;
      break;
    case "text":
      td = `<td align="${align}" style="${cell};color:${block.color};font-family:Arial,sans-serif;font-size:16px;line-height:1.65"><div style="${margin}">${escape(block.content).replace(/\r?\n/g, "<br>")}</div></td>`;
      break;
    case "button":
      td = `<td align="${align}" style="${cell}"><a href="${escape(block.url)}" style="display:inline-block;${margin};padding:13px 22px;border-radius:7px;background:#563a9c;color:${block.color};font-family:Arial,sans-serif;font-size:15px;font-weight:700;text-decoration:none">${escape(block.content)}</a></td>`;
      break;
    case "image":
      td = `<td align="${align}" style="${cell}"><img src="${escape(block.url)}" alt="${escape(block.alt)}" width="528" style="display:block;width:100%;max-width:528px;height:auto;${margin};border:0"></td>`;
      break;
    case "divider":
      td = `<td style="${cell}"><div style="${margin};height:1px;background:${block.color}"></div></td>`;
      break;
    case "spacer": {
      const height = atLeast(8, block.height);
      td = `<td height="${height}" style="height:${height}px;${cell};font-size:1px;line-height:1px">&nbsp;</td>`;
      break;
    }
    default:
      td = `<td style="${cell}"><div style="${margin}">${block.content}</div></td>`;
  }
  return `<tr>${td}</tr>`;
}

const COMPLETE_DOCUMENT = /<!doctype|<html[\s>]/i;

export function blocksToHtml(blocks) {
  if (blocks.length === 1 && blocks[0].type === "html" && COMPLETE_DOCUMENT.test(blocks[0].content)) return blocks[0].content;
  return (
    '<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"></head>' +
    '<body style="margin:0;padding:0;background:#f4f1f8">' +
    '<table role="presentation" width="100%" cellspacing="0" cellpadding="0" style="width:100%;background:#f4f1f8"><tr><td align="center" style="padding:32px 14px">' +
    '<table role="presentation" width="600" cellspacing="0" cellpadding="0" style="width:100%;max-width:600px;background:#fff;border-radius:12px;overflow:hidden">' +
    blocks.map(blockRow).join("") +
    "</table></td></tr></table></body></html>"
  );
}

const titleOf = (block) => (block.type === "html" ? "Custom HTML" : BLOCK_TYPES.find(([key]) => key === block.type)[1]);

function summaryOf(block) {
  if (block.content) return block.content.slice(0, 72);
  if (block.url) return block.url;
  return block.height + "px";
}

function Field({ label, children }) {
  return html`<label class="field"><span>${label}</span>${children}</label>`;
}

// WebKit leaves a colour input out of the Tab order: the typed hex value is the keyboard's way to a colour,
// the swatch beside it the pointer's.
function ColorField({ label, value, onValue }) {
  const typed = (event) => {
    const entered = event.currentTarget.value.trim();
    if (/^#[0-9a-f]{6}$/i.test(entered)) onValue(entered.toLowerCase());
    else event.currentTarget.value = value;
  };
  return html`<label class="field"><span>${label}</span><span class="layout-color-field">
    <input type="text" spellcheck="false" maxlength="7" value=${value} onChange=${typed} data-i18n-skip />
    <input type="color" tabindex="-1" aria-hidden="true" value=${value} onInput=${(event) => onValue(event.currentTarget.value)} />
  </span></label>`;
}

function BlockProperties({ block, update, move, remove }) {
  const type = block.type;
  const text = (key) => (event) => update({ [key]: event.currentTarget.value });
  // Bounds are hints for the input only; the number is kept as typed.
  const number = (key) => (event) => update({ [key]: event.currentTarget.value === "" ? 0 : Number(event.currentTarget.value) });
  return html`<aside class="layout-properties">
    <div class="layout-properties-heading">
      <div><strong>${titleOf(block) + " block"}</strong><small>Edit the selected block</small></div>
      <div class="layout-properties-actions">
        <button type="button" class="icon-button" title="Move up" aria-label="Move up" onClick=${() => move(-1)}>↑</button>
        <button type="button" class="icon-button" title="Move down" aria-label="Move down" onClick=${() => move(1)}>↓</button>
        <button type="button" class="icon-button icon-button--danger" title="Delete block" aria-label="Delete block"
          onClick=${remove}><${Icon} name="trash" size=${16} /></button>
      </div>
    </div>
    ${["divider", "spacer", "image"].includes(type)
      ? null
      : html`<${Field} label=${type === "html" ? "HTML" : "Content"}>
          <textarea class=${type === "html" ? "layout-code" : ""} rows=${type === "html" ? 10 : 4} value=${block.content}
            data-i18n-skip onInput=${text("content")}></textarea></${Field}>`}
    ${type === "button" || type === "image"
      ? html`<${Field} label=${type === "button" ? "Link URL" : "Image URL"}>
          <input type="text" placeholder="https://" value=${block.url} onInput=${text("url")} /></${Field}>`
      : null}
    ${type === "image"
      ? html`<${Field} label="Alternative text"><input type="text" value=${block.alt} onInput=${text("alt")} /></${Field}>`
      : null}
    ${type === "spacer"
      ? html`<${Field} label="Height (px)"><input type="number" min="8" max="240" value=${block.height} onInput=${number("height")} /></${Field}>`
      : null}
    ${type === "html" || type === "spacer"
      ? null
      : html`<${Field} label="Alignment"><select value=${block.align} onChange=${text("align")}>
          <option value="left">Left</option><option value="center">Center</option><option value="right">Right</option>
        </select></${Field}>`}
    <${ColorField} label="Background" value=${block.background} onValue=${(value) => update({ background: value })} />
    ${["image", "spacer", "html"].includes(type)
      ? null
      : html`<${ColorField} label="Text / line" value=${block.color} onValue=${(value) => update({ color: value })} />`}
    <div class="layout-spacing-grid">
      <${Field} label="Padding (px)"><input type="number" min="0" max="120" value=${block.padding} onInput=${number("padding")} /></${Field}>
      <${Field} label="Margin (px)"><input type="number" min="0" max="120" value=${block.margin} onInput=${number("margin")} /></${Field}>
      <${Field} label="Border (px)"><input type="number" min="0" max="20" value=${block.borderWidth} onInput=${number("borderWidth")} /></${Field}>
      <${ColorField} label="Border color" value=${block.borderColor} onValue=${(value) => update({ borderColor: value })} />
    </div>
  </aside>`;
}

export function LayoutBuilder({ value, onChange }) {
  const initial = () => [newBlock("html", String(value ?? ""))];
  const [blocks, setBlocks] = useState(initial);
  const [selectedId, setSelectedId] = useState(() => blocks[0].id);
  const emitted = useRef(undefined);
  const mounted = useRef(false);

  // A value the builder did not emit itself (another template, upload, AI answer, source edit) replaces the blocks.
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    if (value === emitted.current) return;
    const next = initial();
    emitted.current = undefined;
    setBlocks(next);
    setSelectedId(next[0].id);
  }, [value]);

  const change = (next, selected = selectedId) => {
    setBlocks(next);
    setSelectedId(selected);
    const generated = blocksToHtml(next);
    emitted.current = generated;
    onChange?.(generated);
  };

  const index = Math.max(0, blocks.findIndex((block) => block.id === selectedId));
  const selected = blocks[index];

  const add = (type) => {
    const block = newBlock(type);
    change([...blocks, block], block.id);
  };
  const update = (patch) => change(blocks.map((block) => (block.id === selected.id ? { ...block, ...patch } : block)));
  const move = (step) => {
    const target = index + step;
    if (target < 0 || target >= blocks.length) return;
    const next = [...blocks];
    [next[index], next[target]] = [next[target], next[index]];
    change(next);
  };
  const remove = () => {
    if (blocks.length === 1) {
      const block = newBlock("text");
      change([block], block.id);
      return;
    }
    const next = blocks.filter((block) => block.id !== selected.id);
    change(next, next[Math.max(0, index - 1)].id);
  };

  return html`<div class="layout-editor">
    <div class="layout-toolbox">
      <strong>Add layout block</strong>
      ${BLOCK_TYPES.map(([type, label]) => html`<button type="button" class="layout-tool" data-block-type=${type}
        onClick=${() => add(type)}><${Icon} name=${BLOCK_ICONS[type]} size=${15} className="layout-tool-icon" /><span>${label}</span>
        <${Icon} name="plus" size=${14} /></button>`)}
    </div>
    <div class="layout-stage">
      <div class="layout-stage-heading"><strong>Email structure</strong>
        <span>${blocks.length + (blocks.length === 1 ? " block" : " blocks")}</span></div>
      <div class="layout-blocks">
        ${blocks.map((block, position) => html`<button type="button" key=${block.id}
          class=${block.id === selected.id ? "layout-block is-selected" : "layout-block"} onClick=${() => setSelectedId(block.id)}>
          <span class="layout-block-index">${position + 1}</span>
          <span class="layout-block-text"><strong>${titleOf(block)}</strong><small data-i18n-skip>${summaryOf(block)}</small></span>
        </button>`)}
      </div>
    </div>
    <${BlockProperties} key=${selected.id} block=${selected} update=${update} move=${move} remove=${remove} />
  </div>`;
}
