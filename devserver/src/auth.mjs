// In-memory OAuth authorization server for the demo: public clients, PKCE codes, rotating refresh tokens, a consent page.

import { randomBytes } from 'node:crypto';
import express from 'express';
import {
  CustomOAuthError,
  InvalidGrantError,
  InvalidScopeError,
  InvalidTargetError,
  InvalidTokenError,
} from '@modelcontextprotocol/sdk/server/auth/errors.js';

const kScope = 'search';
const kCodeLifetimeMs = 60 * 1000;
const kConsentLifetimeMs = 10 * 60 * 1000;
const kLoopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);

const secret = (prefix) => `${prefix}${randomBytes(32).toString('base64url')}`;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// The demo signs in only native apps on this computer, so every redirect must come back to loopback.
function isLoopbackRedirect(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' && kLoopbackHosts.has(url.hostname) && url.hash === '';
  } catch {
    return false;
  }
}

class ClientStore {
  constructor(counters) {
    this.clients_ = new Map();
    this.counters_ = counters;
  }

  getClient(clientId) {
    return this.clients_.get(clientId);
  }

  // Every client is public: whatever authentication method was asked for, none is granted and no
  // secret exists, because an app on the user's computer cannot keep one.
  registerClient(info) {
    if (!info.redirect_uris.length || !info.redirect_uris.every(isLoopbackRedirect)) {
      throw new CustomOAuthError('invalid_redirect_uri', 'redirect_uris must be http loopback addresses');
    }
    const client = { ...info, token_endpoint_auth_method: 'none' };
    delete client.client_secret;
    delete client.client_secret_expires_at;
    client.grant_types = ['authorization_code', 'refresh_token'];
    client.response_types = ['code'];
    this.clients_.set(client.client_id, client);
    this.counters_.registrations += 1;
    return client;
  }
}

export class DemoAuthProvider {
  // endpoint: the MCP endpoint URL (the only resource); issuer: the origin without a trailing slash;
  // tokenTtl: a function returning the access-token lifetime in seconds.
  constructor({ endpoint, issuer, autoApprove, tokenTtl, counters, log }) {
    this.endpoint_ = endpoint;
    this.issuer_ = issuer;
    this.autoApprove_ = autoApprove;
    this.tokenTtl_ = tokenTtl;
    this.counters_ = counters;
    this.log_ = log;
    this.clients_ = new ClientStore(counters);
    this.pending_ = new Map();
    this.codes_ = new Map();
    this.accessTokens_ = new Map();
    this.refreshTokens_ = new Map();
    this.revokedFamilies_ = new Set();
  }

  get clientsStore() {
    return this.clients_;
  }

  async authorize(client, params, res) {
    this.counters_.authorizations += 1;
    const resource = this.checkResource_(params.resource);
    const scopes = this.checkScopes_(params.scopes);
    const request = { clientId: client.client_id, clientName: client.client_name ?? client.client_id,
      redirectUri: params.redirectUri, state: params.state, codeChallenge: params.codeChallenge, resource, scopes };
    if (this.autoApprove_) {
      res.redirect(302, this.approve_(request));
      return;
    }
    const id = randomBytes(16).toString('base64url');
    this.pending_.set(id, { request, expiresAt: Date.now() + kConsentLifetimeMs });
    res.status(200).type('html').set({
      'X-Frame-Options': 'DENY',
      'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'",
    }).send(this.consentPage_(id, request));
  }

  async challengeForAuthorizationCode(client, code) {
    const record = this.codes_.get(code);
    if (!record || record.clientId !== client.client_id) throw new InvalidGrantError('unknown authorization code');
    return record.codeChallenge;
  }

  async exchangeAuthorizationCode(client, code, _codeVerifier, redirectUri, resource) {
    this.counters_.codeExchanges += 1;
    const record = this.codes_.get(code);
    if (!record || record.clientId !== client.client_id) throw new InvalidGrantError('unknown authorization code');
    if (record.used) {
      // A code presented twice may have been stolen: everything issued from it is withdrawn.
      this.revokeFamily_(record.family);
      throw new InvalidGrantError('authorization code already used');
    }
    record.used = true;
    if (Date.now() > record.expiresAt) throw new InvalidGrantError('authorization code expired');
    if (redirectUri !== undefined && redirectUri !== record.redirectUri) throw new InvalidGrantError('redirect_uri differs');
    if (resource !== undefined && resource.href !== record.resource) throw new InvalidTargetError('resource differs');
    return this.issue_(client.client_id, record.scopes, record.resource, record.family);
  }

  async exchangeRefreshToken(client, refreshToken, scopes, resource) {
    this.counters_.refreshGrants += 1;
    const record = this.refreshTokens_.get(refreshToken);
    if (!record || record.clientId !== client.client_id || this.revokedFamilies_.has(record.family)) {
      throw new InvalidGrantError('unknown refresh token');
    }
    if (record.used) {
      // Rotation: a refresh token works once; a second use means a copy is loose.
      this.revokeFamily_(record.family);
      throw new InvalidGrantError('refresh token already used');
    }
    record.used = true;
    if (resource !== undefined && resource.href !== record.resource) throw new InvalidTargetError('resource differs');
    if (scopes && !scopes.every((s) => record.scopes.includes(s))) throw new InvalidScopeError('scope exceeds the grant');
    return this.issue_(client.client_id, scopes ?? record.scopes, record.resource, record.family);
  }

  async verifyAccessToken(token) {
    const record = this.accessTokens_.get(token);
    if (!record || this.revokedFamilies_.has(record.family)) throw new InvalidTokenError('unknown access token');
    return { token, clientId: record.clientId, scopes: record.scopes, expiresAt: record.expiresAt,
      resource: new URL(record.resource) };
  }

  async revokeToken(client, request) {
    const record = this.accessTokens_.get(request.token) ?? this.refreshTokens_.get(request.token);
    if (record && record.clientId === client.client_id) this.revokeFamily_(record.family);
  }

  // The consent form posts here; answers the browser with the redirect back to the client.
  consentRouter() {
    const router = express.Router();
    router.post('/consent', express.urlencoded({ extended: false }), (req, res) => {
      res.set('Cache-Control', 'no-store');
      const id = typeof req.body?.request === 'string' ? req.body.request : '';
      const pending = this.pending_.get(id);
      this.pending_.delete(id);
      if (!pending || Date.now() > pending.expiresAt) {
        res.status(400).type('text').send('This sign-in request has expired or was already answered. Start again with bm login.\n');
        return;
      }
      if (req.body.decision === 'approve') {
        res.redirect(302, this.approve_(pending.request));
        return;
      }
      this.counters_.denials += 1;
      const url = new URL(pending.request.redirectUri);
      url.searchParams.set('error', 'access_denied');
      url.searchParams.set('error_description', 'The user declined the sign-in.');
      if (pending.request.state !== undefined) url.searchParams.set('state', pending.request.state);
      url.searchParams.set('iss', this.issuer_);
      res.redirect(302, url.href);
    });
    return router;
  }

  checkResource_(resource) {
    // Tokens are only ever good for the one MCP endpoint; an absent indicator means that endpoint too.
    if (resource === undefined) return this.endpoint_;
    if (resource.href !== this.endpoint_) throw new InvalidTargetError(`resource must be ${this.endpoint_}`);
    return this.endpoint_;
  }

  checkScopes_(scopes) {
    const asked = (scopes ?? []).filter((s) => s !== '');
    if (asked.some((s) => s !== kScope)) throw new InvalidScopeError(`the only scope is "${kScope}"`);
    return [kScope];
  }

  approve_(request) {
    const code = secret('');
    this.codes_.set(code, { ...request, family: randomBytes(8).toString('hex'), used: false,
      expiresAt: Date.now() + kCodeLifetimeMs });
    const url = new URL(request.redirectUri);
    url.searchParams.set('code', code);
    if (request.state !== undefined) url.searchParams.set('state', request.state);
    url.searchParams.set('iss', this.issuer_);
    this.log_?.(`sign-in approved for client ${request.clientName}`);
    return url.href;
  }

  issue_(clientId, scopes, resource, family) {
    const ttl = this.tokenTtl_();
    const access = secret('bmdemo_at_');
    const refresh = secret('bmdemo_rt_');
    this.accessTokens_.set(access, { clientId, scopes, resource, family,
      expiresAt: Math.floor(Date.now() / 1000) + ttl });
    this.refreshTokens_.set(refresh, { clientId, scopes, resource, family, used: false });
    return { access_token: access, token_type: 'Bearer', expires_in: ttl, refresh_token: refresh, scope: scopes.join(' ') };
  }

  revokeFamily_(family) {
    this.revokedFamilies_.add(family);
  }

  consentPage_(id, request) {
    const redirectHost = new URL(request.redirectUri).host;
    return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Brindlemoor demo: allow access?</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font-family:system-ui,sans-serif;max-width:34rem;margin:4rem auto;padding:0 1rem;color:#1d2330}
.card{border:1px solid #cdd3dd;border-radius:10px;padding:1.5rem 1.75rem;box-shadow:0 2px 8px #0001}
h1{font-size:1.3rem;margin-top:0}dt{font-weight:600;margin-top:.6rem}dd{margin:0;word-break:break-all}
.buttons{display:flex;gap:.75rem;margin-top:1.5rem}button{font-size:1rem;padding:.55rem 1.3rem;border-radius:6px;cursor:pointer}
.approve{background:#2453c7;color:#fff;border:1px solid #2453c7}.deny{background:#fff;border:1px solid #8a93a3}
.note{font-size:.85rem;color:#5b6473;margin-top:1.25rem}
</style></head><body><main class="card">
<h1>Allow ${escapeHtml(request.clientName)} to search as you?</h1>
<p>Signed in as <strong>Demo Investigator</strong> (demo.user@example.com) on the Brindlemoor demo service.</p>
<dl><dt>Access</dt><dd>${escapeHtml(request.scopes.join(' '))}: run searches and read reports; each NEW search spends quota</dd>
<dt>Service</dt><dd>${escapeHtml(request.resource)}</dd>
<dt>Returns to</dt><dd>${escapeHtml(redirectHost)} on this computer</dd></dl>
<form method="post" action="/consent"><input type="hidden" name="request" value="${escapeHtml(id)}">
<div class="buttons"><button class="approve" name="decision" value="approve" type="submit">Approve</button>
<button class="deny" name="decision" value="deny" type="submit">Deny</button></div></form>
<p class="note">This is a local demo. Every person it finds is invented.</p>
</main></body></html>
`;
  }
}
