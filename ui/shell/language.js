// Language tags: the interface languages, the language choices and their names, canonical tags and
// choosing a text from a per-language map.
import { LANGUAGE_CODES } from "./iso_codes.js";

export const INTERFACE_LANGUAGES = [
  { value: "en", label: "English" },
  { value: "zh-CN", label: "Simplified Chinese" },
  { value: "ms-MY", label: "Malay (Malaysia)" },
];

const displayNames = new Map();

function namer(language) {
  if (!displayNames.has(language)) {
    let names = null;
    try {
      const supported = Intl.DisplayNames.supportedLocalesOf([language]).length > 0;
      names = new Intl.DisplayNames([supported ? language : "en"], { type: "language" });
    } catch {
      names = null;
    }
    displayNames.set(language, names);
  }
  return displayNames.get(language);
}

// The platform's name of `code` in the interface language (English names where the platform cannot name
// languages in that language), or the code itself when it has none.
export function languageDisplayName(code, language = "en") {
  const text = String(code ?? "");
  if (!text) return text;
  try {
    const name = namer(language || "en")?.of(text);
    return name && name !== text ? name : text;
  } catch {
    return text;
  }
}

// Every ISO 639 language with a two-letter code (the build writes them from Debian's iso-codes), named in
// English and sorted by that name.
export const LANGUAGE_OPTIONS = LANGUAGE_CODES.map((code) => code.toLowerCase())
  .map((code) => ({ code, name: languageDisplayName(code, "en") }))
  .sort((a, b) => a.name.localeCompare(b.name, "en"));

// The canonical form of a typed tag ("PT_br" → "pt-BR", "zh-hant-tw" → "zh-Hant-TW"), or "" when invalid.
export function normalizeLanguageTag(tag) {
  const parts = String(tag ?? "").trim().replaceAll("_", "-").split("-");
  const [first, ...rest] = parts;
  if (!/^[A-Za-z]{2,8}$/.test(first)) return "";
  if (rest.some((part) => !/^[A-Za-z0-9]{1,8}$/.test(part))) return "";
  const later = rest.map((part) => {
    if (/^[A-Za-z]{2}$/.test(part)) return part.toUpperCase();
    if (/^[A-Za-z]{4}$/.test(part)) return part[0].toUpperCase() + part.slice(1).toLowerCase();
    return part.toLowerCase();
  });
  return [first.toLowerCase(), ...later].join("-");
}

function isBlank(text) {
  return typeof text !== "string" || text.trim() === "";
}

// The text for `preferred`, else `fallback`, else "en" (exact tag ignoring case, then the primary subtag),
// else the map's first non-blank text, else "".
export function pickLanguageText(texts, preferred, fallback) {
  const entries = Object.entries(texts ?? {});
  for (const candidate of [preferred, fallback, "en"]) {
    const tag = normalizeLanguageTag(candidate);
    if (!tag) continue;
    const exact = entries.find(([key]) => key.toLowerCase() === tag.toLowerCase());
    if (exact && !isBlank(exact[1])) return exact[1];
    const primary = tag.split("-")[0].toLowerCase();
    const byPrimary = entries.find(([key]) => key.toLowerCase() === primary);
    if (byPrimary && !isBlank(byPrimary[1])) return byPrimary[1];
  }
  const first = entries.find(([, text]) => !isBlank(text));
  return first ? first[1] : "";
}
