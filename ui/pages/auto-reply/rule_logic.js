// The rule editor's data: the edited rule, its checks before saving and the local test (no backend).
import { normalizeLanguageTag } from "../../shell/language.js";
import { languageDisplayName } from "../../shell/language.js";
import { translateText } from "../../shell/translation.js";

export const CONDITION_FIELDS = [
  ["sender", "Sender email"],
  ["domain", "Sender domain"],
  ["subject", "Subject"],
  ["body", "Message body"],
  ["language", "Contact language"],
];
export const CONDITION_OPERATORS = [
  ["contains", "Contains"],
  ["equals", "Equals"],
  ["starts_with", "Starts with"],
  ["ends_with", "Ends with"],
];

export function emptyCondition() {
  return { field: "subject", operator: "contains", value: "" };
}

export function emptyRule() {
  return {
    id: null,
    name: "",
    priority: 100,
    matchMode: "all",
    conditions: [emptyCondition()],
    translations: { en: { subject: "", body: "" } },
    defaultLanguage: "en",
    noteTemplate: "",
    attachmentResourceIds: [],
    enabled: true,
  };
}

// The editable fields of a stored rule, deep-copied, always in the same key order (the dirty check
// compares JSON texts).
export function editableRule(record) {
  const translations = {};
  for (const [code, reply] of Object.entries(record.translations ?? {})) {
    translations[code] = { subject: String(reply?.subject ?? ""), body: String(reply?.body ?? "") };
  }
  return {
    id: record.id ?? null,
    name: String(record.name ?? ""),
    priority: record.priority,
    matchMode: record.matchMode,
    conditions: (record.conditions ?? []).map((c) => ({ field: c.field, operator: c.operator, value: String(c.value ?? "") })),
    translations,
    defaultLanguage: String(record.defaultLanguage ?? ""),
    noteTemplate: String(record.noteTemplate ?? ""),
    attachmentResourceIds: [...(record.attachmentResourceIds ?? [])],
    enabled: Boolean(record.enabled),
  };
}

const blank = (text) => String(text ?? "").trim() === "";

// A composed message: the catalog text of `key` with its single-brace {name} filled in.
export function composeText(key, values, language) {
  let text = translateText(key, language);
  for (const [name, value] of Object.entries(values)) text = text.replaceAll("{" + name + "}", () => String(value));
  return text;
}

// The first reason the rule cannot be saved, or null.
export function ruleProblem(rule, language) {
  if (blank(rule.name)) return "Enter a rule name.";
  const priority = rule.priority;
  if (!Number.isInteger(priority) || priority < 0 || priority > 10000) return "Priority must be between 0 and 10000.";
  if (rule.conditions.length === 0 || rule.conditions.some((c) => blank(c.value))) return "Complete every rule condition.";
  const codes = Object.keys(rule.translations);
  if (codes.length === 0) return "Add at least one reply language.";
  if (!codes.includes(rule.defaultLanguage)) return "Select a configured default reply language.";
  const empty = codes.find((code) => blank(rule.translations[code].body));
  if (empty !== undefined) {
    return composeText("Enter a reply message for {language} or remove that language.",
      { language: languageDisplayName(empty, language) }, language);
  }
  return null;
}

const normalized = (text) => String(text ?? "").toLowerCase().trim().replace(/\s+/g, " ");

export function matchCondition(condition, sample, defaultLanguage) {
  const sender = String(sample.sender ?? "");
  const at = sender.indexOf("@");
  const values = {
    sender,
    domain: at < 0 ? "" : sender.slice(at + 1),
    subject: sample.subject,
    body: sample.body,
    language: String(sample.language ?? "") !== "" ? sample.language : defaultLanguage,
  };
  const value = normalized(values[condition.field]);
  const wanted = normalized(condition.value);
  if (condition.operator === "equals") return value === wanted;
  if (condition.operator === "starts_with") return value.startsWith(wanted);
  if (condition.operator === "ends_with") return value.endsWith(wanted);
  return value.includes(wanted);
}

function ruleMatches(rule, sample) {
  const checks = rule.conditions.map((c) => matchCondition(c, sample, rule.defaultLanguage));
  return rule.matchMode === "any" ? checks.some(Boolean) : checks.every(Boolean);
}

// The reply for `wanted` (then its primary part, then the default), else the first filled reply.
export function pickRuleTranslation(translations, wanted, fallback) {
  const entries = Object.entries(translations ?? {});
  const tag = normalizeLanguageTag(wanted);
  const candidates = [tag, tag.split("-")[0], normalizeLanguageTag(fallback)].filter((code) => code !== "");
  for (const candidate of candidates) {
    const hit = entries.find(([code, reply]) => code.toLowerCase() === candidate.toLowerCase() && !blank(reply?.body));
    if (hit) return { code: hit[0], ...hit[1] };
  }
  const first = entries.find(([, reply]) => !blank(reply?.body));
  return first ? { code: first[0], ...first[1] } : null;
}

export function ruleReplySubject(replySubject, sampleSubject) {
  const own = String(replySubject ?? "").trim();
  if (own) return own;
  const original = String(sampleSubject ?? "").trim();
  return /^re:/i.test(original) ? original : "Re: " + original;
}

function byPriority(a, b) {
  if (a.priority !== b.priority) return a.priority - b.priority;
  if (a.id === null || a.id === undefined) return b.id === null || b.id === undefined ? 0 : 1;
  if (b.id === null || b.id === undefined) return -1;
  return a.id - b.id;
}

export function sortRules(rules) {
  return [...rules].sort(byPriority);
}

// The local test: the edited rule's checks, the winner among the enabled rules and the reply it gives.
export function testRule(rule, savedRules, sample) {
  const checks = rule.conditions.map((c) => matchCondition(c, sample, rule.defaultLanguage));
  const matches = rule.matchMode === "any" ? checks.some(Boolean) : checks.every(Boolean);
  const candidates = savedRules.filter((saved) => saved.enabled && saved.id !== rule.id).map(editableRule);
  if (rule.enabled) candidates.push(rule);
  const winner = sortRules(candidates).find((candidate) => ruleMatches(candidate, sample)) ?? null;
  const result = { matches, checks, winner, ownWin: winner === rule, reply: null };
  if (matches) {
    const wanted = String(sample.language ?? "") !== "" ? sample.language : rule.defaultLanguage;
    const translation = pickRuleTranslation(rule.translations, wanted, rule.defaultLanguage);
    result.reply = {
      code: translation?.code ?? "",
      subject: translation ? ruleReplySubject(translation.subject, sample.subject) : "",
      body: translation?.body ?? "",
      // Function replacements: a "$&" in the sample stays as typed.
      note: rule.noteTemplate.replaceAll("{{subject}}", () => sample.subject).replaceAll("{{email}}", () => sample.sender),
    };
  }
  return result;
}
