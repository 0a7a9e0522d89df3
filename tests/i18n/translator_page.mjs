// A blank page at a fixed https origin holding only the translator and its catalog modules,
// served through request interception under a policy that allows the page's own scripts alone
// (no eval, no fetching elsewhere), in Debian's chromium.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require(path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../node_modules/playwright-core'));

export const ORIGIN = 'https://i18n.quillmarsh.test';
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

export function modulesDir() {
  const dir = process.env.QUILLMARSH_I18N_MODULES;
  if (!dir) throw new Error('QUILLMARSH_I18N_MODULES names the folder with translator.js and the catalog modules');
  return dir;
}

// Opens the page; `script` becomes /page.js, a module loaded after <div id="root">.
export async function openTranslatorPage(script) {
  const dir = modulesDir();
  const browser = await chromium.launch({
    executablePath: process.env.QUILLMARSH_CHROMIUM ?? '/usr/bin/chromium',
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const headers = { 'content-security-policy': POLICY };
    if (url.origin !== ORIGIN) return route.abort();
    if (url.pathname === '/' || url.pathname === '/index.html') {
      return route.fulfill({
        headers,
        contentType: 'text/html',
        body: '<!doctype html><html><head><meta charset="utf-8"></head><body><div id="root"></div><script type="module" src="/page.js"></script></body></html>',
      });
    }
    if (url.pathname === '/page.js') return route.fulfill({ headers, contentType: 'text/javascript', body: script });
    const name = url.pathname.match(/^\/i18n\/([\w.-]+\.js)$/)?.[1];
    if (!name) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ headers, contentType: 'text/javascript', body: await readFile(path.join(dir, name)) });
  });
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForFunction(() => window.ready === true || window.failed !== undefined);
  const failed = await page.evaluate(() => window.failed);
  if (failed || errors.length) throw new Error(`the page did not load: ${failed ?? errors[0]}`);
  return { browser, page };
}
