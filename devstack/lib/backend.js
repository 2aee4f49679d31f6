// Game back end of the development stack, behind nginx at /backend. Every token the launcher
// holds is the identity provider's: e-mail/password sign-in runs the provider's own
// authorization-code flow as the launcher's client, and bearer tokens are JWT access tokens
// checked against the provider's JWKS.
//
// usage: node backend.js --port N --issuer URL --audience URL
//   --issuer    the provider's issuer (reached through nginx, as the launcher reaches it)
//   --audience  this back end's resource indicator: the "aud" its access tokens must carry
import * as crypto from 'node:crypto';
import * as http from 'node:http';

import { createRemoteJWKSet, jwtVerify } from 'jose';

import { parseOptions, readBody } from './args.js';
import { DEMO_PLAYER, LAUNCHER_CLIENT_ID, LAUNCHER_SCOPE } from './demo-data.js';

const MAX_JSON_BODY = 16 * 1024;
const MAX_PROVIDER_HOPS = 12; // redirects and pages of one server-side sign-in
const PROVIDER_TIMEOUT_MS = 10_000;
const TICKET_TTL_MS = 120_000;
const TICKET_BYTES = 32;
const MAX_TICKETS = 10_000;
const CLOCK_TOLERANCE_S = 5;
const PREFIX = '/backend';

const log = (line) => process.stdout.write(`[backend] ${line}\n`);

const options = parseOptions(process.argv.slice(2), ['port', 'issuer', 'audience']);
for (const required of ['port', 'issuer', 'audience']) {
  if (!options[required]) throw new Error(`--${required} is required`);
}
const issuer = options.issuer.replace(/\/$/, '');
const players = new Map([[DEMO_PLAYER.sub, DEMO_PLAYER]]);

// [tokens] JWKS fetched from the provider's discovery document on first use, then cached
// by jose (and fetched again for an unknown key id).
let jwks;
async function keySet() {
  if (!jwks) {
    const discovery = await fetchProvider(`${issuer}/.well-known/openid-configuration`);
    if (!discovery.ok) throw new Error(`discovery answered ${discovery.status}`);
    const { jwks_uri: jwksUri } = await discovery.json();
    jwks = createRemoteJWKSet(new URL(jwksUri));
  }
  return jwks;
}

async function authenticate(req) {
  const header = req.headers.authorization || '';
  const match = /^Bearer ([A-Za-z0-9._~+/-]+=*)$/.exec(header);
  if (!match) throw new Error('no bearer token');
  const { payload } = await jwtVerify(match[1], await keySet(), {
    issuer,
    audience: options.audience,
    typ: 'at+jwt',
    algorithms: ['RS256'],
    requiredClaims: ['sub', 'exp'],
    clockTolerance: CLOCK_TOLERANCE_S,
  });
  return payload;
}

// [tickets] short-lived, one use, in memory
const tickets = new Map();
function issueTicket(sub) {
  const now = Date.now();
  for (const [value, entry] of tickets) if (entry.expires <= now) tickets.delete(value);
  if (tickets.size >= MAX_TICKETS) throw Object.assign(new Error('too many tickets'), { status: 503 });
  const ticket = crypto.randomBytes(TICKET_BYTES).toString('base64url');
  tickets.set(ticket, { sub, expires: now + TICKET_TTL_MS });
  return ticket;
}
function takeTicket(ticket) {
  const entry = typeof ticket === 'string' ? tickets.get(ticket) : undefined;
  if (!entry) return undefined;
  tickets.delete(ticket);
  return entry.expires > Date.now() ? entry : undefined;
}

// [sign-in] the provider's authorization-code flow, driven server-side as the launcher
function fetchProvider(url, init = {}) {
  return fetch(url, { redirect: 'manual', signal: AbortSignal.timeout(PROVIDER_TIMEOUT_MS), ...init });
}

class CookieJar {
  #cookies = new Map();
  take(response) {
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const at = pair.indexOf('=');
      if (at > 0) this.#cookies.set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
    }
  }
  header() {
    return [...this.#cookies].map(([name, value]) => `${name}=${value}`).join('; ');
  }
}

class Refused extends Error {}

async function providerTokens(email, password) {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(16).toString('base64url');
  const redirectUri = `http://127.0.0.1:${server.address().port}/callback`;
  const jar = new CookieJar();
  const origin = new URL(issuer).origin;

  let url = `${issuer}/authorize?${new URLSearchParams({
    response_type: 'code',
    client_id: LAUNCHER_CLIENT_ID,
    redirect_uri: redirectUri,
    scope: LAUNCHER_SCOPE,
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state,
  })}`;
  let form;
  for (let hop = 0; hop < MAX_PROVIDER_HOPS; hop += 1) {
    const target = new URL(url, origin);
    if (target.origin !== origin) throw new Error(`provider redirected off its origin to ${target.origin}`);
    const response = await fetchProvider(target, {
      method: form ? 'POST' : 'GET',
      headers: {
        cookie: jar.header(),
        ...(form ? { 'content-type': 'application/x-www-form-urlencoded' } : {}),
      },
      body: form ? new URLSearchParams(form).toString() : undefined,
    });
    jar.take(response);
    form = undefined;

    const location = response.headers.get('location');
    if (response.status >= 300 && response.status < 400 && location) {
      if (location.startsWith(`${redirectUri}?`)) {
        const answer = new URL(location).searchParams;
        if (answer.get('state') !== state) throw new Error('state mismatch');
        if (!answer.get('code')) throw new Error(`authorization failed: ${answer.get('error')}`);
        return exchange(answer.get('code'), redirectUri, verifier);
      }
      url = location;
      continue;
    }
    const page = await response.text();
    if (response.status === 401) throw new Refused();
    const prompt = /<form method="post" action="([^"]+)" data-prompt="(login|consent)">/.exec(page);
    if (response.status !== 200 || !prompt) {
      throw new Error(`unexpected provider answer ${response.status} at ${target.pathname}`);
    }
    url = prompt[1];
    form = prompt[2] === 'login' ? { email, password } : {};
  }
  throw new Error('too many steps at the provider');
}

async function exchange(code, redirectUri, verifier) {
  const response = await fetchProvider(`${issuer}/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'authorization_code',
      client_id: LAUNCHER_CLIENT_ID,
      code,
      redirect_uri: redirectUri,
      code_verifier: verifier,
    }).toString(),
  });
  return { status: response.status, body: await response.text() };
}

// [routes]
function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

async function jsonBody(req) {
  try {
    const body = JSON.parse(await readBody(req, MAX_JSON_BODY));
    return body && typeof body === 'object' && !Array.isArray(body) ? body : {};
  } catch (error) {
    if (error.status) throw error;
    return {};
  }
}

const oneLine = (text) => String(text).replace(/[^\x20-\x7e]/g, '?').slice(0, 200);

async function launcherLogin(req, res) {
  const { email, password } = await jsonBody(req);
  if (typeof email !== 'string' || typeof password !== 'string' || !email || !password) {
    return sendJson(res, 400, { error: 'invalid_request', detail: 'email and password are required' });
  }
  try {
    const tokens = await providerTokens(email, password);
    if (tokens.status !== 200) {
      log(`launcher-login failed for ${oneLine(email)}: token endpoint answered ${tokens.status}`);
      return sendJson(res, 502, { error: 'provider_error', detail: 'The identity provider refused the sign-in.' });
    }
    log(`launcher-login ok for ${oneLine(email)}`);
    return sendJson(res, 200, tokens.body); // the provider's token response, unchanged
  } catch (error) {
    if (error instanceof Refused) {
      log(`launcher-login refused for ${oneLine(email)}`);
      return sendJson(res, 401, { error: 'invalid_credentials', detail: 'Invalid e-mail address or password' });
    }
    log(`launcher-login failed for ${oneLine(email)}: ${error.message}`);
    return sendJson(res, 502, { error: 'provider_unavailable', detail: 'The identity provider could not be reached.' });
  }
}

async function authorized(req, res) {
  try {
    return await authenticate(req);
  } catch (error) {
    log(`token rejected: ${error.code || error.message}`);
    sendJson(res, 401, { detail: 'Invalid or expired access token' });
    return undefined;
  }
}

async function characters(req, res) {
  const claims = await authorized(req, res);
  if (!claims) return undefined;
  const player = players.get(claims.sub);
  if (!player) return sendJson(res, 404, { detail: 'No player for this account' });
  log(`me/characters for ${claims.sub}`);
  return sendJson(res, 200, { display_name: player.name, characters: player.characters });
}

async function gameToken(req, res) {
  const claims = await authorized(req, res);
  if (!claims) return undefined;
  await jsonBody(req);
  if (!players.has(claims.sub)) return sendJson(res, 404, { detail: 'No player for this account' });
  const ticket = issueTicket(claims.sub);
  log(`game ticket issued for ${claims.sub}`);
  return sendJson(res, 200, { ticket });
}

async function gameSession(req, res) {
  const { ticket } = await jsonBody(req);
  const entry = takeTicket(ticket);
  if (!entry) {
    log('ticket rejected');
    return sendJson(res, 401, { detail: 'Unknown or expired ticket' });
  }
  log(`ticket accepted for ${entry.sub}`);
  return sendJson(res, 200, { sub: entry.sub, display_name: players.get(entry.sub).name });
}

const routes = {
  'POST /auth/launcher-login': launcherLogin,
  'GET /auth/me/characters': characters,
  'POST /auth/game-token': gameToken,
  'POST /game/session': gameSession,
  'GET /health': (req, res) => sendJson(res, 200, { status: 'ok' }),
};

const server = http.createServer(async (req, res) => {
  const path = req.url.split('?')[0];
  const route = path.startsWith(`${PREFIX}/`) ? routes[`${req.method} ${path.slice(PREFIX.length)}`] : undefined;
  try {
    if (!route) return sendJson(res, 404, { detail: 'Not found' });
    return await route(req, res);
  } catch (error) {
    if (error.status) return sendJson(res, error.status, { detail: error.message });
    log(`error: ${error.message}`);
    if (!res.headersSent) return sendJson(res, 500, { detail: 'Internal error' });
    return res.destroy();
  }
});

server.listen(Number(options.port), '127.0.0.1', () => {
  log(`listening on http://127.0.0.1:${server.address().port} (issuer ${issuer}, audience ${options.audience})`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
