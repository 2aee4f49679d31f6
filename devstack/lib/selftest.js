// Checks the development stack end to end with its real peers: publishes a release, starts
// the stack on free loopback ports in a temporary directory, signs in through chromium as the
// launcher does, and talks to the provider, the back end and the update server the way the
// launcher and a game server do. See devstack/selftest.
import { execFile as execFileCb } from 'node:child_process';
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

import { SignJWT, decodeJwt, decodeProtectedHeader, generateKeyPair } from 'jose';

import { DEMO_PLAYER, LAUNCHER_CLIENT_ID, LAUNCHER_SCOPE } from './demo-data.js';

const execFile = promisify(execFileCb);
const DEVSTACK = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const STACK = path.join(DEVSTACK, 'stack');
const COMMAND_TIMEOUT_MS = 90_000;
const REQUEST_TIMEOUT_MS = 10_000;
// The launcher's callback page, byte for byte.
const CALLBACK_PAGE = "<html><body style='font-family:sans-serif;text-align:center;padding:48px;'>"
  + '<h2>You can close this tab.</h2></body></html>';

let passed = 0;
let failed = 0;
function check(name, condition, detail = '') {
  if (condition) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`not ok - ${name}${detail ? `: ${detail}` : ''}`);
  }
  return condition;
}

const run = (file, args, env = {}) => execFile(file, args,
  { timeout: COMMAND_TIMEOUT_MS, env: { ...process.env, ...env } });

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const request = (url, init = {}) => fetch(url,
  { redirect: 'manual', signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS), ...init });
const form = (url, fields) => request(url, {
  method: 'POST',
  headers: { 'content-type': 'application/x-www-form-urlencoded' },
  // the launcher's exact encoding: fields in its order, form-encoded
  body: Object.entries(fields).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&'),
});
const postJson = (url, body, token) => request(url, {
  method: 'POST',
  headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
  body: JSON.stringify(body),
});
const getJson = (url, token) => request(url, { headers: token ? { authorization: `Bearer ${token}` } : {} });
const json = async (response) => ({ status: response.status, body: await response.json().catch(() => ({})) });

// The launcher's loopback listener: answers /callback with its page and hands over the query.
function callbackListener() {
  const waiting = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/callback') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(CALLBACK_PAGE);
    waiting.shift()?.(url.searchParams);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      next: () => new Promise((done) => waiting.push(done)),
      close: () => { server.closeAllConnections(); server.close(); },
    }));
  });
}

// One sign-in as the launcher: authorization request in the browser, code at the listener,
// token request with exactly the launcher's fields.
async function browserSignIn(base, listener, { viaXdgOpen = false, logFile } = {}) {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(16).toString('base64url');
  const redirectUri = `http://127.0.0.1:${listener.port}/callback`;
  const authorize = `${base}/oidc/authorize?response_type=code&client_id=${LAUNCHER_CLIENT_ID}`
    + `&redirect_uri=${encodeURIComponent(redirectUri)}&scope=${LAUNCHER_SCOPE.replaceAll(' ', '+')}`
    + `&code_challenge=${challenge}&code_challenge_method=S256&state=${state}`;
  const answer = listener.next();
  const driver = path.join(DEVSTACK, 'browser-sign-in');
  const env = { VXR_BROWSER_LOG: logFile || '' };
  let exit = 0;
  try {
    if (viaXdgOpen) {
      // As the launcher opens it: xdg-open with $BROWSER, and a HOME chromium cannot use.
      await run('xdg-open', [authorize], { ...env, BROWSER: driver, HOME: '/nonexistent' });
    } else {
      await run(driver, [authorize], env);
    }
  } catch (error) {
    exit = error.code ?? 1;
  }
  if (!check(`browser sign-in${viaXdgOpen ? ' through xdg-open' : ''} exits 0`, exit === 0, `exit ${exit}`)) {
    return undefined;
  }
  const params = await answer;
  check('callback carries our state', params.get('state') === state);
  const token = await json(await form(`${base}/oidc/token`, {
    grant_type: 'authorization_code',
    client_id: LAUNCHER_CLIENT_ID,
    code: params.get('code'),
    redirect_uri: redirectUri,
    code_verifier: verifier,
  }));
  check('authorization code exchange answers 200', token.status === 200, JSON.stringify(token.body));
  return token.body;
}

const refresh = async (base, refreshToken) => json(await form(`${base}/oidc/token`, {
  grant_type: 'refresh_token',
  client_id: LAUNCHER_CLIENT_ID,
  refresh_token: refreshToken,
}));

function isBackendJwt(token, base) {
  try {
    const header = decodeProtectedHeader(token);
    const claims = decodeJwt(token);
    return header.typ === 'at+jwt' && claims.aud === `${base}/backend` && claims.iss === `${base}/oidc`
      && claims.sub === DEMO_PLAYER.sub;
  } catch {
    return false;
  }
}

async function forgedToken(real) {
  const { privateKey } = await generateKeyPair('RS256');
  const { kid } = decodeProtectedHeader(real);
  return new SignJWT(decodeJwt(real))
    .setProtectedHeader({ alg: 'RS256', typ: 'at+jwt', kid })
    .sign(privateKey);
}

const logText = (work, name) => {
  try {
    return fs.readFileSync(path.join(work, 'logs', name), 'utf8');
  } catch {
    return '';
  }
};

async function checks(base, work) {
  const secrets = [];

  // [discovery and keys]
  const discovery = await json(await request(`${base}/oidc/.well-known/openid-configuration`));
  check('discovery answers 200 through nginx', discovery.status === 200);
  check('issuer, authorization and token endpoints are the launcher\'s addresses',
    discovery.body.issuer === `${base}/oidc`
    && discovery.body.authorization_endpoint === `${base}/oidc/authorize`
    && discovery.body.token_endpoint === `${base}/oidc/token`, JSON.stringify(discovery.body).slice(0, 300));
  check('PKCE is S256 only', JSON.stringify(discovery.body.code_challenge_methods_supported) === '["S256"]');
  const jwks = await json(await request(discovery.body.jwks_uri));
  check('JWKS answers with a public signing key', jwks.status === 200 && jwks.body.keys?.length === 1
    && jwks.body.keys[0].d === undefined);
  const keyFile = fs.statSync(path.join(work, 'provider-keys.json'));
  check('signing keys are kept in a 0600 file', (keyFile.mode & 0o777) === 0o600);
  const enroll = await request(`${base}/oidc/enroll`);
  check('enrollment page answers 200', enroll.status === 200 && (await enroll.text()).includes('Create'));

  // [update server]
  const manifest = await request(`${base}/update/manifest.json`);
  check('manifest.json answers 200 with Cache-Control no-cache',
    manifest.status === 200 && manifest.headers.get('cache-control') === 'no-cache');
  const news = await request(`${base}/update/news.txt`);
  check('news.txt answers 200 with Cache-Control no-cache',
    news.status === 200 && news.headers.get('cache-control') === 'no-cache');
  const fallback = await request(`${base}/update-fallback/manifest.json`);
  check('the fallback address serves the manifest', fallback.status === 200);
  const files = fs.readdirSync(path.join(work, 'release', 'files'), { recursive: true })
    .filter((f) => fs.statSync(path.join(work, 'release', 'files', f)).isFile());
  const file = await request(`${base}/update/files/${files[0]}`);
  const expected = fs.readFileSync(path.join(work, 'release', 'files', files[0]));
  check(`files/${files[0]} is served as published`,
    file.status === 200 && Buffer.from(await file.arrayBuffer()).equals(expected));
  const escape = await request(`${base}/update/..%2fprovider-keys.json`);
  check('the update server does not reach outside the release', escape.status !== 200, `${escape.status}`);

  // [browser sign-in, policy offline]
  const listener = await callbackListener();
  try {
    const browserLog = path.join(work, 'logs', 'browser.log');
    const first = await browserSignIn(base, listener, { logFile: browserLog });
    if (first) {
      secrets.push(first.access_token, first.refresh_token, first.id_token);
      check('offline policy: a refresh token is issued without prompt=consent', !!first.refresh_token);
      check('the access token is a JWT for the back end', isBackendJwt(first.access_token, base));
      const idClaims = decodeJwt(first.id_token);
      check('the ID token carries name, preferred_username and email',
        idClaims.name === DEMO_PLAYER.name && idClaims.preferred_username === DEMO_PLAYER.preferredUsername
        && idClaims.email === DEMO_PLAYER.email);
      check('the browser driver logged its progress', logText(work, 'browser.log').includes('callback page reached'));

      const second = await refresh(base, first.refresh_token);
      check('a refresh grant rotates the refresh token', second.status === 200
        && !!second.body.refresh_token && second.body.refresh_token !== first.refresh_token);
      check('a refreshed access token is a JWT for the back end', isBackendJwt(second.body.access_token, base));
      secrets.push(second.body.access_token, second.body.refresh_token);
      const reused = await refresh(base, first.refresh_token);
      check('reusing a rotated refresh token is rejected', reused.status === 400
        && reused.body.error === 'invalid_grant');
      const revoked = await refresh(base, second.body.refresh_token);
      check('reuse revokes the grant: its newest refresh token is rejected too',
        revoked.status === 400 && revoked.body.error === 'invalid_grant');
    }

    // [back end]
    const login = await json(await postJson(`${base}/backend/auth/launcher-login`,
      { email: DEMO_PLAYER.email, password: DEMO_PLAYER.password }));
    check('launcher-login answers the provider\'s tokens', login.status === 200
      && isBackendJwt(login.body.access_token, base) && !!login.body.refresh_token && !!login.body.id_token);
    secrets.push(login.body.access_token, login.body.refresh_token);
    const wrongPassword = 'not-the-password-42';
    const refused = await postJson(`${base}/backend/auth/launcher-login`,
      { email: DEMO_PLAYER.email, password: wrongPassword });
    const refusedText = await refused.text();
    check('launcher-login with a wrong password answers 401 without echoing it',
      refused.status === 401 && !refusedText.includes(wrongPassword), `${refused.status} ${refusedText}`);

    const renewed = await refresh(base, login.body.refresh_token);
    check('the provider refreshes launcher-login\'s refresh token as vxr-launcher',
      renewed.status === 200 && !!renewed.body.refresh_token);
    const access = renewed.body.access_token;
    secrets.push(access, renewed.body.refresh_token);

    const me = await json(await getJson(`${base}/backend/auth/me/characters`, access));
    check('me/characters accepts the provider\'s access token', me.status === 200
      && me.body.display_name === DEMO_PLAYER.name && Array.isArray(me.body.characters));
    const forged = await forgedToken(access);
    check('me/characters refuses a forged token',
      (await getJson(`${base}/backend/auth/me/characters`, forged)).status === 401);
    check('me/characters refuses a request without a token',
      (await getJson(`${base}/backend/auth/me/characters`)).status === 401);
    check('game-token refuses a forged token',
      (await postJson(`${base}/backend/auth/game-token`, {}, forged)).status === 401);
    const ticket = await json(await postJson(`${base}/backend/auth/game-token`, {}, access));
    check('game-token issues a ticket', ticket.status === 200 && typeof ticket.body.ticket === 'string');
    secrets.push(ticket.body.ticket);
    const session = await json(await postJson(`${base}/backend/game/session`, { ticket: ticket.body.ticket }));
    check('game/session accepts the ticket', session.status === 200
      && session.body.sub === DEMO_PLAYER.sub && session.body.display_name === DEMO_PLAYER.name);
    check('game/session takes a ticket once',
      (await postJson(`${base}/backend/game/session`, { ticket: ticket.body.ticket })).status === 401);
    check('game/session refuses an unknown ticket',
      (await postJson(`${base}/backend/game/session`, { ticket: 'no-such-ticket' })).status === 401);
    const big = await postJson(`${base}/backend/game/session`, { ticket: 'x'.repeat(32 * 1024) });
    check('the back end caps request bodies', big.status === 413, `${big.status}`);

    // [provider restart: grants forgotten, keys kept]
    await run(STACK, ['restart-provider', work]);
    const forgotten = await refresh(base, renewed.body.refresh_token);
    check('a restarted provider no longer knows the refresh token', forgotten.status === 400
      && forgotten.body.error === 'invalid_grant');
    check('a restarted provider keeps its keys: the back end still accepts the access token',
      (await getJson(`${base}/backend/auth/me/characters`, access)).status === 200);

    // [policy strict, through xdg-open as the launcher opens the browser]
    await run(STACK, ['restart-provider', work, '--policy', 'strict']);
    const strict = await browserSignIn(base, listener, { viaXdgOpen: true });
    if (strict) {
      secrets.push(strict.access_token, strict.id_token);
      check('strict policy: no refresh token without prompt=consent', !strict.refresh_token);
      check('strict policy: the access token is still a JWT for the back end',
        isBackendJwt(strict.access_token, base));
    }
  } finally {
    listener.close();
  }

  // [logs]
  const provider = logText(work, 'provider.log');
  const backend = logText(work, 'backend.log');
  for (const line of [
    '[provider] listening on http://127.0.0.1:', `[provider] login ok for ${DEMO_PLAYER.email}`,
    `[provider] login refused for ${DEMO_PLAYER.email}`,
    '[provider] authorization_code grant: refresh_token issued',
    '[provider] authorization_code grant: no refresh_token issued',
    '[provider] refresh_token grant: rotated', '[provider] refresh_token grant: rejected (invalid_grant)',
    '[provider] refresh token reuse detected: grant revoked',
  ]) check(`provider log has "${line}"`, provider.includes(line));
  for (const line of [
    `[backend] launcher-login ok for ${DEMO_PLAYER.email}`,
    `[backend] launcher-login refused for ${DEMO_PLAYER.email}`,
    `[backend] me/characters for ${DEMO_PLAYER.sub}`, '[backend] token rejected:',
    `[backend] game ticket issued for ${DEMO_PLAYER.sub}`, `[backend] ticket accepted for ${DEMO_PLAYER.sub}`,
    '[backend] ticket rejected',
  ]) check(`back end log has "${line}"`, backend.includes(line));
  const allLogs = fs.readdirSync(path.join(work, 'logs')).map((name) => logText(work, name)).join('\n');
  const leaked = secrets.filter((secret) => secret && allLogs.includes(secret));
  check('no token or ticket appears in any log', secrets.length > 0 && leaked.length === 0,
    `${leaked.length} found`);
}

async function main() {
  const [manifestTool, client] = process.argv.slice(2);
  if (!manifestTool || !client) {
    console.error('usage: devstack/selftest VXR_MANIFEST VXR_CLIENT');
    return 2;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-stack-test-'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let started = false;
  try {
    await run(path.join(DEVSTACK, 'publish.sh'),
      [manifestTool, client, path.join(work, 'key.pem'), path.join(work, 'release')]);
    await run(STACK, ['start', work, '--port', String(port), '--release', path.join(work, 'release')]);
    started = true;
    await checks(base, work);
  } catch (error) {
    check('the self-test ran to its end', false, `${error.message}\n${error.stderr || ''}`);
  } finally {
    if (started) {
      const pids = ['provider', 'backend', 'nginx'].map((name) => {
        try {
          return Number(fs.readFileSync(path.join(work, 'run', `${name}.pid`), 'utf8'));
        } catch {
          return 0;
        }
      });
      await run(STACK, ['stop', work]).catch((error) => check('stack stop', false, error.message));
      const alive = pids.filter((pid) => {
        try {
          return pid > 0 && process.kill(pid, 0);
        } catch {
          return false;
        }
      });
      check('stop leaves no process behind', pids.every((pid) => pid > 0) && alive.length === 0,
        `pids ${pids.join(' ')}, alive ${alive.join(' ')}`);
      await run(STACK, ['stop', work]).then(() => check('stop is idempotent', true),
        (error) => check('stop is idempotent', false, error.message));
    }
    if (failed && process.env.VXR_KEEP_STACK_DIR) console.log(`kept ${work}`);
    else fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

process.exitCode = await main();
