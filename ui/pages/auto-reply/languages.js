// The language input of the auto-reply editors.
import { normalizeLanguageTag } from "../../shell/language.js";

// The language text a reply editor accepts: at most 35 characters once trimmed and "_" read as "-".
export function normalizeReplyLanguage(text) {
  const cleaned = String(text ?? "").trim().replaceAll("_", "-");
  if (cleaned.length > 35) return "";
  return normalizeLanguageTag(cleaned);
}

// The suggestion list behind a language input (a <datalist> with this id).
export const LANGUAGE_LIST_ID = "auto-reply-language-options";
