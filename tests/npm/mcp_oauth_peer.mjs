// A remote MCP server behind a Bearer challenge, with the SDK's OAuth router as its sign-in
// server on the same loopback origin: dynamic registration, PKCE, resource indicators and
// refresh tokens. It prints "PORT <n>" once it listens. With the argument "confidential" its
// sign-in server takes only clients with a secret (client_secret_post): its metadata says so,
// and it registers every client with a secret, even one that asked to be public. With
// "confidential-basic" the same, the secret sent only with HTTP Basic (client_secret_basic). With
// "open-handshake" an initialize (and a notification) goes through without a token, and only
// what follows wants one.
//   GET  /test/log      what the sign-in server saw (resources sent, grants used)
//   POST /test/expire   every access token ends now (the next connect must renew)
//   POST /test/revoke   every refresh token is refused from now on (invalid_grant)
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import express from 'express';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidRequestError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { z } from 'zod';

const basic = process.argv.includes('confidential-basic');
const confidential = basic || process.argv.includes('confidential');
const openHandshake = process.argv.includes('open-handshake');
const secretMethod = basic ? 'client_secret_basic' : 'client_secret_post';
const log = { resources: [], grants: [], registrations: 0, deletes: 0, asked: [] };
let refreshRefused = false;

class Clients {
  constructor() { this.clients = new Map(); }
  async getClient(id) { return this.clients.get(id); }
  async registerClient(meta) {
    log.registrations++;
    log.asked.push(meta.token_endpoint_auth_method ?? null);
    if (confidential && !meta.client_secret) {
      meta.client_secret = randomUUID();
      meta.client_secret_expires_at = 0;
      meta.token_endpoint_auth_method = secretMethod;
    }
    this.clients.set(meta.client_id, meta);
    return meta;
  }
}

class Provider {
  constructor(resource) {
    this.resource = resource;
    this.clientsStore = new Clients();
    this.codes = new Map();
    this.tokens = new Map();
    this.refresh = new Map();
  }
  async authorize(client, params, res) {
    if (!client.redirect_uris.includes(params.redirectUri)) throw new InvalidRequestError('Unregistered redirect_uri');
    const code = randomUUID();
    this.codes.set(code, { client, params });
    const target = new URL(params.redirectUri);
    target.search = new URLSearchParams({ code, ...(params.state ? { state: params.state } : {}) }).toString();
    res.redirect(target.toString());
  }
  async challengeForAuthorizationCode(_client, code) {
    const data = this.codes.get(code);
    if (!data) throw new Error('Invalid authorization code');
    return data.params.codeChallenge;
  }
  issue(clientId, resource) {
    const token = randomUUID();
    const refresh = randomUUID();
    this.tokens.set(token, { clientId, resource, expiresAt: Date.now() + 3600_000 });
    this.refresh.set(refresh, { clientId, resource });
    return { access_token: token, token_type: 'bearer', expires_in: 3600, refresh_token: refresh };
  }
  async exchangeAuthorizationCode(client, code, _verifier, _redirect, resource) {
    const data = this.codes.get(code);
    if (!data || data.client.client_id !== client.client_id) throw new InvalidGrantError('bad code');
    this.codes.delete(code);
    const sent = (resource ?? data.params.resource)?.href;
    log.resources.push(sent ?? null);
    log.grants.push('authorization_code');
    if (sent !== this.resource) throw new InvalidGrantError('wrong resource');
    return this.issue(client.client_id, sent);
  }
  async exchangeRefreshToken(client, refresh, _scopes, resource) {
    log.grants.push('refresh_token');
    log.resources.push(resource?.href ?? null);
    const data = this.refresh.get(refresh);
    if (refreshRefused || !data || data.clientId !== client.client_id) throw new InvalidGrantError('refresh refused');
    this.refresh.delete(refresh);
    return this.issue(client.client_id, data.resource);
  }
  async verifyAccessToken(token) {
    const data = this.tokens.get(token);
    if (!data || data.expiresAt < Date.now()) throw new Error('Invalid or expired token');
    return { token, clientId: data.clientId, scopes: [], expiresAt: Math.floor(data.expiresAt / 1000), resource: new URL(data.resource) };
  }
}

function mcpServer() {
  const server = new McpServer({ name: 'signed-in', version: '1.0.0' });
  server.tool('echo', 'Echoes the message back', { message: z.string() }, async ({ message }) => ({
    content: [{ type: 'text', text: `Echo: ${message}` }],
  }));
  return server;
}

const app = express();
const listener = http.createServer(app);
listener.listen(0, '127.0.0.1', () => {
  const port = listener.address().port;
  const origin = `http://127.0.0.1:${port}`;
  const mcpUrl = new URL(`${origin}/mcp`);
  const provider = new Provider(mcpUrl.href);
  if (confidential) {
    // The router's own metadata also offers public clients; this sign-in server doesn't.
    app.get('/.well-known/oauth-authorization-server', (_req, res) => {
      res.json({
        issuer: `${origin}/`,
        authorization_endpoint: `${origin}/authorize`,
        token_endpoint: `${origin}/token`,
        registration_endpoint: `${origin}/register`,
        response_types_supported: ['code'],
        code_challenge_methods_supported: ['S256'],
        token_endpoint_auth_methods_supported: [secretMethod],
        grant_types_supported: ['authorization_code', 'refresh_token'],
      });
    });
  }
  if (basic) {
    // The SDK's token endpoint reads the client from the form: a Basic proof is put there, and
    // a secret in the form itself is refused, as a sign-in server that takes only Basic does.
    app.use('/token', express.urlencoded({ extended: false }), (req, res, next) => {
      const header = req.headers.authorization ?? '';
      if (!header.startsWith('Basic ') || req.body?.client_secret !== undefined) {
        res.status(401).json({ error: 'invalid_client', error_description: 'Basic only' });
        return;
      }
      const pair = Buffer.from(header.slice(6), 'base64').toString();
      const colon = pair.indexOf(':');
      req.body.client_id = decodeURIComponent(pair.slice(0, colon).replace(/\+/g, ' '));
      req.body.client_secret = decodeURIComponent(pair.slice(colon + 1).replace(/\+/g, ' '));
      next();
    });
  }
  app.use(mcpAuthRouter({
    provider,
    issuerUrl: new URL(origin),
    resourceServerUrl: mcpUrl,
    authorizationOptions: { rateLimit: false },
    tokenOptions: { rateLimit: false },
    clientRegistrationOptions: { rateLimit: false },
  }));
  app.get('/test/log', (_req, res) => res.json(log));
  app.post('/test/expire', (_req, res) => {
    for (const t of provider.tokens.values()) t.expiresAt = 0;
    res.json({});
  });
  app.post('/test/revoke', (_req, res) => { refreshRefused = true; res.json({}); });

  const sessions = new Map();
  const auth = requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) });
  const open = (req) => openHandshake && (req.body?.method === 'initialize' || req.body?.method?.startsWith('notifications/'));
  app.post('/mcp', express.json(), (req, res, next) => (open(req) ? next() : auth(req, res, next)), async (req, res) => {
    const id = req.headers['mcp-session-id'];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id) { res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }); return; }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
      await mcpServer().connect(transport);
    }
    await transport.handleRequest(req, res, req.body);
  });
  app.delete('/mcp', auth, async (req, res) => {
    const transport = sessions.get(req.headers['mcp-session-id']);
    if (!transport) { res.status(404).end(); return; }
    log.deletes++;
    await transport.handleRequest(req, res);
  });
  process.stdout.write(`PORT ${port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
