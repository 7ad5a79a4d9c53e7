// The rules the bm client applies to every OAuth JSON object it receives, so the service can check its own documents.
//
// The client compares exact text, not parsed-and-normalised URLs: a trailing slash, an explicit
// default port or a change of letter case is a different value to it. These checks therefore work
// on the raw strings, the way the client sees them on the wire.

// Splits "scheme://authority..." into its scheme (lower-cased) and authority text, or returns null.
function originParts(text) {
  if (typeof text !== 'string') return null;
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)([^#]*)(#.*)?$/.exec(text);
  if (!match) return null;
  return { scheme: match[1].toLowerCase(), authority: match[2], fragment: match[4] ?? '' };
}

// True when candidate names the same scheme and exact host:port text as reference, with no user info or fragment.
export function sameOrigin(reference, candidate) {
  const ref = originParts(reference);
  const cand = originParts(candidate);
  if (!ref || !cand) return false;
  if (cand.authority.includes('@') || cand.fragment.length > 1) return false;
  return ref.scheme === cand.scheme && ref.authority !== '' && ref.authority === cand.authority;
}

const kOriginMembers = ['issuer', 'authorization_endpoint', 'token_endpoint', 'registration_endpoint'];

// Returns the list of problems the client would find in one 2xx JSON object (empty when it passes).
export function vetObject(endpoint, doc) {
  const problems = [];
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return problems;
  const has = (name) => Object.prototype.hasOwnProperty.call(doc, name);
  for (const name of kOriginMembers) {
    if (has(name) && !(typeof doc[name] === 'string' && sameOrigin(endpoint, doc[name]))) {
      problems.push(`${name} ${JSON.stringify(doc[name])} is not on the origin of ${endpoint}`);
    }
  }
  if (has('resource') && doc.resource !== endpoint) {
    problems.push(`resource ${JSON.stringify(doc.resource)} is not exactly ${endpoint}`);
  }
  if (has('authorization_servers')) {
    const servers = doc.authorization_servers;
    if (!Array.isArray(servers) || servers.length !== 1 || typeof servers[0] !== 'string' ||
        !sameOrigin(endpoint, servers[0])) {
      problems.push(`authorization_servers ${JSON.stringify(servers)} is not one same-origin entry`);
    }
  }
  if (has('client_id')) {
    if (doc.token_endpoint_auth_method !== 'none') {
      problems.push(`token_endpoint_auth_method ${JSON.stringify(doc.token_endpoint_auth_method)} is not "none"`);
    }
    if (typeof doc.client_secret === 'string' && doc.client_secret !== '') {
      problems.push('a client_secret was issued to a public client');
    }
  }
  return problems;
}

// Extra expectations of the sign-in handler on the authorization-server metadata (beyond vetObject).
export function vetAuthorizationServerMetadata(issuerUrl, doc) {
  const problems = [];
  const trim = (text) => (typeof text === 'string' ? text.replace(/\/$/, '') : text);
  if (trim(doc.issuer) !== trim(issuerUrl)) problems.push(`issuer ${JSON.stringify(doc.issuer)} is not ${issuerUrl}`);
  const methods = doc.code_challenge_methods_supported;
  if (!Array.isArray(methods) || !methods.includes('S256')) problems.push('S256 is not among code_challenge_methods_supported');
  for (const name of ['authorization_endpoint', 'token_endpoint', 'registration_endpoint']) {
    if (typeof doc[name] !== 'string') problems.push(`${name} is missing`);
  }
  return problems;
}
