// Language suggestions and names for the auto-reply editors.
import { normalizeLanguageTag } from "../../shell/language.js";

// The two-letter ISO 639-1 codes (with "bh"), named in English and sorted by that name.
const CODES = (
  "aa ab ae af ak am an ar as av ay az ba be bg bh bi bm bn bo br bs ca ce ch co cr cs cu cv cy da de dv dz ee " +
  "el en eo es et eu fa ff fi fj fo fr fy ga gd gl gn gu gv ha he hi ho hr ht hu hy hz ia id ie ig ii ik io is " +
  "it iu ja jv ka kg ki kj kk kl km kn ko kr ks ku kv kw ky la lb lg li ln lo lt lu lv mg mh mi mk ml mn mr ms " +
  "mt my na nb nd ne ng nl nn no nr nv ny oc oj om or os pa pi pl ps pt qu rm rn ro ru rw sa sc sd se sg si sk " +
  "sl sm sn so sq sr ss st su sv sw ta te tg th ti tk tl tn to tr ts tt tw ty ug uk ur uz ve vi vo wa wo xh yi " +
  "yo za zh zu"
).split(" ");

const displayNames = new Map();

function namer(language) {
  if (!displayNames.has(language)) {
    let names = null;
    try {
      names = new Intl.DisplayNames([language || "en"], { type: "language" });
    } catch {
      names = null;
    }
    displayNames.set(language, names);
  }
  return displayNames.get(language);
}

// The platform's name of `code` in the interface language, or the code itself when it has none.
export function languageDisplayName(code, language = "en") {
  const text = String(code ?? "");
  if (!text) return text;
  try {
    const name = namer(language)?.of(text);
    return name && name !== text ? name : text;
  } catch {
    return text;
  }
}

export const LANGUAGE_OPTIONS = CODES.map((code) => ({ code, name: languageDisplayName(code, "en") })).sort((a, b) =>
  a.name.localeCompare(b.name, "en"),
);

// The language text a reply editor accepts: at most 35 characters once trimmed and "_" read as "-".
export function normalizeReplyLanguage(text) {
  const cleaned = String(text ?? "").trim().replaceAll("_", "-");
  if (cleaned.length > 35) return "";
  return normalizeLanguageTag(cleaned);
}

// The suggestion list behind a language input (a <datalist> with this id).
export const LANGUAGE_LIST_ID = "auto-reply-language-options";
