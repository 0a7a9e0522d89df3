// Readable text: the computed colour of a visible text against the background drawn behind it reaches
// 4.5:1 (3:1 for large text).

// Every visible text under `root` that fails its ratio, with what it was measured against; each text
// measured is pushed onto `measured` when one is given. It runs inside the page and uses nothing from
// outside its own body: the browser tests hand it to the page as a function, the window tests evaluate
// its text.
export function lowContrastTexts(root = document.body, measured = null) {
  const parse = (value) => {
    const match = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(value);
    return match ? [Number(match[1]), Number(match[2]), Number(match[3]), match[4] === undefined ? 1 : Number(match[4])] : null;
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const luminance = ([r, g, b]) => {
    const channel = (v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const canvas = parse(getComputedStyle(document.documentElement).backgroundColor);
  const page = canvas && canvas[3] === 1 ? canvas : [255, 255, 255, 1];
  // The colour behind an element: its own background and its ancestors', composed; null when an image,
  // a gradient or a filter decides it, or when the element is faded out (a disabled control).
  const backdrop = (element) => {
    const layers = [];
    for (let at = element; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (Number(style.opacity) < 1 || style.backgroundImage !== "none" || style.filter !== "none") return null;
      const colour = parse(style.backgroundColor);
      if (colour === null) return null;
      if (colour[3] > 0) layers.push(colour);
      if (colour[3] === 1) break;
    }
    return layers.reduceRight((below, layer) => over(layer, below), page);
  };
  const skipped = "iframe, .editor-canvas, .email-preview, .sr-only, [aria-hidden='true'], option, .status-spacer";
  const failures = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const element = node.parentElement;
    if (!text || !element || element.closest(skipped)) continue;
    if (element.getClientRects().length === 0) continue;
    const style = getComputedStyle(element);
    if (style.visibility !== "visible" || element.closest("button:disabled, fieldset:disabled")) continue;
    const colour = parse(style.color);
    const behind = backdrop(element);
    if (!colour || !behind || colour[3] === 0) continue;
    const shown = over(colour, behind);
    const size = Number.parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const value = ratio(shown, behind);
    measured?.push(text);
    if (value < (large ? 3 : 4.5)) {
      const classes = (at) => at.localName + (at.className && typeof at.className === "string" ? "." + at.className.trim().split(/\s+/).join(".") : "");
      failures.push(`${value.toFixed(2)} "${text.slice(0, 40)}" ${style.color} on rgb(${behind.slice(0, 3).map(Math.round).join(", ")}) ` +
        `${classes(element.parentElement ?? element)} > ${classes(element)}`);
    }
  }
  return [...new Set(failures)];
}
