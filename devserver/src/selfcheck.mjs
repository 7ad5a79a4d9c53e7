// Before announcing itself, the service fetches its own sign-in documents and vets them as the bm client will.

import { vetAuthorizationServerMetadata, vetObject } from './vetting.mjs';

async function fetchJson(url, init) {
  const response = await fetch(url, { redirect: 'manual', ...init });
  const type = (response.headers.get('content-type') ?? '').split(';')[0].trim();
  const body = await response.text();
  let json;
  try {
    json = JSON.parse(body);
  } catch {
    json = undefined;
  }
  return { status: response.status, type, json };
}

// Returns a list of problems; empty when every document passes.
export async function selfCheck(origin) {
  const endpoint = `${origin}/mcp`;
  const problems = [];
  const expect = (what, result, statuses = [200]) => {
    if (!statuses.includes(result.status)) problems.push(`${what}: status ${result.status}`);
    if (result.type !== 'application/json') problems.push(`${what}: media type ${result.type}`);
    for (const p of vetObject(endpoint, result.json)) problems.push(`${what}: ${p}`);
  };

  const prm = await fetchJson(`${origin}/.well-known/oauth-protected-resource/mcp`);
  expect('protected-resource metadata', prm);
  if (prm.json?.resource !== endpoint) problems.push('protected-resource metadata: resource is not the endpoint');

  const issuer = prm.json?.authorization_servers?.[0] ?? origin;
  const asm = await fetchJson(`${origin}/.well-known/oauth-authorization-server`);
  expect('authorization-server metadata', asm);
  for (const p of vetAuthorizationServerMetadata(issuer, asm.json ?? {})) problems.push(`authorization-server metadata: ${p}`);

  // Register as the client does, and once more without naming a method: both must come back public.
  for (const method of ['none', undefined]) {
    const body = { redirect_uris: ['http://127.0.0.1:9/callback'], grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'], client_name: 'self-check', scope: 'search' };
    if (method) body.token_endpoint_auth_method = method;
    const reg = await fetchJson(asm.json?.registration_endpoint ?? `${origin}/register`, {
      method: 'POST', headers: { 'content-type': 'application/json', accept: 'application/json' },
      body: JSON.stringify(body),
    });
    expect(`registration (${method ?? 'no method named'})`, reg, [200, 201]);
    if (typeof reg.json?.client_id !== 'string') problems.push('registration: no client_id');
  }
  return problems;
}
