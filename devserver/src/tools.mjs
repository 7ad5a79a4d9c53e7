// Builds one MCP server object with the five Brindlemoor tools over the shared search desk.

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import * as z from 'zod';
import { kIdentityNotice, kInventedNotice, lookupHandle, parseQuery } from './directory.mjs';

const kServerInfo = { name: 'brindlemoor-demo', version: '0.1.0' };

const kInstructions = 'Brindlemoor demo service. whoami shows the account and quota; parse_query only parses; ' +
  'lookup_handle checks a handle; search_people without report_id is a NEW search that spends quota, with ' +
  'report_id it refines that report for free; report_status reads a report. All people are invented.';

function result({ error, data }) {
  return {
    content: [{ type: 'text', text: JSON.stringify(data) }],
    structuredContent: data,
    isError: error,
  };
}

// A plain-text error result, for inputs the service cannot work with at all.
function textError(message) {
  return { content: [{ type: 'text', text: message }], isError: true };
}

const optionalText = () => z.string().nullable().optional();

const kSearchShape = {
  name: optionalText().describe('Full or partial name'),
  username: optionalText().describe('Handle on any network'),
  phone: optionalText(),
  location: optionalText().describe('City or place'),
  state: optionalText(),
  country: optionalText().describe('Country code or name'),
  gender: optionalText(),
  language: optionalText(),
  work: optionalText(),
  interests: optionalText(),
  life: optionalText(),
  brand: optionalText(),
  info: optionalText(),
  text: optionalText().describe('Free text'),
  report_id: optionalText().describe('Refine this existing report instead of starting a NEW search'),
  answer: z.record(z.string(), z.unknown()).nullable().optional().describe('Answers to the report\'s questions, by id'),
  picked: z.array(z.unknown()).nullable().optional().describe('Card or person ids to keep'),
  asked: z.array(z.unknown()).nullable().optional().describe('Question ids already put to the user'),
  networks: z.array(z.unknown()).nullable().optional().describe('Networks to show cards from'),
  cards_per_network: z.number().int().nullable().optional(),
};

// counters: the service's request counters; tool calls are counted by name.
export function createToolServer(desk, counters) {
  const server = new McpServer(kServerInfo, { instructions: kInstructions });
  const counted = (name, handler) => async (...args) => {
    counters.tools[name] = (counters.tools[name] ?? 0) + 1;
    return handler(...args);
  };

  server.registerTool('whoami', {
    title: 'Who am I',
    description: 'Account, subscription, canSearch and report credits of the signed-in user.',
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, counted('whoami', async (extra) => result(desk.whoami(extra.authInfo?.clientId ?? null))));

  server.registerTool('parse_query', {
    title: 'Parse a query',
    description: 'Splits natural text into search fields and clarifying questions. Does not search.',
    inputSchema: { text: z.string() },
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, counted('parse_query', async ({ text }) => {
    if (text.trim() === '') return textError('text is empty: say whom you are looking for');
    return result({ error: false, data: parseQuery(text) });
  }));

  server.registerTool('lookup_handle', {
    title: 'Look up a handle',
    description: 'Checks whether a known handle exists on the networks. Existence is not identity.',
    inputSchema: { handle: z.string() },
    annotations: { readOnlyHint: true, openWorldHint: true },
  }, counted('lookup_handle', async ({ handle }) => {
    if (handle.trim() === '') return textError('handle is empty');
    const found = lookupHandle(handle);
    return result({ error: false, data: { handle, found: found.length > 0, profiles: found,
      notice: `${kIdentityNotice} ${kInventedNotice}` } });
  }));

  server.registerTool('search_people', {
    title: 'Search people',
    description: 'Without report_id: a NEW search that spends one search of the quota. With report_id: ' +
      'refines that report (send only changes; an empty string clears a field).',
    inputSchema: kSearchShape,
    annotations: { readOnlyHint: false, idempotentHint: false, openWorldHint: true },
  }, counted('search_people', async (args) => result(desk.search(args))));

  server.registerTool('report_status', {
    title: 'Report status',
    description: 'Status of a hosted report. Reads no report content and buys nothing.',
    inputSchema: {
      report_id: z.string(),
      standing: z.boolean().optional(),
      wait_s: z.number().int().min(0).max(60).optional(),
    },
    annotations: { readOnlyHint: true, openWorldHint: false },
  }, counted('report_status', async (args) => result(desk.status(args))));

  return server;
}
