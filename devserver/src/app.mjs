// Assembles the demo service's routes: sign-in documents and endpoints, the MCP endpoint in the chosen mode, debug hooks.

import { randomUUID } from 'node:crypto';
import express from 'express';
import { createMcpExpressApp } from '@modelcontextprotocol/sdk/server/express.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { createOAuthMetadata, mcpAuthMetadataRouter, mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { DemoAuthProvider } from './auth.mjs';
import { SearchDesk } from './desk.mjs';
import { createToolServer } from './tools.mjs';

const kScopes = ['search'];

export function newCounters() {
  return { registrations: 0, authorizations: 0, codeExchanges: 0, refreshGrants: 0, denials: 0,
    tokenRequests: { authorization_code: 0, refresh_token: 0, other: 0 },
    mcp: {}, tools: {}, deletes: 0, gets: 0, unauthorized: 0, sessionsOpened: 0 };
}

// The metadata documents exactly as served. The SDK's builder writes the issuer as a parsed URL
// ("http://127.0.0.1:PORT/", slash added) and advertises client secrets; the client compares text
// and only ever gets a public client, so both are set here explicitly.
export function buildAuthorizationServerMetadata(provider, issuer) {
  const base = createOAuthMetadata({ provider, issuerUrl: new URL(issuer), scopesSupported: kScopes });
  return {
    ...base,
    issuer,
    token_endpoint_auth_methods_supported: ['none'],
    revocation_endpoint_auth_methods_supported: ['none'],
    authorization_response_iss_parameter_supported: true,
  };
}

function jsonRpcError(res, status, code, message, id = null) {
  res.status(status).json({ jsonrpc: '2.0', error: { code, message }, id });
}

// Counts what reaches /mcp, by JSON-RPC method, before authorization is checked.
function countMcpTraffic(counters) {
  return (req, res, next) => {
    if (req.method === 'DELETE') counters.deletes += 1;
    else if (req.method === 'GET') counters.gets += 1;
    else if (req.method === 'POST') {
      const messages = Array.isArray(req.body) ? req.body : [req.body];
      for (const m of messages) {
        const key = typeof m?.method === 'string' ? m.method : 'response';
        counters.mcp[key] = (counters.mcp[key] ?? 0) + 1;
      }
    }
    res.on('finish', () => {
      if (res.statusCode === 401) counters.unauthorized += 1;
    });
    next();
  };
}

function statefulHandler({ mode, desk, counters }) {
  const sessions = new Map();
  const handler = async (req, res) => {
    const sessionId = req.headers['mcp-session-id'];
    if (sessionId !== undefined) {
      const session = sessions.get(sessionId);
      // A session belongs to the client that opened it; another token cannot ride on it.
      if (!session || session.clientId !== req.auth.clientId) {
        jsonRpcError(res, 404, -32001, 'Session not found');
        return;
      }
      await session.transport.handleRequest(req, res, req.body);
      return;
    }
    if (req.method !== 'POST' || !isInitializeRequest(req.body)) {
      jsonRpcError(res, 400, -32000, 'Bad Request: no session; send initialize first', req.body?.id ?? null);
      return;
    }
    const server = createToolServer(desk, counters);
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: mode === 'json',
      onsessioninitialized: (id) => {
        counters.sessionsOpened += 1;
        sessions.set(id, { transport, server, clientId: req.auth.clientId });
      },
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  };
  const closeAll = async () => {
    for (const { transport } of sessions.values()) await transport.close().catch(() => {});
  };
  return { handler, closeAll };
}

function statelessHandler({ desk, counters }) {
  const handler = async (req, res) => {
    if (req.method !== 'POST') {
      res.set('Allow', 'POST');
      jsonRpcError(res, 405, -32000, 'Method not allowed: this service keeps no sessions');
      return;
    }
    const server = createToolServer(desk, counters);
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    res.on('close', () => {
      transport.close().catch(() => {});
      server.close().catch(() => {});
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  };
  return { handler, closeAll: async () => {} };
}

// origin: "http://127.0.0.1:PORT"; returns { app, close }.
export function createApp({ config, origin, log }) {
  const endpoint = `${origin}/mcp`;
  const counters = newCounters();
  const state = { counters, tokenTtlSeconds: config.tokenTtlSeconds };
  const desk = new SearchDesk({ quota: config.searchQuota });
  const provider = new DemoAuthProvider({ endpoint, issuer: origin, autoApprove: config.autoApprove,
    tokenTtl: () => state.tokenTtlSeconds, counters, log });

  const app = createMcpExpressApp({ host: '127.0.0.1' });
  app.disable('x-powered-by');
  if (!config.quiet) {
    // Paths only: queries carry states and codes, which stay out of the log.
    app.use((req, res, next) => {
      res.on('finish', () => log(`${req.method} ${req.originalUrl.split('?')[0]} ${res.statusCode}`));
      next();
    });
  }

  app.get('/', (req, res) => {
    res.type('text').send(`Brindlemoor demo service (${config.mode} mode). Every person here is invented.\n` +
      `MCP endpoint: ${endpoint}\nSign in with: BM_MCP_ENDPOINT=${endpoint} bm login\n`);
  });

  const oauthMetadata = buildAuthorizationServerMetadata(provider, origin);
  // Served ahead of the SDK router so that these documents, not its defaults, answer.
  app.use(mcpAuthMetadataRouter({ oauthMetadata, resourceServerUrl: new URL(endpoint), scopesSupported: kScopes,
    resourceName: 'Brindlemoor people search (demo)' }));
  app.post('/token', express.urlencoded({ extended: false }), (req, res, next) => {
    const grant = req.body?.grant_type;
    const key = grant === 'authorization_code' || grant === 'refresh_token' ? grant : 'other';
    counters.tokenRequests[key] += 1;
    next();
  });
  const noLimit = { rateLimit: false };
  app.use(mcpAuthRouter({ provider, issuerUrl: new URL(origin), resourceServerUrl: new URL(endpoint),
    scopesSupported: kScopes, authorizationOptions: noLimit, tokenOptions: noLimit,
    clientRegistrationOptions: { ...noLimit, clientSecretExpirySeconds: 0 }, revocationOptions: noLimit }));
  app.use(provider.consentRouter());

  if (config.testHooks) {
    app.get('/debug/counters', (req, res) => res.json(counters));
    app.post('/debug/token-ttl', (req, res) => {
      const seconds = Number(req.query.seconds);
      if (!Number.isSafeInteger(seconds) || seconds < 1) {
        res.status(400).json({ error: 'seconds must be a positive integer' });
        return;
      }
      state.tokenTtlSeconds = seconds;
      res.json({ tokenTtlSeconds: seconds });
    });
    app.post('/debug/reset', (req, res) => {
      Object.assign(counters, newCounters());
      res.json(counters);
    });
  }

  const bearer = requireBearerAuth({ verifier: provider, requiredScopes: kScopes,
    resourceMetadataUrl: `${origin}/.well-known/oauth-protected-resource/mcp`, expectedResource: new URL(endpoint) });
  const mcp = config.mode === 'stateless' ? statelessHandler({ desk, counters })
    : statefulHandler({ mode: config.mode, desk, counters });
  app.all('/mcp', countMcpTraffic(counters), bearer, async (req, res) => {
    try {
      await mcp.handler(req, res);
    } catch (error) {
      log(`MCP request failed: ${error?.message ?? error}`);
      if (!res.headersSent) jsonRpcError(res, 500, -32603, 'Internal error');
    }
  });

  return { app, endpoint, counters, close: mcp.closeAll };
}
