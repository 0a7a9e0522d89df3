// DomTranslator over a 2,000-row table of data texts (6 cells a row) in Debian's chromium:
// the insertion with the translator running in zh-CN against the same insertion with it stopped,
// in the same page, alternating, fresh texts every round; then language switches over the table.
// Target: the translated insertion at most 1.5 times the plain one; a language switch under 300 ms, and
// at most 1.5 times the same change of the document's language made alone (the layout the browser does
// for any change of language, which grows with the page).
//
//   QUILLMARSH_I18N_MODULES=build/release/i18n-modules node bench/dom_translator.mjs [rounds]
import { openTranslatorPage } from '../tests/i18n/translator_page.mjs';

const rounds = Number(process.argv[2] ?? 15);

const PAGE = `
import { DomTranslator } from '/i18n/translator.js';

const ROWS = 2000;
const COUNTRIES = ['Malaysia', 'Singapore', 'China', 'Indonesia', 'Thailand', 'Vietnam'];
const STATES = ['Subscribed', 'Unsubscribed', 'Pending', 'valid', 'risky', 'Active'];

// Data as a page shows it: names, addresses, places, counts, dates, and a few values that are keys.
function cells(round, row) {
  const n = round * ROWS + row;
  return [
    'Customer ' + n + ' Sdn Bhd',
    'user' + n + '@example.com',
    COUNTRIES[n % COUNTRIES.length] + ' · ' + (n % 97),
    String(1000 + n),
    '2026-12-' + String(1 + (n % 28)).padStart(2, '0') + ' 10:' + String(n % 60).padStart(2, '0'),
    n % 10 === 0 ? STATES[n % STATES.length] : 'Note ' + n,
  ];
}

// Rows go into a table already on the page, one after another, as a renderer adds them.
function insert(root, round) {
  root.replaceChildren();
  const table = document.createElement('table');
  const body = document.createElement('tbody');
  table.append(body);
  root.append(table);
  for (let row = 0; row < ROWS; row += 1) {
    const tr = document.createElement('tr');
    for (const text of cells(round, row)) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    body.append(tr);
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

window.runBench = async (rounds) => {
  const root = document.getElementById('root');
  const translator = new DomTranslator('zh-CN', root);
  const plain = [];
  const translated = [];
  const handling = [];
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  for (let round = 0; round < rounds; round += 1) {
    // Stopped: the insertion alone.
    translator.stop();
    root.replaceChildren();
    await settle();
    let start = performance.now();
    insert(root, 2 * round);
    root.offsetHeight;
    plain.push(performance.now() - start);
    // Running in zh-CN: the insertion plus every mutation handled (flush), then the same layout.
    root.replaceChildren();
    translator.restart('zh-CN');
    await settle();
    start = performance.now();
    insert(root, 2 * round + 1);
    const inserted = performance.now();
    translator.flush();
    handling.push(performance.now() - inserted);
    root.offsetHeight;
    translated.push(performance.now() - start);
  }
  await settle();
  const cellsShown = root.querySelectorAll('td').length;
  const translatedCells = [...root.querySelectorAll('td')].filter((td) => /[\\u4e00-\\u9fff]/.test(td.textContent)).length;
  // Each switch: the retranslation, then the layout it causes, measured apart.
  const switches = [];
  for (const language of ['ms-MY', 'en', 'zh-CN', 'ms-MY']) {
    const start = performance.now();
    translator.restart(language);
    const translatedAt = performance.now();
    root.offsetHeight;
    switches.push({ language, translation: translatedAt - start, total: performance.now() - start });
  }
  translator.stop();
  // The browser's own share: the same changes of the document's language alone, texts untouched.
  const bareSwitches = [];
  for (const language of ['ms-MY', 'en', 'zh-CN', 'ms-MY']) {
    const start = performance.now();
    document.documentElement.setAttribute('lang', language);
    root.offsetHeight;
    bareSwitches.push(performance.now() - start);
  }
  return { bareSwitches, plain, translated, median: { plain: median(plain), translated: median(translated), handling: median(handling) }, cellsShown, translatedCells, switches };
};
window.ready = true;
`;

const { browser, page } = await openTranslatorPage(PAGE);
try {
  const result = await page.evaluate((n) => window.runBench(n), rounds);
  const ratio = result.median.translated / result.median.plain;
  const worstSwitch = Math.max(...result.switches.map((s) => s.total));
  const fmt = (ms) => `${ms.toFixed(1)} ms`;
  console.log(`rows 2000 x 6 cells (${result.cellsShown} cells, ${result.translatedCells} shown in Chinese), ${rounds} rounds`);
  console.log(`insertion, translator stopped:   median ${fmt(result.median.plain)}`);
  console.log(`insertion, translator in zh-CN:  median ${fmt(result.median.translated)}`);
  console.log(`  of which the translator's handling of the new rows: median ${fmt(result.median.handling)}`);
  console.log(`ratio ${ratio.toFixed(2)} (target at most 1.50)`);
  for (const s of result.switches) console.log(`switch to ${s.language}: ${fmt(s.total)} (retranslation ${fmt(s.translation)}, layout ${fmt(s.total - s.translation)})`);
  console.log(`worst language switch ${fmt(worstSwitch)} (target under 300 ms)`);
  const worstBare = Math.max(...result.bareSwitches);
  const switchRatio = worstSwitch / worstBare;
  console.log(`worst change of the document's language alone: ${fmt(worstBare)}; the switch beside it: ${switchRatio.toFixed(2)} (target at most 1.50)`);
  const row = (path, figure, yardstick, r, target, met) => {
    console.log(['bench-row', path, figure, yardstick, r, target, met ? 'met' : 'missed'].join('\t'));
    return met;
  };
  let met = row('dom_translator: translated insertion beside the plain one', fmt(result.median.translated),
    fmt(result.median.plain), ratio.toFixed(2), 'at most 1.5x', ratio <= 1.5);
  met = row('dom_translator: worst language switch', fmt(worstSwitch), '-', (worstSwitch / 300).toFixed(2),
    'under 300 ms', worstSwitch < 300) && met;
  met = row('dom_translator: worst language switch beside the language change alone', fmt(worstSwitch), fmt(worstBare),
    switchRatio.toFixed(2), 'at most 1.5x', switchRatio <= 1.5) && met;
  process.exitCode = met ? 0 : 2;
} finally {
  await browser.close();
}
