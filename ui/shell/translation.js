// The root's one way to the translator: explicit translation of composed texts, and the DOM translator
// that rewrites whatever the pages render.
import { translateText, lookupCatalogId, DomTranslator } from "../i18n/translator.js";

export { translateText, lookupCatalogId };

let domTranslator = null;

// Starts the DOM translator for `language`, or restarts it after a language change.
export function runDomTranslator(language) {
  if (!domTranslator) domTranslator = new DomTranslator(language);
  domTranslator.restart(language);
  return domTranslator;
}

export function stopDomTranslator() {
  domTranslator?.stop();
}
