// The inbox's small rules: initials, list times, reply addressing, inline image keys.

export const FOLDERS = [
  { id: "inbox", label: "Inbox", count: "inbox", icon: "inbox" },
  { id: "starred", label: "Starred", count: "starred", icon: "star" },
  { id: "all", label: "All Mail", count: "allMail", icon: "mail" },
  { id: "drafts", label: "Drafts", count: "drafts", icon: "fileCode" },
  { id: "important", label: "Important", count: "important", icon: "alert" },
  { id: "sent", label: "Sent Mail", count: "sent", icon: "send" },
  { id: "spam", label: "Spam", count: "spam", icon: "ban" },
  { id: "trash", label: "Trash", count: "trash", icon: "trash" },
];

export const EMPTY_COUNTS = { inbox: 0, starred: 0, allMail: 0, drafts: 0, important: 0, sent: 0, spam: 0, trash: 0 };

export function senderInitials(name, address) {
  const base = String(name ?? "").trim() || String(address ?? "").split("@")[0].trim() || "?";
  return base
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => word[0].toUpperCase())
    .join("");
}

// One formatter per language and kind: making one is far dearer than using it, and a list holds 250 rows.
const formatters = new Map();
function formatter(language, kind) {
  const key = language + "|" + kind;
  if (!formatters.has(key)) {
    const options = kind === "time" ? { hour: "2-digit", minute: "2-digit" } : { month: "short", day: "numeric" };
    formatters.set(key, new Intl.DateTimeFormat(language, options));
  }
  return formatters.get(key);
}

export function formatListTime(date, language, now = new Date()) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return "";
  const sameDay =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  return formatter(language, sameDay ? "time" : "day").format(date);
}

export function replyAddress(message) {
  if (!message) return "";
  if (message.localFolder === "sent") return String(message.toLine ?? "").split(/[,;]/)[0].trim();
  return String(message.senderEmail ?? "");
}

export function replySubject(subject) {
  const text = String(subject ?? "");
  return /^re:/i.test(text) ? text : "Re: " + text;
}

export function replyPrefill(message) {
  return {
    to: replyAddress(message),
    name: message.localFolder === "sent" ? "" : String(message.senderName ?? ""),
    subject: replySubject(message.subject),
  };
}

// Attachments that a `cid:` source of the body can point at.
export function inlineImageParts(message) {
  return (message?.attachments ?? []).filter(
    (part) =>
      part.isInline &&
      String(part.contentId ?? "") !== "" &&
      part.id != null &&
      part.isAvailable &&
      String(part.contentType ?? "").toLowerCase().startsWith("image/"),
  );
}

export function contentIdKey(contentId) {
  let key = String(contentId ?? "").trim();
  if (key.startsWith("<")) key = key.slice(1);
  if (key.endsWith(">")) key = key.slice(0, -1);
  return key.toLowerCase();
}

export function canMoveToSpam(folder) {
  return !["sent", "drafts", "spam", "trash"].includes(folder);
}

export function canBlockSender(folder) {
  return !["sent", "drafts"].includes(folder);
}

export function syncNotice(outcome) {
  if ((outcome?.failedAccounts ?? 0) > 0) return { text: "Inbox synchronization completed with an account error.", error: true };
  if ((outcome?.messagesReceived ?? 0) > 0) return { text: outcome.messagesReceived + " new messages synchronized.", error: false };
  return { text: "Inbox is up to date.", error: false };
}
