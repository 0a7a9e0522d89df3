// Compose's text rules: address lists, the plain-text part of a body, attachment limits, placeholders.
import { escapeHtml } from "../../shell/shared.js";

export const FILE_LIMIT = 20 * 1024 * 1024;
export const TOTAL_LIMIT = 25 * 1024 * 1024;
export const PLACEHOLDER_LIMIT = 5;
export const LOOKUP_DELAY = 180;
export const SENT_BUT = "The email was sent, but ";

export function splitAddressList(text) {
  return String(text ?? "")
    .split(/[,;]/)
    .map((part) => part.trim())
    .filter(Boolean);
}

const BLOCKS = new Set([
  "address", "article", "aside", "blockquote", "dd", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer",
  "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main", "nav", "ol", "p", "pre", "section", "table",
  "tbody", "thead", "tfoot", "tr", "ul",
]);
const CELLS = new Set(["td", "th"]);
const SKIPPED = new Set(["script", "style", "head", "template", "noscript", "title"]);

// The text as a reader sees it: lines end at `br` and around block elements, not run together.
export function htmlToPlainText(source) {
  const parsed = new DOMParser().parseFromString(String(source ?? ""), "text/html");
  let out = "";
  const newline = () => {
    if (out !== "" && !out.endsWith("\n")) out += "\n";
  };
  const walk = (node, pre) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3) {
        out += pre ? child.data : child.data.replace(/[ \t\r\n\f]+/g, " ");
        continue;
      }
      if (child.nodeType !== 1) continue;
      const tag = child.localName;
      if (SKIPPED.has(tag)) continue;
      if (tag === "br") {
        out += "\n";
        continue;
      }
      const block = BLOCKS.has(tag);
      if (block) newline();
      if (CELLS.has(tag) && out !== "" && !out.endsWith("\n")) out += "\t";
      walk(child, pre || tag === "pre");
      if (block) newline();
    }
  };
  if (parsed.body) walk(parsed.body, false);
  return out
    .split("\n")
    .map((line) => line.replace(/^[ ]+|[ \t]+$/g, ""))
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

export function plainTextToHtml(text) {
  return escapeHtml(text).replace(/\r\n|\r|\n/g, "<br>");
}

export function contactName(contact) {
  if (!contact) return "";
  return contact.displayName || [contact.firstName, contact.lastName].join(" ").trim();
}

export function placeholderKeys(contact, contactFields) {
  if (!contact) return [];
  const keys = [];
  if (String(contact.firstName ?? "") !== "") keys.push("first_name");
  if (String(contact.displayName ?? "") !== "") keys.push("display_name");
  if (String(contact.company ?? "") !== "") keys.push("company");
  const values = contact.customFields ?? {};
  for (const field of contactFields ?? []) {
    const value = values[field.key];
    if (value !== undefined && value !== null && String(value) !== "") keys.push(field.key);
  }
  return keys.slice(0, PLACEHOLDER_LIMIT);
}

// The refusal for adding `files` to `current` attachments, or null when they fit (limits inclusive).
export function attachmentRefusal(current, files) {
  const large = files.find((file) => file.size > FILE_LIMIT);
  if (large) return large.name + " exceeds the 20 MB per-file attachment limit.";
  const total = [...current, ...files].reduce((sum, item) => sum + (item.size ?? 0), 0);
  if (total > TOTAL_LIMIT) return "Email attachments exceed the 25 MB total limit.";
  return null;
}
