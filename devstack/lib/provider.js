// Identity provider of the development stack: oidc-provider configured the way the
// launcher's production provider is expected to be (see docs/deployment.md), behind nginx at
// ISSUER (http://127.0.0.1:PORT/oidc), with its own login and consent pages.
//
// usage: node provider.js --port N --issuer URL --resource URL --keys FILE
//                         [--policy offline|strict] [--email E] [--password P]
//   --port      loopback port this process listens on (nginx proxies /oidc/ here)
//   --issuer    public issuer URL, ending in /oidc
//   --resource  the game back end's resource indicator: audience of the JWT access tokens
//   --keys      signing and cookie keys, made (mode 0600) on first start and reused after
//   --policy    offline (default): refresh tokens for offline_access without prompt=consent;
//               strict: the provider's own default (offline_access needs prompt=consent)
//
// Grants, sessions and tokens live in memory: a restart forgets them all.
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import { URLSearchParams } from 'node:url';

import Provider from 'oidc-provider';

import { parseOptions, readBody, escapeHtml } from './args.js';
import { DEMO_PLAYER, LAUNCHER_CLIENT_ID, LAUNCHER_SCOPE } from './demo-data.js';

const MAX_FORM_BODY = 8 * 1024;
const RSA_BITS = 2048;
const COOKIE_KEY_BYTES = 32;
const MOUNT = '/oidc';

const TTL_SECONDS = {
  AccessToken: 15 * 60,
  AuthorizationCode: 60,
  IdToken: 60 * 60,
  Interaction: 10 * 60,
  Session: 24 * 60 * 60,
  RefreshToken: 14 * 24 * 60 * 60,
  Grant: 14 * 24 * 60 * 60,
};

const log = (line) => process.stdout.write(`[provider] ${line}\n`);

const options = parseOptions(process.argv.slice(2),
  ['port', 'issuer', 'resource', 'keys', 'policy', 'email', 'password']);
for (const required of ['port', 'issuer', 'resource', 'keys']) {
  if (!options[required]) throw new Error(`--${required} is required`);
}
const policy = options.policy || 'offline';
if (!['offline', 'strict'].includes(policy)) throw new Error('--policy must be offline or strict');
const player = {
  ...DEMO_PLAYER,
  email: options.email || DEMO_PLAYER.email,
  password: options.password || DEMO_PLAYER.password,
};

// One RSA signing key and the cookie keys, generated once per work directory so that a
// restart keeps the JWKS the back end has cached. 'wx' never overwrites an existing file.
function loadKeys(file) {
  if (!fs.existsSync(file)) {
    const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: RSA_BITS });
    const jwk = privateKey.export({ format: 'jwk' });
    const material = {
      jwks: { keys: [{ ...jwk, kid: crypto.randomUUID(), alg: 'RS256', use: 'sig' }] },
      cookieKeys: [crypto.randomBytes(COOKIE_KEY_BYTES).toString('base64url')],
    };
    fs.writeFileSync(file, JSON.stringify(material), { mode: 0o600, flag: 'wx' });
  }
  fs.chmodSync(file, 0o600);
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

const keys = loadKeys(options.keys);

const account = {
  accountId: player.sub,
  async claims() {
    return {
      sub: player.sub,
      name: player.name,
      preferred_username: player.preferredUsername,
      email: player.email,
      email_verified: true,
    };
  },
};

// Policy "offline": the launcher signs in once and stays signed in, so its authorization
// code grant yields a refresh token that is not bound to the browser session, even though
// the provider drops offline_access from a request without prompt=consent.
const isLauncher = (client) => client.clientId === LAUNCHER_CLIENT_ID;
const offlineHooks = {
  async issueRefreshToken(ctx, client, code) {
    if (!client.grantTypeAllowed('refresh_token')) return false;
    return code.scopes.has('offline_access') || isLauncher(client);
  },
  async expiresWithSession(ctx, code) {
    return !(code.scopes.has('offline_access') || isLauncher(ctx.oidc.client));
  },
};

const configuration = {
  clients: [{
    client_id: LAUNCHER_CLIENT_ID,
    client_name: 'Vexara Launcher',
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    // Native loopback redirect: any port is accepted for this port-less URI.
    redirect_uris: ['http://127.0.0.1/callback'],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    scope: LAUNCHER_SCOPE,
  }],
  jwks: keys.jwks,
  cookies: { keys: keys.cookieKeys },
  routes: { authorization: '/authorize', token: '/token', jwks: '/jwks' },
  responseTypes: ['code'],
  scopes: ['openid', 'profile', 'email', 'offline_access'],
  claims: {
    openid: ['sub'],
    profile: ['name', 'preferred_username'],
    email: ['email', 'email_verified'],
  },
  // The launcher reads the player's name from the ID token when the back end has none.
  conformIdTokenClaims: false,
  pkce: { required: () => true },
  rotateRefreshToken: true,
  ttl: TTL_SECONDS,
  async findAccount(ctx, sub) {
    return sub === player.sub ? account : undefined;
  },
  features: {
    devInteractions: { enabled: false },
    resourceIndicators: {
      enabled: true,
      // The launcher names no resource: its tokens are for the game back end.
      defaultResource: () => options.resource,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, resourceIndicator) => {
        if (resourceIndicator !== options.resource) throw new Provider.errors.InvalidTarget();
        return {
          scope: 'game',
          audience: options.resource,
          accessTokenTTL: TTL_SECONDS.AccessToken,
          accessTokenFormat: 'jwt',
          jwt: { sign: { alg: 'RS256' } },
        };
      },
    },
  },
  interactions: {
    url: (ctx, interaction) => `${MOUNT}/interaction/${interaction.uid}`,
  },
  async renderError(ctx, out) {
    ctx.type = 'html';
    ctx.body = page('Sign-in problem',
      `<p>${escapeHtml(out.error)}: ${escapeHtml(out.error_description || '')}</p>`);
  },
  ...(policy === 'offline' ? offlineHooks : {}),
};

const provider = new Provider(options.issuer, configuration);
provider.proxy = true; // behind nginx: trust X-Forwarded-Proto/Host for the URLs it builds

// [events] one line each, never a token, code or password
provider.on('grant.success', (ctx) => {
  const grantType = ctx.oidc.params.grant_type;
  if (grantType === 'authorization_code') {
    log(`authorization_code grant: ${ctx.body?.refresh_token ? 'refresh_token issued' : 'no refresh_token issued'}`);
  } else if (grantType === 'refresh_token') {
    log(`refresh_token grant: ${ctx.oidc.entities.RotatedRefreshToken ? 'rotated' : 'not rotated'}`);
  } else {
    log(`${grantType} grant: ok`);
  }
});
provider.on('grant.error', (ctx, error) => {
  const grantType = ctx.oidc.params?.grant_type || 'unknown';
  const reason = error.error_detail || error.error_description || '';
  log(`${grantType} grant: rejected (${error.error}) ${reason}`.trimEnd());
});
provider.on('grant.revoked', (ctx) => {
  if (ctx.oidc.route === 'token') log('refresh token reuse detected: grant revoked');
  else log(`grant revoked (${ctx.oidc.route})`);
});
provider.on('authorization.error', (ctx, error) => {
  log(`authorization rejected (${error.error}) ${error.error_description || ''}`.trimEnd());
});
provider.on('server_error', (ctx, error) => log(`server error: ${error.message}`));

// [pages] plain HTML, no scripts, nothing from outside the loopback interface
const CSP = "default-src 'none'; style-src 'unsafe-inline'; "
  + "form-action 'self' http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'";

function page(title, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head>`
    + '<body style="font-family:sans-serif;max-width:30em;margin:48px auto;">'
    + `<h2>${escapeHtml(title)}</h2>${body}</body></html>`;
}

function send(res, status, title, body) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Security-Policy': CSP,
    'Cache-Control': 'no-store',
  });
  res.end(page(title, body));
}

function loginPage(uid, email, problem) {
  return `${problem ? `<p style="color:#b00020">${escapeHtml(problem)}</p>` : ''}`
    + `<form method="post" action="${MOUNT}/interaction/${escapeHtml(uid)}/login" data-prompt="login">`
    + '<p><label>E-mail<br><input type="email" name="email" autocomplete="username" '
    + `value="${escapeHtml(email || '')}" required autofocus></label></p>`
    + '<p><label>Password<br><input type="password" name="password" '
    + 'autocomplete="current-password" required></label></p>'
    + '<p><button type="submit">Sign in</button></p></form>'
    + `<p>No account yet? <a href="${MOUNT}/enroll">Create one</a>.</p>`;
}

function consentPage(uid, details) {
  const client = details.params.client_id;
  const scopes = [...(details.prompt.details.missingOIDCScope || [])].join(' ');
  return `<p><b>${escapeHtml(client)}</b> asks to act on your behalf`
    + `${scopes ? ` (${escapeHtml(scopes)})` : ''}.</p>`
    + `<form method="post" action="${MOUNT}/interaction/${escapeHtml(uid)}/confirm" data-prompt="consent">`
    + '<p><button type="submit">Approve</button></p></form>';
}

const ENROLL_BODY = '<p>This development stack has one demo player and creates no other accounts.</p>'
  + '<p>Sign in with the demo e-mail address and password of the development stack '
  + '(see README.md, "Development stack").</p>';

// [interactions] login, then consent, then back to the provider
async function interaction(req, res, uid, action) {
  let details;
  try {
    details = await provider.interactionDetails(req, res);
  } catch {
    return send(res, 400, 'Sign-in expired', '<p>Start the sign-in again from the launcher.</p>');
  }
  if (details.uid !== uid) {
    return send(res, 400, 'Sign-in expired', '<p>Start the sign-in again from the launcher.</p>');
  }
  const prompt = details.prompt.name;

  if (req.method === 'GET' && !action) {
    if (prompt === 'login') return send(res, 200, 'Sign in to Vexara', loginPage(uid));
    if (prompt === 'consent') return send(res, 200, 'Approve sign-in', consentPage(uid, details));
    return send(res, 400, 'Sign-in problem', '<p>Unexpected step.</p>');
  }

  if (req.method === 'POST' && action === 'login' && prompt === 'login') {
    const form = new URLSearchParams(await readBody(req, MAX_FORM_BODY));
    const email = form.get('email') || '';
    const password = form.get('password') || '';
    const emailOk = crypto.timingSafeEqual(digest(email), digest(player.email));
    const passwordOk = crypto.timingSafeEqual(digest(password), digest(player.password));
    if (!emailOk || !passwordOk) {
      log(`login refused for ${oneLine(email)}`);
      return send(res, 401, 'Sign in to Vexara',
        loginPage(uid, email, 'Wrong e-mail address or password.'));
    }
    log(`login ok for ${oneLine(email)}`);
    return provider.interactionFinished(req, res,
      { login: { accountId: player.sub } }, { mergeWithLastSubmission: false });
  }

  if (req.method === 'POST' && action === 'confirm' && prompt === 'consent') {
    const { prompt: { details: missing }, params, session, grantId } = details;
    const grant = grantId
      ? await provider.Grant.find(grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes || {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const savedGrantId = await grant.save();
    log(`consent approved for ${params.client_id}`);
    return provider.interactionFinished(req, res,
      { consent: { grantId: savedGrantId } }, { mergeWithLastSubmission: true });
  }

  return send(res, 400, 'Sign-in problem', '<p>Unexpected step.</p>');
}

const digest = (text) => crypto.createHash('sha256').update(text).digest();
const oneLine = (text) => text.replace(/[^\x20-\x7e]/g, '?').slice(0, 200);

// [server] /oidc/* arrives with its prefix; the provider sees it as its mount path.
const callback = provider.callback();
const INTERACTION = new RegExp(`^${MOUNT}/interaction/([A-Za-z0-9_-]+)(?:/(login|confirm))?$`);

const server = http.createServer(async (req, res) => {
  const path = req.url.split('?')[0];
  try {
    if (path === `${MOUNT}/enroll` && req.method === 'GET') {
      return send(res, 200, 'Create a Vexara account', ENROLL_BODY);
    }
    const match = INTERACTION.exec(path);
    if (match) return await interaction(req, res, match[1], match[2]);
    if (path === MOUNT || path.startsWith(`${MOUNT}/`)) {
      req.originalUrl = req.url;
      req.url = req.url.slice(MOUNT.length) || '/';
      return callback(req, res);
    }
    return send(res, 404, 'Not found', '');
  } catch (error) {
    log(`server error: ${error.message}`);
    if (!res.headersSent) send(res, error.status || 500, 'Sign-in problem', '<p>Something went wrong.</p>');
    else res.destroy();
  }
});

server.listen(Number(options.port), '127.0.0.1', () => {
  log(`listening on http://127.0.0.1:${server.address().port} (issuer ${options.issuer}, policy ${policy})`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
