// Reads the demo service's settings from its command line and environment.

const kModes = ['sse', 'json', 'stateless'];

const kUsage = `Usage: node server.mjs [--port N] [--mode sse|json|stateless] [--auto-approve]
Environment: DEMO_PORT, DEMO_MODE, DEMO_AUTO_APPROVE=1, DEMO_TOKEN_TTL (seconds),
  DEMO_SEARCH_QUOTA, DEMO_TEST=1 (debug counters), DEMO_QUIET=1 (no request log).
Modes: sse       stateful sessions, responses as event streams (default)
       json      stateful sessions, plain JSON responses
       stateless no sessions; every request stands alone
`;

function positiveInteger(name, text, { allowZero = false } = {}) {
  if (!/^\d+$/.test(text)) throw new Error(`${name} must be a whole number, got "${text}"`);
  const value = Number(text);
  if (!Number.isSafeInteger(value) || (!allowZero && value === 0)) {
    throw new Error(`${name} is out of range: ${text}`);
  }
  return value;
}

function flagSet(env, name) {
  const value = (env[name] ?? '').trim().toLowerCase();
  return value === '1' || value === 'true' || value === 'yes';
}

// Returns the settings, or throws an Error whose message is meant for the person who started us.
export function readConfig(argv, env) {
  const config = {
    port: 0,
    mode: 'sse',
    autoApprove: flagSet(env, 'DEMO_AUTO_APPROVE'),
    tokenTtlSeconds: 3600,
    searchQuota: 5,
    testHooks: flagSet(env, 'DEMO_TEST'),
    quiet: flagSet(env, 'DEMO_QUIET'),
    help: false,
  };
  if (env.DEMO_PORT) config.port = positiveInteger('DEMO_PORT', env.DEMO_PORT, { allowZero: true });
  if (env.DEMO_MODE) config.mode = env.DEMO_MODE;
  if (env.DEMO_TOKEN_TTL) config.tokenTtlSeconds = positiveInteger('DEMO_TOKEN_TTL', env.DEMO_TOKEN_TTL);
  if (env.DEMO_SEARCH_QUOTA) {
    config.searchQuota = positiveInteger('DEMO_SEARCH_QUOTA', env.DEMO_SEARCH_QUOTA, { allowZero: true });
  }

  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--port') config.port = positiveInteger('--port', value(), { allowZero: true });
    else if (arg === '--mode') config.mode = value();
    else if (arg === '--auto-approve') config.autoApprove = true;
    else if (arg === '--help' || arg === '-h') config.help = true;
    else throw new Error(`unknown argument ${arg}\n${kUsage}`);
  }
  if (!kModes.includes(config.mode)) throw new Error(`mode must be one of ${kModes.join(', ')}, got "${config.mode}"`);
  if (config.port > 65535) throw new Error(`port out of range: ${config.port}`);
  return config;
}

export const usage = kUsage;
