// Table rows drawn only around the visible part of a scrolling container: the rows above and below
// stand as two spacer rows of the right height, so the scroll bar still reads the whole list.
import { html, useState, useRef, useLayoutEffect, useCallback } from "./toolkit.js";

const OVERSCAN = 8;

export function useVirtualRows(count, rowHeight) {
  const scroller = useRef(null);
  const [view, setView] = useState({ top: 0, height: 600 });
  const measure = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    setView((previous) =>
      previous.top === element.scrollTop && previous.height === element.clientHeight
        ? previous
        : { top: element.scrollTop, height: element.clientHeight || previous.height },
    );
  }, []);
  useLayoutEffect(() => {
    measure();
    const element = scroller.current;
    if (!element || typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [measure]);
  // A shorter list (a search) pulls the scroll position back; until its scroll event the top is clamped here.
  useLayoutEffect(measure, [count, measure]);
  const top = Math.min(view.top, Math.max(0, count * rowHeight - view.height));
  const first = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN);
  const last = Math.min(count, Math.ceil((top + view.height) / rowHeight) + OVERSCAN);
  return { scroller, onScroll: measure, first, last };
}

export function SpacerRow({ height, columns }) {
  if (height <= 0) return null;
  return html`<tr class="virtual-spacer" aria-hidden="true" data-i18n-skip style=${{ height: height + "px" }}>
    <td colspan=${columns}></td>
  </tr>`;
}
