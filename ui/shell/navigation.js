// The two navigation frames: the classic sidebar, and the office title bar with app rail, pane and page search.
import { html, useState, useRef, useId } from "./toolkit.js";
import { Icon } from "./icons.js";
import { PAGE_ICONS, representativePage } from "./pages.js";
import { translateText } from "./translation.js";

export function ClassicSidebar({ groups, page, navigate }) {
  return html`<aside class="sidebar">
    <div class="brand">
      <img class="brand-logo" src="/quillmarsh-logo.png" alt="Quillmarsh" />
      <img class="brand-icon" src="/quillmarsh-icon.png" alt="" />
    </div>
    <nav class="primary-navigation" aria-label="Primary navigation">
      ${groups.map(
        (group) => html`<section class="nav-group" aria-label=${group.label} key=${group.label}>
          <span class="nav-group-label">${group.label}</span>
          ${group.pages.map(
            (label) => html`<button type="button" key=${label} class=${label === page ? "nav-item is-active" : "nav-item"}
              aria-label=${label} onClick=${() => navigate(label)}>
              <${Icon} name=${PAGE_ICONS[label]} size=${18} strokeWidth=${1.8} />
              <span>${label}</span>
            </button>`,
          )}
        </section>`,
      )}
    </nav>
  </aside>`;
}

// The pages that match a query, in navigation order.
export function matchingPages(groups, query, language) {
  const normalised = query.trim().toLocaleLowerCase(language);
  const candidates = groups.flatMap((group) => group.pages.map((label) => ({ label, group: group.label })));
  return candidates.filter(({ label, group }) => {
    if (normalised === "") return true;
    const haystack = [translateText(label, language), translateText(group, language), label]
      .join(" ")
      .toLocaleLowerCase(language);
    return haystack.includes(normalised);
  });
}

function PageSearch({ groups, language, search, choose }) {
  const baseId = "page-search-" + useId().replace(/[^A-Za-z0-9_-]/g, "");
  const { query, setQuery, open, setOpen, highlight, setHighlight } = search;
  const block = useRef(null);
  const matches = matchingPages(groups, query, language);
  const shown = open && query !== "";
  const effective = Math.max(0, Math.min(highlight, matches.length - 1));
  const onKeyDown = (event) => {
    if (event.key === "Escape") {
      setOpen(false);
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      setOpen(true);
      const step = event.key === "ArrowDown" ? 1 : -1;
      setHighlight(matches.length === 0 ? 0 : (effective + step + matches.length) % matches.length);
    } else if (event.key === "Enter" && shown && matches.length > 0) {
      event.preventDefault();
      choose(matches[effective].label);
    }
  };
  const onFocusOut = (event) => {
    if (!event.relatedTarget || !block.current?.contains(event.relatedTarget)) setOpen(false);
  };
  return html`<div class="office-page-search" ref=${block} onFocusOut=${onFocusOut}>
    <${Icon} name="search" size=${17} />
    <input type="text" role="combobox" aria-label="Find a page" placeholder="Find a page" aria-autocomplete="list"
      aria-expanded=${shown ? "true" : "false"} aria-controls=${shown ? baseId + "-results" : undefined}
      aria-activedescendant=${shown && matches.length > 0 ? baseId + "-result-" + effective : undefined}
      value=${query} onFocus=${() => setOpen(true)} onKeyDown=${onKeyDown}
      onInput=${(event) => {
        setQuery(event.currentTarget.value);
        setHighlight(0);
        setOpen(true);
      }} />
    ${query !== ""
      ? html`<button type="button" class="office-search-clear" aria-label="Clear page search"
          onClick=${() => {
            setQuery("");
            setOpen(false);
          }}><${Icon} name="x" size=${14} /></button>`
      : null}
    ${shown
      ? html`<div class="office-search-results" role="listbox" aria-label="Pages" id=${baseId + "-results"}>
          ${matches.length === 0
            ? html`<p class="office-search-empty">No matching pages.</p>`
            : matches.map(
                (match, index) => html`<button type="button" role="option" tabindex="-1" key=${match.label}
                  id=${baseId + "-result-" + index} aria-selected=${index === effective ? "true" : "false"}
                  class=${index === effective ? "office-search-result is-highlighted" : "office-search-result"}
                  onMouseDown=${(event) => event.preventDefault()} onClick=${() => choose(match.label)}>
                  <${Icon} name=${PAGE_ICONS[match.label]} size=${16} />
                  <span class="office-search-result-label">${match.label}</span>
                  <small>${match.group}</small>
                </button>`,
              )}
        </div>`
      : null}
  </div>`;
}

export function OfficeNavigation({ groups, page, language, appearance, collapsed, setCollapsed, navigate, toggleTheme }) {
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const search = { query, setQuery, open, setOpen, highlight, setHighlight };
  // Every way of choosing a page here also empties the search and closes its results.
  const go = (label) => {
    setQuery("");
    setOpen(false);
    navigate(label);
  };
  const activeGroup = groups.find((group) => group.pages.includes(page)) ?? groups[0];
  const themeLabel = appearance === "dark" ? "Switch to light mode" : "Switch to dark mode";
  const railLabel = collapsed ? "Expand navigation pane" : "Collapse navigation pane";
  return html`
    <header class="office-titlebar">
      <div class="office-titlebar-brand">
        <img src="/quillmarsh-icon.png" alt="" />
        <span>Quillmarsh</span>
      </div>
      <${PageSearch} groups=${groups} language=${language} search=${search} choose=${go} />
      <div class="office-titlebar-actions">
        <button type="button" class="office-theme-toggle" title=${themeLabel} aria-label=${themeLabel} onClick=${toggleTheme}>
          <${Icon} name=${appearance === "dark" ? "sun" : "moon"} size=${19} />
        </button>
        <button type="button" title="Help" aria-label="Help" onClick=${() => go("Help")}>
          <${Icon} name="help" size=${19} />
        </button>
        <button type="button" title="Settings" aria-label="Settings" onClick=${() => go("Settings")}>
          <${Icon} name="gear" size=${19} />
        </button>
      </div>
    </header>
    <nav class="office-app-rail" aria-label="App sections">
      <button type="button" class="office-rail-toggle" aria-expanded=${collapsed ? "false" : "true"}
        aria-controls="office-navigation-pane" title=${railLabel} aria-label=${railLabel}
        onClick=${() => setCollapsed(!collapsed)}>
        <${Icon} name="menu" size=${20} />
      </button>
      ${groups.map((group) => {
        const active = group === activeGroup;
        const target = representativePage(group);
        return html`<button type="button" key=${group.label} class=${active ? "office-rail-item is-active" : "office-rail-item"}
          aria-current=${active ? "true" : undefined} title=${group.label} aria-label=${group.label}
          onClick=${() => {
            const wasCollapsed = collapsed;
            go(target);
            if (wasCollapsed && group.pages.length > 1) setCollapsed(false);
          }}>
          <${Icon} name=${PAGE_ICONS[target]} size=${21} strokeWidth=${1.7} />
          <span>${group.label}</span>
        </button>`;
      })}
    </nav>
    <aside class="office-navigation-pane" id="office-navigation-pane" hidden=${collapsed}>
      <h2>${activeGroup.label}</h2>
      <nav aria-label="Primary navigation">
        ${activeGroup.pages.map(
          (label) => html`<button type="button" key=${label}
            class=${label === page ? "office-navigation-item is-active" : "office-navigation-item"}
            aria-current=${label === page ? "page" : undefined} onClick=${() => go(label)}>
            <${Icon} name=${PAGE_ICONS[label]} size=${17} />
            <span>${label}</span>
          </button>`,
        )}
      </nav>
    </aside>`;
}
