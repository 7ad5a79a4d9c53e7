// Test helpers: start the demo service as a child process and sign in to it the way a native client does.

import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const kServer = fileURLToPath(new URL('../server.mjs', import.meta.url));

// Starts the service on a free port; resolves to { endpoint, origin, stop, stderr }.
export async function startService({ env = {}, args = [] } = {}) {
  const child = spawn(process.execPath, [kServer, '--port', '0', ...args], {
    env: { ...process.env, DEMO_QUIET: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    once(lines, 'line').then(([line]) => line),
    once(child, 'exit').then(([code]) => { throw new Error(`service exited with ${code}: ${stderr}`); }),
  ]);
  const match = /^listening (http:\/\/127\.0\.0\.1:\d+\/mcp)$/.exec(first);
  if (!match) throw new Error(`unexpected first line: ${first}`);
  const endpoint = match[1];
  return {
    endpoint,
    origin: endpoint.replace(/\/mcp$/, ''),
    stderr: () => stderr,
    stop: async () => {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

export function pkcePair() {
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

export async function register(origin, redirectUri, extra = {}) {
  const response = await fetch(`${origin}/register`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json' },
    body: JSON.stringify({ redirect_uris: [redirectUri], token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'],
      client_name: 'Test CLI', scope: 'search', application_type: 'native', ...extra }),
  });
  return { status: response.status, body: await response.json() };
}

export function authorizeUrl(origin, { clientId, redirectUri, challenge, state, resource, method = 'S256' }) {
  const params = new URLSearchParams({ client_id: clientId, code_challenge: challenge, code_challenge_method: method,
    redirect_uri: redirectUri, resource, response_type: 'code', scope: 'search', state });
  return `${origin}/authorize?${params}`;
}

export async function tokenRequest(origin, form) {
  const response = await fetch(`${origin}/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(form).toString(),
  });
  return { status: response.status, body: await response.json() };
}

// Runs the whole auto-approved sign-in; resolves to { clientId, tokens, redirect }.
export async function signIn({ origin, endpoint }) {
  const redirectUri = 'http://127.0.0.1:53682/callback';
  const { body: client } = await register(origin, redirectUri);
  const { verifier, challenge } = pkcePair();
  const state = randomBytes(16).toString('hex');
  const answer = await fetch(authorizeUrl(origin, { clientId: client.client_id, redirectUri, challenge, state,
    resource: endpoint }), { redirect: 'manual' });
  const redirect = new URL(answer.headers.get('location'));
  const tokens = await tokenRequest(origin, { client_id: client.client_id, code: redirect.searchParams.get('code'),
    code_verifier: verifier, grant_type: 'authorization_code', redirect_uri: redirectUri, resource: endpoint });
  return { clientId: client.client_id, tokens: tokens.body, redirect };
}
