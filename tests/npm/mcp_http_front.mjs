// An HTTP front for a stdio MCP server, for HTTP-only MCP clients such as the conformance suite.
// It is built on the SDK's own transports only: each session that an initialize opens on the
// StreamableHTTPServerTransport starts one child over StdioClientTransport, and every message is
// relayed unchanged both ways; the session's end (a DELETE, or the child going) ends the other.
// Like any loopback HTTP server it answers only requests whose Host (and Origin, if any) name
// it, so a web page can't reach it through DNS rebinding.
//
//   const front = await startFront({ command, args, env });   // front.url is http://127.0.0.1:<port>/mcp
//   ...; await front.endSessions();   // clients that leave without a DELETE
//   ...; await front.close();
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

const bodyLimit = 4 * 1024 * 1024;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (part) => {
      size += part.length;
      if (size > bodyLimit) { reject(new Error('request body over 4 MiB')); req.destroy(); return; }
      parts.push(part);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function refuse(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

export async function startFront({ command, args = [], env, stderr = 'inherit', host = '127.0.0.1' }) {
  const sessions = new Map(); // session id -> { http, end }
  const closing = [];
  let names = { hosts: [], origins: [] };

  // A new session: its child is started before the initialize is handed on, so nothing is
  // lost, and each side's end closes the other.
  async function openSession() {
    const child = new StdioClientTransport({ command, args, env, stderr });
    const http = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, { http, end }),
      enableDnsRebindingProtection: true,
      allowedHosts: names.hosts,
      allowedOrigins: names.origins,
    });
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      if (http.sessionId) sessions.delete(http.sessionId);
      closing.push(child.close().catch(() => {}), http.close().catch(() => {}));
    };
    http.onmessage = (message) => { child.send(message).catch(end); };
    child.onmessage = (message) => { http.send(message).catch(() => {}); };
    http.onclose = end;
    child.onclose = end;
    http.onerror = () => {};
    child.onerror = () => {};
    await child.start();
    return { http, end };
  }

  const server = createServer(async (req, res) => {
    try {
      if (new URL(req.url, 'http://front').pathname !== '/mcp') { res.writeHead(404).end(); return; }
      const id = req.headers['mcp-session-id'];
      let body;
      if (req.method === 'POST') {
        const text = await readBody(req);
        try { body = JSON.parse(text); } catch { body = undefined; }
        // A body that isn't JSON goes to a session's transport as it came, for its own parse error.
        if (body === undefined && text.length) body = text;
      }
      if (id) {
        const session = sessions.get(id);
        if (!session) return refuse(res, 404, 'Session not found');
        return await session.http.handleRequest(req, res, body);
      }
      if (req.method === 'POST' && body && typeof body === 'object' && isInitializeRequest(body)) {
        const { http, end } = await openSession();
        await http.handleRequest(req, res, body);
        // Refused (a foreign Host, a malformed initialize): no session, so its child goes now.
        if (!http.sessionId) end();
        return;
      }
      refuse(res, 400, 'Bad Request: No valid session ID provided');
    } catch (error) {
      if (!res.headersSent) refuse(res, 500, String(error?.message ?? error));
      else res.end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  const hosts = [`${host}:${port}`, `localhost:${port}`];
  names = { hosts, origins: hosts.map((h) => `http://${h}`) };
  const endSessions = async () => {
    for (const { end } of [...sessions.values()]) end();
    await Promise.all(closing.splice(0));
  };
  return {
    url: `http://${host}:${port}/mcp`,
    sessions,
    endSessions,
    async close() {
      await endSessions();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
