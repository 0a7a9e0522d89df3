// Texts that fit: no word broken across lines, no text drawn over another, none cut without an ellipsis
// meant for it, at the top of every scrolling box and at its end.

// Every fault under `root`, one line each. It runs inside the page and uses nothing from outside its own
// body: the browser tests hand it to the page as a function, the window tests evaluate its text.
export function textFaults(root = document.body) {
  const faults = new Set();
  // One computed style per element and pass: the checks below ask for the same ancestors many times.
  let styles = new Map();
  const styleOf = (element) => {
    let style = styles.get(element);
    if (!style) styles.set(element, (style = getComputedStyle(element)));
    return style;
  };
  const left = "script, style, textarea, input, select, option, pre, code, iframe, svg, [contenteditable], .editor-canvas, .sr-only, [aria-hidden='true'], [inert]";
  const say = (element) => {
    const classes = typeof element.className === "string" && element.className.trim() ? "." + element.className.trim().split(/\s+/).slice(0, 2).join(".") : "";
    return element.localName + classes;
  };
  const clips = (style) => style.overflowX !== "visible" || style.overflowY !== "visible";
  const scrolls = (value) => value === "auto" || value === "scroll";
  // What is drawn of a box once the boxes that clip it have cut it, or null when nothing is.
  const drawn = (rect, element) => {
    let { left: l, top: t, right: r, bottom: b } = rect;
    for (let at = element; at && at !== document.documentElement; at = at.parentElement) {
      const style = styleOf(at);
      if (style.position === "fixed") break;
      if (!clips(style)) continue;
      const box = at.getBoundingClientRect();
      l = Math.max(l, box.left); t = Math.max(t, box.top); r = Math.min(r, box.right); b = Math.min(b, box.bottom);
    }
    return r - l > 1 && b - t > 1 ? { l, t, r, b } : null;
  };
  // The text nodes shown, each with its element and its drawn line boxes.
  const texts = () => {
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.data.trim() || !element || element.closest(left)) continue;
      const style = styleOf(element);
      if (style.visibility !== "visible" || Number(style.opacity) === 0 || element.getClientRects().length === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const lines = [...range.getClientRects()].map((rect) => drawn(rect, element)).filter(Boolean);
      if (lines.length) found.push({ node, element, lines });
    }
    return found;
  };
  // The sticky box an element rides in, and the edge it sticks to.
  const stickyOf = (element) => {
    for (let at = element; at && at !== root.parentElement; at = at.parentElement) {
      const style = styleOf(at);
      if (style.position === "sticky") return { box: at, edge: style.bottom !== "auto" && style.top === "auto" ? "bottom" : "top" };
    }
    return null;
  };
  // A word broken across two lines: a Latin word of the interface whose letters lie on two line boxes.
  const brokenWords = ({ node, element }) => {
    const range = document.createRange();
    for (const match of node.data.matchAll(/[\p{Script=Latin}]{3,}/gu)) {
      const before = node.data[match.index - 1] ?? " ";
      const after = node.data[match.index + match[0].length] ?? " ";
      // Addresses, paths and codes may wrap anywhere; a hyphen is a place to break.
      if (/[@./_\d:]/.test(before + after)) continue;
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const tops = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
      if (tops.size > 1) faults.add(`${say(element)} breaks the word "${match[0]}" ("${node.data.trim().slice(0, 50)}")`);
    }
  };
  // A text wider or taller than the box that clips it, with no ellipsis drawn for it.
  const cutTexts = ({ node, element }) => {
    for (let at = element; at && at !== document.documentElement; at = at.parentElement) {
      const style = styleOf(at);
      if (style.position === "fixed") break;
      if (!clips(style)) continue;
      if (scrolls(style.overflowX) && scrolls(style.overflowY)) break;
      const wide = !scrolls(style.overflowX) && at.scrollWidth > at.clientWidth + 1;
      const tall = !scrolls(style.overflowY) && at.scrollHeight > at.clientHeight + 1;
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = at.getBoundingClientRect();
      const text = range.getBoundingClientRect();
      const outside = (wide && (text.right > box.right + 1 || text.left < box.left - 1)) || (tall && (text.bottom > box.bottom + 1 || text.top < box.top - 1));
      if (outside) {
        const ellipsis = style.textOverflow === "ellipsis" || Number.parseInt(style.webkitLineClamp, 10) > 0;
        if (!ellipsis) faults.add(`${say(element)} "${node.data.trim().slice(0, 50)}" is cut by ${say(at)} without an ellipsis`);
        return;
      }
      if (scrolls(style.overflowX) || scrolls(style.overflowY)) return;
    }
  };
  // Two texts drawn over each other. A sticky box covers what scrolls under it only where that can be
  // scrolled out from under it: at the top for a box stuck to the bottom edge, at the end for one stuck to the top.
  const overlaps = (shown, position) => {
    const boxes = shown.flatMap((text) => text.lines.map((line) => ({ ...line, text, sticky: stickyOf(text.element) })))
      .sort((a, b) => a.t - b.t);
    // Swept from the top: a box is compared only with those that start above its bottom.
    for (let i = 0; i < boxes.length; i += 1) {
      for (let j = i + 1; j < boxes.length && boxes[j].t < boxes[i].b - 2; j += 1) {
        const a = boxes[i];
        const b = boxes[j];
        if (a.text === b.text) continue;
        const across = Math.min(a.r, b.r) - Math.max(a.l, b.l);
        const down = Math.min(a.b, b.b) - Math.max(a.t, b.t);
        if (across <= 2 || down <= 2) continue;
        const sticky = a.sticky?.box !== b.sticky?.box ? (a.sticky ?? b.sticky) : null;
        if (sticky && sticky.edge === (position === "top" ? "bottom" : "top")) continue;
        faults.add(`"${a.text.node.data.trim().slice(0, 40)}" (${say(a.text.element)}) and "${b.text.node.data.trim().slice(0, 40)}" (${say(b.text.element)}) overlap`);
      }
    }
  };
  const scrollers = [...root.querySelectorAll("*")].filter((element) => {
    const style = styleOf(element);
    return scrolls(style.overflowY) && element.scrollHeight > element.clientHeight + 1;
  });
  const kept = scrollers.map((element) => element.scrollTop);
  scrollers.forEach((element) => { element.scrollTop = 0; });
  const atTop = texts();
  atTop.forEach(brokenWords);
  atTop.forEach(cutTexts);
  overlaps(atTop, "top");
  if (scrollers.length) {
    scrollers.forEach((element) => { element.scrollTop = element.scrollHeight; });
    styles = new Map();
    overlaps(texts(), "end");
  }
  scrollers.forEach((element, index) => { element.scrollTop = kept[index]; });
  return [...faults];
}
