// DomTranslator in the browser: sources remembered per node, skipped regions, attributes, changes
// made by the page, and language switches that start over from the English sources.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openTranslatorPage } from './translator_page.mjs';

const PAGE = `
import { DomTranslator } from '/i18n/translator.js';
window.DomTranslator = DomTranslator;
window.ready = true;
`;

let browser;
let page;
before(async () => {
  ({ browser, page } = await openTranslatorPage(PAGE));
});
after(async () => browser?.close());

// Runs `body` in the page with a fresh #root holding `html` and a started translator. The page's
// policy forbids eval, so the body travels as an expression of its own.
async function inPage(html, language, body) {
  return page.evaluate(`(async () => {
    const root = document.getElementById('root');
    window.translator?.stop();
    root.innerHTML = ${JSON.stringify(html)};
    const translator = new window.DomTranslator(${JSON.stringify(language)}).start();
    window.translator = translator;
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    ${body}
  })()`);
}

test('starting translates text nodes and the three attributes, and sets the document language', async () => {
  const result = await inPage(
    '<p> Save settings</p><input placeholder="Search email address" title="Help" aria-label="Dashboard" data-x="Help"><button>Operation failed: disk full</button>',
    'ms-MY',
    `const input = root.querySelector('input');
     return [document.documentElement.lang, root.querySelector('p').textContent, input.placeholder, input.title,
             input.getAttribute('aria-label'), input.dataset.x, root.querySelector('button').textContent];`,
  );
  assert.deepEqual(result, ['ms-MY', ' Simpan tetapan', 'Cari alamat e-mel', 'Bantuan', 'Papan Pemuka', 'Help', 'Operasi gagal: disk full']);
});

test('editors, marked previews, scripts and styles are never translated', async () => {
  const result = await inPage(
    `<div data-i18n-skip><span>Dashboard</span><i title="Help">Help</i></div>
     <div class="editor-canvas" contenteditable>Dashboard</div><textarea class="editor-source">Help</textarea>
     <span>Dashboard</span>`,
    'zh-CN',
    `const canvas = root.querySelector('.editor-canvas');
     canvas.append(document.createTextNode('Settings'));
     root.querySelector('[data-i18n-skip]').append(document.createTextNode('Help'));
     await settle();
     return [root.querySelector('[data-i18n-skip] span').textContent, root.querySelector('[data-i18n-skip] i').title,
             canvas.textContent, root.querySelector('textarea').value, root.querySelector('[data-i18n-skip]').lastChild.data,
             root.querySelector(':scope > span').textContent];`,
  );
  assert.deepEqual(result, ['Dashboard', 'Help', 'DashboardSettings', 'Help', 'Help', '仪表板']);
});

test('added nodes, changed texts and changed attributes are translated as they come', async () => {
  const result = await inPage(
    '<ul></ul><p>Help</p><input placeholder="Help">',
    'zh-CN',
    `const list = root.querySelector('ul');
     const item = document.createElement('li');
     item.innerHTML = '<b title="Settings">Reports</b> Contacts';
     list.append(item);
     root.querySelector('p').firstChild.data = 'Dashboard';
     root.querySelector('input').setAttribute('placeholder', 'Search email address');
     await settle();
     const writes = [];
     new MutationObserver((records) => writes.push(records.length)).observe(root, { subtree: true, characterData: true, childList: true, attributes: true });
     await settle();
     return [item.querySelector('b').textContent, item.querySelector('b').title, item.lastChild.data,
             root.querySelector('p').textContent, root.querySelector('input').placeholder, writes.length];`,
  );
  assert.deepEqual(result, ['报告', '设置', ' 联系人', '仪表板', '搜索电子邮件地址', 0]);
});

test('a language switch translates from the English sources; a text the page rewrote becomes the source', async () => {
  const result = await inPage(
    '<p>Dashboard</p><p>Help</p><input title="Settings"><p>Operation failed: Campaign paused safely.</p>',
    'zh-CN',
    `const [first, second, composed] = root.querySelectorAll('p');
     const seen = [first.textContent, composed.textContent];
     second.firstChild.data = 'Reports';
     await settle();
     seen.push(second.textContent);
     translator.restart('ms-MY');
     seen.push(document.documentElement.lang, first.textContent, second.textContent, root.querySelector('input').title, composed.textContent);
     translator.restart('en');
     seen.push(first.textContent, second.textContent, root.querySelector('input').title);
     translator.restart('zh-CN');
     seen.push(first.textContent);
     translator.stop();
     first.firstChild.data = 'Help';
     await settle();
     seen.push(first.textContent, translator.running);
     return seen;`,
  );
  assert.deepEqual(result, [
    '仪表板',
    '操作失败：Campaign paused safely.',
    '报告',
    'ms-MY',
    'Papan Pemuka',
    'Laporan',
    'Tetapan',
    'Operasi gagal: Campaign paused safely.',
    'Dashboard',
    'Reports',
    'Settings',
    '仪表板',
    'Help',
    false,
  ]);
});

test('data equal to a key is translated like a label; other data stays as it is', async () => {
  const result = await inPage(
    '<table><tr><td>Dashboard</td><td>ACME Sdn Bhd</td><td>line one\nline two</td></tr></table>',
    'ms-MY',
    `return [...root.querySelectorAll('td')].map((cell) => cell.textContent);`,
  );
  assert.deepEqual(result, ['Papan Pemuka', 'ACME Sdn Bhd', 'line one\nline two']);
});
