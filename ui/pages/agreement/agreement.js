// The user-agreement gate shown before the workspace. The documents' legal wording is the product
// owner's; until it is supplied each document carries its version and the screen's labels.
import { html, useState, useRef, useLayoutEffect } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { INTERFACE_LANGUAGES } from "../../shell/language.js";

export const AGREEMENT_VERSION = "2026-07-31";

const DOCUMENTS = {
  en: {
    version: AGREEMENT_VERSION,
    title: "Quillmarsh User Agreement",
    updated: "Last updated: 31 July 2026",
    intro: "",
    scrollNotice: "Scroll to the end to enable acceptance.",
    reviewedLabel: "Agreement reviewed",
    endLabel: "End of agreement",
    acceptLabel: "Accept and continue",
    declineLabel: "Decline and exit",
    sections: [],
  },
  "ms-MY": {
    version: AGREEMENT_VERSION,
    title: "Perjanjian Pengguna Quillmarsh",
    updated: "Kemas kini terakhir: 31 Julai 2026",
    intro: "",
    scrollNotice: "Tatal hingga ke penghujung untuk mengaktifkan penerimaan.",
    reviewedLabel: "Perjanjian telah dibaca",
    endLabel: "Tamat perjanjian",
    acceptLabel: "Terima dan teruskan",
    declineLabel: "Tolak dan keluar",
    sections: [],
  },
  "zh-CN": {
    version: AGREEMENT_VERSION,
    title: "Quillmarsh 用户协议",
    updated: "最后更新：2026 年 7 月 31 日",
    intro: "",
    scrollNotice: "请滚动至末尾以启用接受按钮。",
    reviewedLabel: "协议已阅读",
    endLabel: "协议结束",
    acceptLabel: "接受并继续",
    declineLabel: "拒绝并退出",
    sections: [],
  },
};

// The document of a language; a language without one uses the English document.
export function agreementDocument(language) {
  return DOCUMENTS[language] ?? DOCUMENTS.en;
}

export function AgreementScreen({ language, accepting, accept, decline, switchLanguage }) {
  const document = agreementDocument(language);
  const [reviewed, setReviewed] = useState(false);
  const content = useRef(null);
  const check = () => {
    const element = content.current;
    if (element && element.scrollTop + element.clientHeight >= element.scrollHeight - 12) setReviewed(true);
  };
  // A document short enough to show whole counts as read.
  useLayoutEffect(check, [language]);
  return html`<main class="agreement-screen">
    <section class="agreement-card" aria-labelledby="agreement-title">
      <header class="agreement-header">
        <div class="agreement-brand"><${Icon} name="shield" size=${18} /><span>Quillmarsh</span></div>
        <div>
          <h1 id="agreement-title">${document.title}</h1>
          <p>${document.updated}</p>
        </div>
        <label class="gate-language-select">
          <${Icon} name="globe" size=${16} />
          <span class="sr-only">Language</span>
          <select value=${language} disabled=${accepting} onChange=${(event) => switchLanguage(event.currentTarget.value)}>
            ${INTERFACE_LANGUAGES.map((option) => html`<option value=${option.value}>${option.label}</option>`)}
          </select>
        </label>
      </header>
      ${document.intro ? html`<p class="agreement-intro">${document.intro}</p>` : null}
      <div class="agreement-content" tabindex="0" ref=${content} onScroll=${check} data-i18n-skip>
        ${document.sections.map(
          (section) => html`<h2>${section.title}</h2>${section.paragraphs.map((text) => html`<p>${text}</p>`)}`,
        )}
        <p class="agreement-end"><${Icon} name="check" size=${16} /><span>${document.endLabel}</span></p>
      </div>
      <p class=${reviewed ? "agreement-scroll-note is-complete" : "agreement-scroll-note"} data-i18n-skip>
        ${reviewed ? document.reviewedLabel : document.scrollNotice}
      </p>
      <footer class="agreement-actions" data-i18n-skip>
        <button type="button" class="secondary-button" disabled=${accepting} onClick=${decline}>
          <${Icon} name="x" size=${16} /><span>${document.declineLabel}</span>
        </button>
        <button type="button" class="primary-button agreement-accept" disabled=${!reviewed || accepting}
          onClick=${() => accept(document.version)}>
          <${Icon} name="check" size=${16} /><span>${document.acceptLabel}</span>
        </button>
      </footer>
    </section>
  </main>`;
}
