// Translation of rendered texts through the three catalogs, keyed by the English text.
// The catalogs come as modules generated from the JSON files next to this one: under the page's
// content policy the interface may not fetch JSON.
import en from './en.js';
import msMY from './ms-MY.js';
import zhCN from './zh-CN.js';

const catalogs = new Map([
  ['en', new Map(Object.entries(en))],
  ['ms-MY', new Map(Object.entries(msMY))],
  ['zh-CN', new Map(Object.entries(zhCN))],
]);
const english = catalogs.get('en');

const PLACEHOLDER = /\{\{(\w+)\}\}/g;
const LINE_BREAK = /[\n\r\u2028\u2029]/;

// One pattern per English key holding a placeholder, in catalog order: the key cut at its
// placeholders into literal pieces. Candidates are grouped by the first character of the literal
// start, so a text that matches no key costs a few string comparisons.
const patterns = [];
for (const key of english.keys()) {
  const pieces = key.split(/\{\{\w+\}\}/);
  if (pieces.length < 2) continue;
  const names = [...key.matchAll(PLACEHOLDER)].map((match) => match[1]);
  patterns.push({ key, names, pieces, prefix: pieces[0], suffix: pieces[pieces.length - 1], breaks: LINE_BREAK.test(key) });
}
const anyKeyBreaks = patterns.some((pattern) => pattern.breaks);
const openPatterns = patterns.filter((pattern) => pattern.prefix === '');
const patternsByFirst = new Map();
for (const pattern of patterns) {
  if (pattern.prefix === '') continue;
  const first = pattern.prefix[0];
  if (!patternsByFirst.has(first)) patternsByFirst.set(first, []);
  patternsByFirst.get(first).push(pattern);
}
for (const [first, list] of patternsByFirst) {
  patternsByFirst.set(first, [...list, ...openPatterns].sort((a, b) => patterns.indexOf(a) - patterns.indexOf(b)));
}
// The last characters the candidates of each list can end with (null: any, for a key ending in a
// placeholder). Most data texts end with none of them and skip the list at once.
const endingsOf = (list) =>
  list.some((pattern) => pattern.suffix === '') ? null : new Set(list.map((pattern) => pattern.suffix.at(-1)));
const endings = new Map([...patternsByFirst].map(([first, list]) => [list, endingsOf(list)]));
endings.set(openPatterns, endingsOf(openPatterns));

// The values of the pattern's placeholders in `text`, or null. This is what the anchored
// expression with one lazy capture of at least one character per placeholder finds, but in one
// pass: each literal piece taken at its earliest place leaves the most room for the rest, so no
// placing is ever tried twice (a regular expression would backtrack over long texts).
function capture(pattern, text) {
  const { pieces, prefix, suffix } = pattern;
  if (text.length < prefix.length + suffix.length + pieces.length - 1) return null;
  if (!text.startsWith(prefix) || !text.endsWith(suffix)) return null;
  const end = text.length - suffix.length;
  const values = [];
  let at = prefix.length;
  for (let i = 1; i < pieces.length - 1; i += 1) {
    const found = text.indexOf(pieces[i], at + 1);
    if (found < 0 || found + pieces[i].length >= end) return null;
    values.push(text.slice(at, found));
    at = found + pieces[i].length;
  }
  if (end - at < 1) return null;
  values.push(text.slice(at, end));
  return values;
}

// Placeholders that the pages fill with a number take only a number (digits, a sign and the locale's
// grouping), so "Update {{count}} contact" never swallows the word of "Update existing contact".
const NUMERIC = new Set(['count', 'row', 'imported', 'updated', 'invalid', 'skipped', 'duplicates', 'sent', 'limit',
  'days', 'hours', 'minutes']);
const NUMBER = /^[-\u2212]?\d+(?:[.,'\u00a0\u202f ]\d+)*$/;
const fits = (names, values) => names.every((name, i) => !NUMERIC.has(name) || NUMBER.test(values[i]));

const fill = (text, values) => text.replace(PLACEHOLDER, (whole, name) => (values.has(name) ? values.get(name) : whole));

function translateTrimmed(trimmed, catalog) {
  const hit = catalog.get(trimmed);
  if (hit !== undefined) return hit;
  // A capture never crosses a line break: a text with one can only be a key whose own text has one.
  const candidates = patternsByFirst.get(trimmed[0]) ?? openPatterns;
  const ends = endings.get(candidates);
  if (ends !== null && !ends.has(trimmed[trimmed.length - 1])) return undefined;
  const broken = LINE_BREAK.test(trimmed);
  if (broken && !anyKeyBreaks) return undefined;
  for (const pattern of candidates) {
    if (broken && !pattern.breaks) continue;
    const values = capture(pattern, trimmed);
    if (values === null || !fits(pattern.names, values)) continue;
    if (broken && values.some((value) => LINE_BREAK.test(value))) continue;
    const named = new Map(pattern.names.map((name, i) => [name, values[i]]));
    return fill(catalog.get(pattern.key) ?? english.get(pattern.key) ?? pattern.key, named);
  }
  return undefined;
}

// Results per language, misses included; emptied when it grows past a bound so that a long
// session of changing data does not keep every text it ever showed. Long texts (message bodies)
// are not kept: they rarely come twice.
const CACHE_LIMIT = 50000;
const CACHED_LENGTH = 1000;
const caches = new Map();

export function translateText(text, language) {
  if (typeof text !== 'string') return text;
  const catalog = catalogs.get(language);
  if (catalog === undefined) return text;
  let cache = caches.get(language);
  if (cache === undefined) {
    cache = new Map();
    caches.set(language, cache);
  }
  const cached = cache.get(text);
  if (cached !== undefined) return cached;
  let result = text;
  const trimmed = text.trim();
  if (trimmed !== '') {
    const translated = translateTrimmed(trimmed, catalog);
    if (translated !== undefined) {
      const start = text.indexOf(trimmed);
      result = text.slice(0, start) + translated + text.slice(start + trimmed.length);
    }
  }
  if (text.length <= CACHED_LENGTH) {
    if (cache.size >= CACHE_LIMIT) cache.clear();
    cache.set(text, result);
  }
  return result;
}

export function lookupCatalogId(id, language) {
  return catalogs.get(language)?.get(id) ?? english.get(id) ?? '';
}

const SKIP = '[data-i18n-skip], .editor-canvas, .editor-source, script, style';
// The same test as matches(SKIP), without parsing a selector for every element of a large table.
// An element without attributes (most cells of a large table) is decided without touching classList.
const isSkipped = (element) => {
  const name = element.localName;
  if (name === 'script' || name === 'style') return true;
  if (!element.hasAttributes()) return false;
  if (element.hasAttribute('data-i18n-skip')) return true;
  if (!element.hasAttribute('class')) return false;
  const classes = element.classList;
  return classes.contains('editor-canvas') || classes.contains('editor-source');
};
const ATTRIBUTES = ['aria-label', 'placeholder', 'title'];

// Rewrites the texts and three attributes under #root into one language and keeps them so while
// the page changes. Each text node and attribute remembers its source and the output last
// written, so a change of language translates from the English source, never from the previous
// translation, and a text the page rewrote becomes the new source.
export class DomTranslator {
  #observer = null;
  #texts = new WeakMap();
  #attributes = new WeakMap();

  constructor(language, root = null) {
    this.language = language;
    this.root = root;
  }

  get running() {
    return this.#observer !== null;
  }

  // Sets the document's language, translates the whole tree and watches it for changes.
  start() {
    this.stop();
    document.documentElement.setAttribute('lang', this.language);
    const root = this.root ?? document.getElementById('root');
    if (!root) return this;
    this.#observer = new MutationObserver((records) => this.#apply(records));
    this.#translateTree(root);
    this.#observer.observe(root, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ATTRIBUTES,
    });
    return this;
  }

  stop() {
    this.#observer?.disconnect();
    this.#observer = null;
    return this;
  }

  // A change of language: the observer is dropped and everything starts over in the new one.
  restart(language = this.language) {
    this.language = language;
    return this.start();
  }

  // Handles the changes not yet delivered to the observer, at once (tests, measurements).
  flush() {
    if (this.#observer) this.#apply(this.#observer.takeRecords());
    return this;
  }

  #apply(records) {
    // Rows added one by one share their parent: its place is looked up once per batch.
    const places = new Map();
    const skipped = (element) => {
      if (element === null) return true;
      let answer = places.get(element);
      if (answer === undefined) {
        answer = element.closest(SKIP) !== null;
        places.set(element, answer);
      }
      return answer;
    };
    for (const record of records) {
      const target = record.target;
      if (record.type === 'characterData') {
        if (target.isConnected && !skipped(target.parentElement)) this.#translateText(target);
      } else if (record.type === 'attributes') {
        if (target.isConnected && !skipped(target)) this.#translateAttribute(target, record.attributeName);
      } else {
        if (record.addedNodes.length === 0 || !target.isConnected || skipped(target)) continue;
        for (const node of record.addedNodes) {
          if (node.isConnected) this.#translateTree(node);
        }
      }
    }
  }

  // Walks one subtree in document order, leaving out every skipped element with all it holds.
  #translateTree(top) {
    let node = top;
    for (;;) {
      let inside = null;
      if (node.nodeType === Node.TEXT_NODE) this.#translateText(node);
      else if (node.nodeType === Node.ELEMENT_NODE && !isSkipped(node)) {
        this.#translateAttributes(node);
        inside = node.firstChild;
      }
      if (inside !== null) {
        node = inside;
        continue;
      }
      while (node !== top && node.nextSibling === null) node = node.parentNode;
      if (node === top) return;
      node = node.nextSibling;
    }
  }

  #translateAttributes(element) {
    if (!element.hasAttributes()) return;
    for (const name of ATTRIBUTES) {
      if (element.hasAttribute(name)) this.#translateAttribute(element, name);
    }
  }

  #translateText(node) {
    const current = node.data;
    const memory = this.#texts.get(node);
    const source = memory !== undefined && memory.output === current ? memory.source : current;
    const output = translateText(source, this.language);
    // A node never rewritten needs no memory: its text is its source (most data texts are misses).
    if (memory === undefined) {
      if (output === current) return;
      node.data = output;
      this.#texts.set(node, { source, output });
    } else {
      if (output !== current) node.data = output;
      memory.source = source;
      memory.output = output;
    }
  }

  #translateAttribute(element, name) {
    const current = element.getAttribute(name);
    let memories = this.#attributes.get(element);
    if (current === null) {
      memories?.delete(name);
      return;
    }
    const memory = memories?.get(name);
    const source = memory !== undefined && memory.output === current ? memory.source : current;
    const output = translateText(source, this.language);
    if (output !== current) element.setAttribute(name, output);
    else if (memory === undefined) return;
    if (memories === undefined) {
      memories = new Map();
      this.#attributes.set(element, memories);
    }
    memories.set(name, { source, output });
  }
}
