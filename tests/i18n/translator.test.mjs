// translateText and lookupCatalogId over the shipped catalogs (the DOM side runs in the browser).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';

const dir = process.env.QUILLMARSH_I18N_MODULES;
assert.ok(dir, 'QUILLMARSH_I18N_MODULES names the folder with translator.js and the catalog modules');
const translator = await import(pathToFileURL(`${dir}/translator.js`).href);
const { translateText, lookupCatalogId } = translator;

test('the module exports exactly the three names', () => {
  assert.deepEqual(Object.keys(translator).sort(), ['DomTranslator', 'lookupCatalogId', 'translateText']);
});

test('texts translate by their trimmed form with the blanks put back', () => {
  const cases = [
    [' Save settings', 'ms-MY', ' Simpan tetapan'],
    ['Save settings\n  ', 'zh-CN', '保存设置\n  '],
    ['Dashboard', 'ms-MY', 'Papan Pemuka'],
    ['Dashboard', 'en', 'Dashboard'],
    ['', 'zh-CN', ''],
    ['   ', 'zh-CN', '   '],
    ['No key looks like this', 'zh-CN', 'No key looks like this'],
    ['constructor', 'zh-CN', 'constructor'],
    ['__proto__', 'ms-MY', '__proto__'],
    ['Help', 'fr', 'Help'],
    ['qlmr.busy', 'en', 'Another operation is running. Try again shortly.'],
    ['qlmr.title', 'zh-CN', 'Lumbrook 连接'],
    ['sent_with_warning', 'ms-MY', 'Dihantar dengan amaran'],
    ['{count} selected', 'zh-CN', translateText('{count} selected', 'zh-CN')],
  ];
  for (const [text, language, expected] of cases) assert.equal(translateText(text, language), expected, `${text} in ${language}`);
  assert.match(translateText('{count} selected', 'zh-CN'), /\{count\}/);
});

test('placeholder keys match composed texts and keep the captured values as they are', () => {
  const cases = [
    ['Operation failed: Disk full', 'zh-CN', '操作失败：Disk full'],
    ['Operation failed: Dashboard', 'ms-MY', 'Operasi gagal: Dashboard'],
    [`Operation failed: ${translateText('Campaign paused safely.', 'zh-CN')}`, 'zh-CN', '操作失败：营销活动已安全暂停。'],
    ['Operation failed: Unable to read settings: disk I/O error', 'zh-CN', '操作失败：Unable to read settings: disk I/O error'],
    ['5 new emails received for Sales. Open Inbox to read them.', 'zh-CN', 'Sales 收到 5 封新邮件。打开收件箱阅读。'],
    ['  Row 7: Bad port  ', 'zh-CN', '  第 7 行：Bad port  '],
    ['Row 3: Enter a valid SMTP port.', 'ms-MY', translateText('Row 3: Enter a valid SMTP port.', 'ms-MY')],
    ['Operation failed: ', 'zh-CN', 'Operation failed: '],
    ['Operation failed: two\nlines', 'zh-CN', 'Operation failed: two\nlines'],
    ['Operation failed: $& and $1', 'ms-MY', 'Operasi gagal: $& and $1'],
  ];
  for (const [text, language, expected] of cases) assert.equal(translateText(text, language), expected, `${text} in ${language}`);
  assert.notEqual(translateText('Row 3: Enter a valid SMTP port.', 'ms-MY'), 'Row 3: Enter a valid SMTP port.');
});

test('the texts the interface added after the designed catalog are translated in both languages', () => {
  const cases = [
    ['Discard what you entered in this dialog?', 'ms-MY', 'Buang apa yang anda masukkan dalam dialog ini?'],
    ['Keep', 'zh-CN', '保留'],
    ['Accepted columns:', 'ms-MY', 'Lajur yang diterima:'],
    ['Accepted columns:', 'zh-CN', '可接受的列：'],
    ['Delete the sending domain owned.test?', 'ms-MY', 'Padam domain penghantaran owned.test?'],
    ['Delete the sending domain owned.test?', 'zh-CN', '删除发送域名 owned.test？'],
    ['Disconnect the inbox of Desk · desk@example.com? Its IMAP settings and stored password are removed.', 'zh-CN',
      '断开 Desk · desk@example.com 的收件箱连接？其 IMAP 设置和已存储的密码将被删除。'],
    ['Remove ann@example.com from suppression contacts?', 'ms-MY', 'Alih keluar ann@example.com daripada hubungan sekatan?'],
  ];
  for (const [text, language, expected] of cases) assert.equal(translateText(text, language), expected, `${text} in ${language}`);
});

test('a number placeholder takes only a number, never a word of another text', () => {
  const cases = [
    ['Update every contact', 'zh-CN', 'Update every contact'],
    ['Update 3 contacts', 'zh-CN', '更新 3 个联系人'],
    ['Update 1,204 contacts', 'zh-CN', '更新 1,204 个联系人'],
    ['Row two: Enter a valid SMTP port.', 'ms-MY', 'Row two: Enter a valid SMTP port.'],
    ['Row 12: Enter a valid SMTP port.', 'ms-MY', translateText('Row 3: Enter a valid SMTP port.', 'ms-MY').replace('3', '12')],
  ];
  for (const [text, language, expected] of cases) assert.equal(translateText(text, language), expected, `${text} in ${language}`);
});

test('the same text gives the same result again, hits and misses alike', () => {
  for (let i = 0; i < 3; i += 1) {
    assert.equal(translateText('Customer 42', 'zh-CN'), 'Customer 42');
    assert.equal(translateText('Operation failed: x', 'zh-CN'), '操作失败：x');
  }
});

test('catalog ids fall back to English, then to the empty text', () => {
  assert.equal(lookupCatalogId('external.userGuideUrl', 'zh-CN'), 'https://quillmarsh.example/docs');
  assert.equal(lookupCatalogId('external.updateUrl', 'ms-MY'), 'https://quillmarsh.example/download');
  assert.equal(lookupCatalogId('external.googleSmtpPasswordUrl', 'en'), 'https://quillmarsh.example/docs/gmail-smtp-app-password');
  assert.notEqual(lookupCatalogId('external.whatsappSupportUrl', 'zh-CN'), lookupCatalogId('external.whatsappSupportUrl', 'en'));
  assert.equal(lookupCatalogId('external.feedbackUrl', 'fr'), 'https://quillmarsh.example/contact');
  assert.equal(lookupCatalogId('external.missing', 'zh-CN'), '');
  assert.equal(lookupCatalogId('toString', 'en'), '');
});

// The catalog's own algorithm, with one anchored regular expression per key, as the reference.
async function referenceTranslator(language) {
  const english = (await import(pathToFileURL(`${dir}/en.js`).href)).default;
  const catalog = (await import(pathToFileURL(`${dir}/${language}.js`).href)).default;
  const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  // Placeholders that the pages fill with a number match only a number.
  const numeric = new Set(['count', 'row', 'imported', 'updated', 'invalid', 'skipped', 'duplicates', 'sent', 'limit', 'days',
    'hours', 'minutes']);
  const capture = (name) => (numeric.has(name) ? "([-\u2212]?\\d+(?:[.,'\u00a0\u202f ]\\d+)*)" : '(.+?)');
  const patterns = Object.keys(english)
    .filter((key) => /\{\{\w+\}\}/.test(key))
    .map((key) => {
      const names = [...key.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]);
      const pieces = key.split(/\{\{\w+\}\}/).map(escape);
      const source = pieces.map((piece, i) => (i === 0 ? piece : capture(names[i - 1]) + piece)).join('');
      return { key, names, expression: new RegExp(`^${source}$`) };
    });
  return (text) => {
    const trimmed = text.trim();
    if (Object.hasOwn(catalog, trimmed)) return text.replace(trimmed, catalog[trimmed]);
    for (const { key, names, expression } of patterns) {
      const match = expression.exec(trimmed);
      if (!match) continue;
      const values = Object.fromEntries(names.map((name, i) => [name, match[i + 1]]));
      return text.replace(trimmed, () => catalog[key].replace(/\{\{(\w+)\}\}/g, (whole, name) => values[name] ?? whole));
    }
    return text;
  };
}

test('placeholder matching finds what the anchored lazy expressions find, over every key', async () => {
  const english = (await import(pathToFileURL(`${dir}/en.js`).href)).default;
  const values = ['x', '42', 'a; b', '1,204', ': ', 'Row 1: x', ' existing; ', '{{count}}', 'Sales (EU)', '$1 & $&', 'a\nb'];
  for (const language of ['zh-CN', 'ms-MY']) {
    const reference = await referenceTranslator(language);
    let compared = 0;
    for (const key of Object.keys(english)) {
      if (!/\{\{\w+\}\}/.test(key)) continue;
      for (let i = 0; i < values.length; i += 1) {
        let n = i;
        const text = key.replace(/\{\{\w+\}\}/g, () => values[n++ % values.length]);
        assert.equal(translateText(text, language), reference(text), `${JSON.stringify(text)} in ${language}`);
        compared += 1;
      }
    }
    assert.ok(compared > 1500);
  }
  // Separators repeated many times: one pass, where the expressions backtrack for seconds.
  const long = `Imported ${'a; b existing'.repeat(4000)} invalid.`;
  assert.equal(translateText(long, 'ms-MY'), (await referenceTranslator('ms-MY'))(long));
});
