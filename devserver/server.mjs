// Entry point of the Brindlemoor demo service: listens on loopback and prints its MCP endpoint as the first line.

import http from 'node:http';
import { createApp, newCounters } from './src/app.mjs';
import { readConfig, usage } from './src/config.mjs';
import { selfCheck } from './src/selfcheck.mjs';

const log = (line) => process.stderr.write(`[demo] ${line}\n`);

let config;
try {
  config = readConfig(process.argv.slice(2), process.env);
} catch (error) {
  process.stderr.write(`${error.message}\n`);
  process.exit(2);
}
if (config.help) {
  process.stdout.write(usage);
  process.exit(0);
}

// The routes need the final port (it is part of every URL they publish), so the app is attached
// once the socket is bound.
const httpServer = http.createServer();
httpServer.listen(config.port, '127.0.0.1', async () => {
  const { port } = httpServer.address();
  const origin = `http://127.0.0.1:${port}`;
  const { app, endpoint, counters, close } = createApp({ config, origin, log });
  httpServer.on('request', app);

  const problems = await selfCheck(origin).catch((error) => [`self-check failed: ${error.message}`]);
  if (problems.length > 0) {
    for (const p of problems) log(`refusing to start: ${p}`);
    process.exit(1);
  }
  Object.assign(counters, newCounters());

  process.stdout.write(`listening ${endpoint}\n`);
  log(`mode ${config.mode}; auto-approve ${config.autoApprove ? 'on' : 'off'}; token lifetime ${config.tokenTtlSeconds}s; ` +
    `search quota ${config.searchQuota}${config.testHooks ? '; debug counters at /debug/counters' : ''}`);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await close();
    httpServer.close(() => process.exit(0));
    httpServer.closeAllConnections();
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
});
httpServer.on('error', (error) => {
  log(`cannot listen: ${error.message}`);
  process.exit(1);
});
