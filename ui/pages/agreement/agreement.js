// The user-agreement gate shown before the workspace, and the documents it and the Settings preview show.
// The documents' legal wording is the product owner's: every paragraph below is a marked placeholder
// until that text is supplied; the version, the labels and the ten-section structure are fixed.
import { html, useState, useRef, useLayoutEffect, useEffect } from "../../shell/toolkit.js";
import { FamilyIcon as Icon } from "../settings/icons.js";
import { INTERFACE_LANGUAGES } from "../../shell/language.js";

export const AGREEMENT_VERSION = "2026-07-31";

// Paragraphs per section, the same in every language.
export const SECTION_PARAGRAPHS = [2, 3, 2, 2, 2, 1, 2, 2, 1, 5];

// Within this many pixels of the end the agreement counts as read.
export const REVIEW_MARGIN = 12;

function placeholderSections(titles, paragraph) {
  return titles.map((title, index) => ({
    title: index + 1 + ". " + title,
    paragraphs: Array.from({ length: SECTION_PARAGRAPHS[index] }, (_, at) => paragraph(index + 1, at + 1)),
  }));
}

const DOCUMENTS = {
  en: {
    version: AGREEMENT_VERSION,
    title: "Quillmarsh User Agreement",
    updated: "Last updated: 31 July 2026",
    intro:
      "This agreement sets out the terms on which you may use Quillmarsh on this computer. " +
      "[Placeholder: the product owner's legal text replaces this wording.]",
    scrollNotice: "Scroll to the end to enable acceptance.",
    reviewedLabel: "Agreement reviewed",
    endLabel: "End of agreement",
    acceptLabel: "Accept and continue",
    declineLabel: "Decline and exit",
    sections: placeholderSections(
      [
        "Grant of use",
        "Acceptable email use",
        "Accounts, credentials and security",
        "Payment",
        "Data and privacy",
        "Outside services",
        "Updates and changes",
        "Disclaimer and liability",
        "Suspension and termination",
        "Governing terms and contact",
      ],
      (section, paragraph) =>
        `[Placeholder: the product owner's legal text for section ${section}, paragraph ${paragraph}.]`,
    ),
  },
  "ms-MY": {
    version: AGREEMENT_VERSION,
    title: "Perjanjian Pengguna Quillmarsh",
    updated: "Kemas kini terakhir: 31 Julai 2026",
    intro:
      "Perjanjian ini menetapkan terma penggunaan Quillmarsh pada komputer ini. " +
      "[Teks sementara: teks undang-undang pemilik produk akan menggantikan ayat ini.]",
    scrollNotice: "Tatal hingga ke penghujung untuk mengaktifkan penerimaan.",
    reviewedLabel: "Perjanjian telah dibaca",
    endLabel: "Tamat perjanjian",
    acceptLabel: "Terima dan teruskan",
    declineLabel: "Tolak dan keluar",
    sections: placeholderSections(
      [
        "Pemberian hak penggunaan",
        "Penggunaan e-mel yang dibenarkan",
        "Akaun, kelayakan dan keselamatan",
        "Pembayaran",
        "Data dan privasi",
        "Perkhidmatan luar",
        "Kemas kini dan perubahan",
        "Penafian dan liabiliti",
        "Penggantungan dan penamatan",
        "Terma yang terpakai dan hubungan",
      ],
      (section, paragraph) =>
        `[Teks sementara: teks undang-undang pemilik produk untuk seksyen ${section}, perenggan ${paragraph}.]`,
    ),
  },
  "zh-CN": {
    version: AGREEMENT_VERSION,
    title: "Quillmarsh 用户协议",
    updated: "最后更新：2026 年 7 月 31 日",
    intro: "本协议规定您在本计算机上使用 Quillmarsh 的条款。【占位文字：此处将替换为产品所有者的法律文本。】",
    scrollNotice: "请滚动至末尾以启用接受按钮。",
    reviewedLabel: "协议已阅读",
    endLabel: "协议结束",
    acceptLabel: "接受并继续",
    declineLabel: "拒绝并退出",
    sections: placeholderSections(
      [
        "使用许可",
        "可接受的电子邮件使用",
        "账户、凭据与安全",
        "付款",
        "数据与隐私",
        "外部服务",
        "更新与变更",
        "免责声明与责任",
        "暂停与终止",
        "适用条款与联系方式",
      ],
      (section, paragraph) => `【占位文字：产品所有者提供的第 ${section} 节第 ${paragraph} 段法律文本。】`,
    ),
  },
};

// The document of a language; a language without one uses the English document.
export function agreementDocument(language) {
  return DOCUMENTS[language] ?? DOCUMENTS.en;
}

export function isScrolledToEnd(element) {
  return element.scrollTop + element.clientHeight >= element.scrollHeight - REVIEW_MARGIN;
}

export function AgreementScreen({ language, accepting, accept, decline, switchLanguage }) {
  const document = agreementDocument(language);
  const [reviewed, setReviewed] = useState(false);
  const content = useRef(null);
  const check = () => {
    if (content.current && isScrolledToEnd(content.current)) setReviewed(true);
  };
  // A text that fits without scrolling sends no scroll event: it is read as soon as it is drawn whole,
  // and again whenever the window's size changes what fits.
  useLayoutEffect(check, [language]);
  useEffect(() => {
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(check) : null;
    if (observer && content.current) observer.observe(content.current);
    window.addEventListener("resize", check);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", check);
    };
  }, []);
  return html`<main class="agreement-screen">
    <section class="agreement-card" aria-labelledby="agreement-title">
      <header class="agreement-header">
        <div class="agreement-brand"><${Icon} name="shield" size=${18} /><span data-i18n-skip>Quillmarsh</span></div>
        <div class="agreement-heading" data-i18n-skip>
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
      <p class="agreement-intro" data-i18n-skip>${document.intro}</p>
      <div class="agreement-content" tabindex="0" ref=${content} onScroll=${check} data-i18n-skip>
        <${AgreementSections} document=${document} level="h2" />
      </div>
      <p class=${reviewed ? "agreement-scroll-note is-complete" : "agreement-scroll-note"} data-i18n-skip>
        <${Icon} name=${reviewed ? "check" : "chevronDown"} size=${15} />
        <span>${reviewed ? document.reviewedLabel : document.scrollNotice}</span>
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

// The numbered sections and the end mark, with headings at `level` (the screen uses h2, the preview h3).
export function AgreementSections({ document, level }) {
  const Heading = level;
  return html`${document.sections.map(
      (section) => html`<${Heading}>${section.title}<//>${section.paragraphs.map((text) => html`<p>${text}</p>`)}`,
    )}
    <p class="agreement-end"><${Icon} name="check" size=${16} /><span>${document.endLabel}</span></p>`;
}
