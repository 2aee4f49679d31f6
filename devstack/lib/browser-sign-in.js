// Signs in through the identity provider's own pages in headless Debian chromium, as a
// player would: opens URL (the launcher's authorization request), fills the login page,
// approves the consent page if shown, and waits for the launcher's loopback callback page.
// The browser reaches only 127.0.0.1 / localhost. See devstack/browser-sign-in.
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

import { chromium } from 'playwright-core';

import { DEMO_PLAYER } from './demo-data.js';

const CHROMIUM = '/usr/bin/chromium';
const TOTAL_TIMEOUT_MS = 60_000;
const CLOSE_TIMEOUT_MS = 5_000;
const CALLBACK_TEXT = 'You can close this tab.';
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
// A dead proxy for anything the browser itself tries to fetch beyond loopback, which the
// page-level route below cannot see (loopback is never proxied).
const DEAD_PROXY = 'http://127.0.0.1:1';

const email = process.env.VXR_BROWSER_EMAIL || DEMO_PLAYER.email;
const password = process.env.VXR_BROWSER_PASSWORD || DEMO_PLAYER.password;

function progress(line) {
  const text = `[browser-sign-in] ${line}\n`;
  process.stderr.write(text);
  if (process.env.VXR_BROWSER_LOG) {
    try {
      fs.appendFileSync(process.env.VXR_BROWSER_LOG, text);
    } catch {
      // a log we cannot write must not fail the sign-in
    }
  }
}

const isLoopback = (url) => {
  try {
    const { protocol, hostname } = new URL(url);
    return (protocol === 'http:' || protocol === 'https:') && LOOPBACK_HOSTS.has(hostname);
  } catch {
    return false;
  }
};
const where = (url) => {
  try {
    const { origin, pathname } = new URL(url);
    return `${origin}${pathname}`; // no query: it carries state and codes
  } catch {
    return '(not a URL)';
  }
};
const atCallback = (url) => isLoopback(url) && new URL(url).pathname === '/callback';

async function signIn(context, url) {
  await context.route('**/*', (route) => {
    const target = route.request().url();
    if (isLoopback(target) || target.startsWith('data:') || target.startsWith('about:')) {
      return route.continue();
    }
    progress(`blocked a request to ${where(target)}`);
    return route.abort('blockedbyclient');
  });

  const page = context.pages()[0] || await context.newPage();
  progress(`opening ${where(url)}`);
  await page.goto(url);

  const login = page.locator('input[name="email"]');
  const approve = page.getByRole('button', { name: 'Approve' });
  const done = page.getByText(CALLBACK_TEXT);
  const problem = page.getByText(/^Sign-in (problem|expired)$/);
  let loginTries = 0;
  for (;;) {
    await login.or(approve).or(done).or(problem).first().waitFor({ state: 'visible' });
    if (atCallback(page.url()) && await done.isVisible()) {
      progress(`callback page reached: ${CALLBACK_TEXT}`);
      return true;
    }
    if (await problem.isVisible()) {
      progress(`the provider refused the sign-in at ${where(page.url())}`);
      return false;
    }
    if (await login.isVisible()) {
      if (loginTries > 0) {
        progress(`login refused for ${email}`);
        return false;
      }
      loginTries += 1;
      progress(`login page: signing in as ${email}`);
      await login.fill(email);
      await page.locator('input[name="password"]').fill(password);
      await Promise.all([
        page.waitForNavigation(),
        page.getByRole('button', { name: 'Sign in' }).click(),
      ]);
    } else if (await approve.isVisible()) {
      progress('consent page: approving');
      await Promise.all([page.waitForNavigation(), approve.click()]);
    } else {
      progress(`unexpected page ${where(page.url())}`);
      return false;
    }
  }
}

async function main() {
  const url = process.argv[2];
  if (process.argv.length !== 3 || !isLoopback(url)) {
    progress('usage: browser-sign-in URL (an http://127.0.0.1:PORT/... address)');
    return 1;
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-browser-'));
  let context;
  const deadline = new Promise((resolve) => {
    setTimeout(() => {
      progress(`gave up after ${TOTAL_TIMEOUT_MS / 1000} s`);
      resolve(false);
    }, TOTAL_TIMEOUT_MS).unref();
  });
  let ok = false;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      timeout: TOTAL_TIMEOUT_MS,
      // HOME may be read-only for the user xdg-open runs us as: keep chromium inside the profile.
      env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
      args: [`--proxy-server=${DEAD_PROXY}`, '--proxy-bypass-list=127.0.0.1,localhost,[::1]',
        '--no-first-run', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--disable-default-apps', '--disable-domain-reliability'],
    });
    context.setDefaultTimeout(TOTAL_TIMEOUT_MS);
    ok = await Promise.race([signIn(context, url), deadline]);
  } catch (error) {
    progress(`failed: ${error.message.split('\n')[0]}`);
  } finally {
    if (context) {
      await Promise.race([context.close().catch(() => {}),
        new Promise((resolve) => { setTimeout(resolve, CLOSE_TIMEOUT_MS).unref(); })]);
    }
    fs.rmSync(profile, { recursive: true, force: true });
  }
  return ok ? 0 : 1;
}

process.exitCode = await main();
process.exit(); // playwright's connection must not keep a failed run alive
