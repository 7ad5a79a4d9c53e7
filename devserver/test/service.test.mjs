// The demo service on its own: sign-in documents as the bm client vets them, the OAuth flow, and the five tools in every mode.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { authorizeUrl, pkcePair, register, signIn, startService, tokenRequest } from './helpers.mjs';
import { vetObject } from '../src/vetting.mjs';

async function getJson(url, init) {
  const response = await fetch(url, init);
  return { status: response.status, type: response.headers.get('content-type'), body: await response.json().catch(() => null) };
}

async function connect(endpoint, token) {
  const transport = new StreamableHTTPClientTransport(new URL(endpoint),
    { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
  const client = new Client({ name: 'service-test', version: '0' });
  await client.connect(transport);
  return client;
}

describe('sign-in documents and OAuth flow', () => {
  let service;
  before(async () => { service = await startService({ env: { DEMO_AUTO_APPROVE: '1', DEMO_TEST: '1' } }); });
  after(async () => service.stop());

  test('metadata names the endpoint byte for byte and one same-origin authorization server', async () => {
    const { origin, endpoint } = service;
    const prm = await getJson(`${origin}/.well-known/oauth-protected-resource/mcp`);
    assert.equal(prm.status, 200);
    assert.match(prm.type, /^application\/json(;|$)/);
    assert.equal(prm.body.resource, endpoint);
    assert.deepEqual(prm.body.authorization_servers, [origin]);

    const asm = await getJson(`${origin}/.well-known/oauth-authorization-server`);
    assert.equal(asm.status, 200);
    assert.equal(asm.body.issuer, origin);
    for (const name of ['authorization_endpoint', 'token_endpoint', 'registration_endpoint']) {
      assert.ok(asm.body[name].startsWith(`${origin}/`), `${name} ${asm.body[name]}`);
    }
    assert.deepEqual(asm.body.code_challenge_methods_supported, ['S256']);
    assert.deepEqual(asm.body.token_endpoint_auth_methods_supported, ['none']);

    // A root document would name the origin as the resource, which the client refuses outright.
    assert.equal((await fetch(`${origin}/.well-known/oauth-protected-resource`)).status, 404);
  });

  test('registration always yields a public client without a secret', async () => {
    for (const method of ['none', 'client_secret_post', undefined]) {
      const { status, body } = await register(service.origin, 'http://127.0.0.1:4000/callback',
        { token_endpoint_auth_method: method });
      assert.equal(status, 201);
      assert.equal(body.token_endpoint_auth_method, 'none');
      assert.equal(body.client_secret, undefined);
      assert.deepEqual(vetObject(service.endpoint, body), []);
    }
    const remote = await register(service.origin, 'https://elsewhere.example/callback');
    assert.equal(remote.status, 400);
  });

  test('code flow: redirect carries code, state and iss; tokens expire and refresh tokens rotate once', async () => {
    const { origin, endpoint } = service;
    const { clientId, tokens, redirect } = await signIn(service);
    assert.equal(redirect.origin + redirect.pathname, 'http://127.0.0.1:53682/callback');
    assert.equal(redirect.searchParams.get('iss'), origin);
    assert.equal(tokens.token_type, 'Bearer');
    assert.ok(tokens.expires_in > 0);
    assert.equal(typeof tokens.refresh_token, 'string');
    assert.deepEqual(vetObject(endpoint, tokens), []);

    const refresh = (token) => tokenRequest(origin, { client_id: clientId, grant_type: 'refresh_token',
      refresh_token: token, resource: endpoint });
    const first = await refresh(tokens.refresh_token);
    assert.equal(first.status, 200);
    assert.notEqual(first.body.refresh_token, tokens.refresh_token);
    assert.notEqual(first.body.access_token, tokens.access_token);

    // Replaying the spent refresh token fails and withdraws the whole grant.
    const replay = await refresh(tokens.refresh_token);
    assert.equal(replay.status, 400);
    assert.equal(replay.body.error, 'invalid_grant');
    const call = await fetch(endpoint, { method: 'POST', headers: { authorization: `Bearer ${first.body.access_token}`,
      'content-type': 'application/json', accept: 'application/json, text/event-stream' }, body: '{}' });
    assert.equal(call.status, 401);

    const counters = await getJson(`${origin}/debug/counters`);
    assert.equal(counters.body.tokenRequests.refresh_token, 2);
  });

  test('authorization and token errors', async () => {
    const { origin, endpoint } = service;
    const redirectUri = 'http://127.0.0.1:4001/callback';
    const { body: client } = await register(origin, redirectUri);
    const { verifier, challenge } = pkcePair();
    const authorize = (overrides) => fetch(authorizeUrl(origin, { clientId: client.client_id, redirectUri, challenge,
      state: 's1', resource: endpoint, ...overrides }), { redirect: 'manual' });

    for (const [overrides, error] of [[{ resource: `${endpoint}/` }, 'invalid_target'], [{ method: 'plain' }, 'invalid_request']]) {
      const answer = await authorize(overrides);
      assert.equal(answer.status, 302);
      assert.equal(new URL(answer.headers.get('location')).searchParams.get('error'), error);
    }

    const code = new URL((await authorize({})).headers.get('location')).searchParams.get('code');
    const exchange = (form) => tokenRequest(origin, { client_id: client.client_id, code, code_verifier: verifier,
      grant_type: 'authorization_code', redirect_uri: redirectUri, resource: endpoint, ...form });
    assert.equal((await exchange({ code_verifier: pkcePair().verifier })).body.error, 'invalid_grant');
    assert.equal((await exchange({})).status, 200);
    assert.equal((await exchange({})).body.error, 'invalid_grant', 'a code works once');
  });

  test('MCP endpoint answers 401 with a metadata hint for missing, unknown and expired tokens', async () => {
    const { origin, endpoint } = service;
    for (const headers of [{}, { authorization: 'Bearer bogus' }]) {
      const answer = await fetch(endpoint, { method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: '{}' });
      assert.equal(answer.status, 401);
      assert.match(answer.headers.get('www-authenticate'),
        new RegExp(`resource_metadata="${origin}/.well-known/oauth-protected-resource/mcp"`));
    }
    await fetch(`${origin}/debug/token-ttl?seconds=1`, { method: 'POST' });
    const { tokens } = await signIn(service);
    await fetch(`${origin}/debug/token-ttl?seconds=3600`, { method: 'POST' });
    await new Promise((resolve) => setTimeout(resolve, 1100));
    const answer = await fetch(endpoint, { method: 'POST', headers: { authorization: `Bearer ${tokens.access_token}`,
      'content-type': 'application/json' }, body: '{}' });
    assert.equal(answer.status, 401);
  });
});

test('consent page: Approve returns a code, Deny returns access_denied', async () => {
  const service = await startService();
  try {
    const { origin, endpoint } = service;
    const redirectUri = 'http://127.0.0.1:4002/callback';
    const { body: client } = await register(origin, redirectUri);
    for (const [decision, param] of [['approve', 'code'], ['deny', 'error']]) {
      const page = await fetch(authorizeUrl(origin, { clientId: client.client_id, redirectUri,
        challenge: pkcePair().challenge, state: 'st', resource: endpoint }));
      assert.equal(page.status, 200);
      const html = await page.text();
      assert.match(html, /Approve/);
      const request = /name="request" value="([^"]+)"/.exec(html)[1];
      const answer = await fetch(`${origin}/consent`, { method: 'POST', redirect: 'manual',
        headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ request, decision }) });
      assert.equal(answer.status, 302);
      const back = new URL(answer.headers.get('location'));
      assert.ok(back.searchParams.get(param));
      assert.equal(back.searchParams.get('state'), 'st');
      // A consent request is answered once.
      const again = await fetch(`${origin}/consent`, { method: 'POST', redirect: 'manual',
        headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ request, decision }) });
      assert.equal(again.status, 400);
    }
    assert.equal((await fetch(`${origin}/debug/counters`)).status, 404, 'debug hooks only with DEMO_TEST=1');
  } finally {
    await service.stop();
  }
});

for (const mode of ['sse', 'json', 'stateless']) {
  test(`tools in ${mode} mode`, async () => {
    const service = await startService({ env: { DEMO_AUTO_APPROVE: '1', DEMO_SEARCH_QUOTA: '2' }, args: ['--mode', mode] });
    let client;
    try {
      const { tokens } = await signIn(service);
      client = await connect(service.endpoint, tokens.access_token);
      const call = (name, args = {}) => client.callTool({ name, arguments: args });

      const me = await call('whoami');
      assert.equal(me.isError, false);
      assert.equal(me.structuredContent.canSearch, true);
      assert.deepEqual(me.structuredContent.searchQuota, { limit: 2, used: 0, remaining: 2 });

      const parsed = await call('parse_query', { text: 'Jane in Paris' });
      assert.deepEqual(parsed.structuredContent.fields, { name: 'Jane', location: 'Paris' });
      assert.equal((await call('parse_query', { text: '  ' })).isError, true);

      const found = await call('search_people', { name: 'Jane' });
      assert.equal(found.isError, false);
      const report = found.structuredContent;
      assert.equal(report.charged, true);
      assert.equal(report.searches_remaining, 1);
      assert.ok(report.cards.length > 0);

      const refined = await call('search_people', { report_id: report.report_id, location: 'Paris' });
      assert.equal(refined.structuredContent.charged, false);
      assert.equal(refined.structuredContent.searches_remaining, 1);
      assert.ok(refined.structuredContent.asked.some((q) => q.id === 'which-paris'));
      const answered = await call('search_people', { report_id: report.report_id, answer: { 'which-paris': 'FR' },
        location: 'Paris', cards_per_network: 1 });
      assert.ok(answered.structuredContent.cards.every((c) => c.location.endsWith('France')));
      assert.equal(answered.structuredContent.asked.length, 0);

      const status = await call('report_status', { report_id: report.report_id, standing: false, wait_s: 0 });
      assert.equal(status.structuredContent.status, 'ready');
      assert.equal(status.structuredContent.refinements, 2);

      const handle = report.cards[0].handle;
      const looked = await call('lookup_handle', { handle });
      assert.equal(looked.structuredContent.found, true);
      assert.equal((await call('lookup_handle', { handle: 'nobody_here_demo' })).structuredContent.found, false);

      const errors = [
        [{ report_id: 'rpt_missing', location: 'Paris' }, 'unknown_report_id'],
        [{ name: 'simulate-outcome-unknown' }, 'outcome_unknown'],
        [{ name: 'Theo' }, 'quota_exhausted'],
      ];
      for (const [args, error] of errors) {
        const answer = await call('search_people', args);
        assert.equal(answer.isError, true, error);
        assert.equal(answer.structuredContent.error, error);
      }
      assert.equal((await call('report_status', { report_id: 'rpt_missing' })).isError, true);
      assert.equal((await call('whoami')).structuredContent.canSearch, false);
    } finally {
      await client?.close();
      await service.stop();
    }
  });
}

test('the start-up vetting catches what the client refuses', () => {
  const endpoint = 'http://127.0.0.1:8080/mcp';
  const cases = [
    [{ resource: endpoint, authorization_servers: ['http://127.0.0.1:8080'] }, 0],
    [{ resource: `${endpoint}/` }, 1],
    [{ authorization_servers: ['http://127.0.0.1:8080', 'http://127.0.0.1:8080/'] }, 1],
    [{ issuer: 'http://localhost:8080' }, 1],
    [{ token_endpoint: 'http://127.0.0.1:80/token' }, 1],
    [{ client_id: 'c' }, 1],
    [{ client_id: 'c', token_endpoint_auth_method: 'none', client_secret: '' }, 0],
    [{ client_id: 'c', token_endpoint_auth_method: 'none', client_secret: 's' }, 1],
  ];
  for (const [doc, problems] of cases) assert.equal(vetObject(endpoint, doc).length, problems, JSON.stringify(doc));
});
