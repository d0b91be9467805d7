// A TLS peer whose OpenSSL speaks the X25519MLKEM768 hybrid, for the TLS layer's tests.
//   node hybrid_peer.mjs tls|https GROUPS CERT.pem KEY.pem
// Serves TLS (a plain handshake, then closes) or HTTPS (200 "hybrid") with only GROUPS (an
// OpenSSL group list) and, in front of it, a loopback relay that reads the handshake's plaintext
// messages as they pass. Prints {"port": N} (the relay's), then one JSON line per connection once
// it ends: each ClientHello's supported_groups and key shares (group and length), the server's
// choice (the HelloRetryRequest's group, the ServerHello's key share), and whether the TLS server
// saw the handshake complete.
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';

const [mode, groups, certFile, keyFile] = process.argv.slice(2);
const options = {
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
  ecdhCurve: groups,
  minVersion: 'TLSv1.2',
};

// The TLS server's completed handshakes, by the relay's port towards it.
const secured = new Set();
const onSecure = (socket) => secured.add(socket.remotePort);
let server;
if (mode === 'https') {
  server = https.createServer(options, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('hybrid');
  });
  server.on('secureConnection', onSecure);
} else {
  server = tls.createServer(options, (socket) => {
    onSecure(socket);
    socket.end();
  });
}
server.on('tlsClientError', () => {});

const HRR_RANDOM = 'cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c';

// The handshake messages of one direction, from its plaintext records (up to the first
// encrypted one).
function handshakeReader(onMessage) {
  let records = Buffer.alloc(0);
  let stream = Buffer.alloc(0);
  let done = false;
  return (chunk) => {
    if (done) return;
    records = Buffer.concat([records, chunk]);
    while (records.length >= 5) {
      const type = records[0];
      const length = records.readUInt16BE(3);
      if (records.length < 5 + length) break;
      const body = records.subarray(5, 5 + length);
      records = records.subarray(5 + length);
      if (type === 23 || type === 21) { done = true; return; }
      if (type !== 22) continue;
      stream = Buffer.concat([stream, body]);
      while (stream.length >= 4) {
        const size = stream.readUIntBE(1, 3);
        if (stream.length < 4 + size) break;
        onMessage(stream[0], stream.subarray(4, 4 + size));
        stream = stream.subarray(4 + size);
      }
    }
  };
}

function extensions(body, at) {
  const out = new Map();
  const end = at + 2 + body.readUInt16BE(at);
  for (let p = at + 2; p + 4 <= end;) {
    const type = body.readUInt16BE(p);
    const size = body.readUInt16BE(p + 2);
    out.set(type, body.subarray(p + 4, p + 4 + size));
    p += 4 + size;
  }
  return out;
}

function clientHello(body) {
  let p = 34;
  p += 1 + body[p];
  p += 2 + body.readUInt16BE(p);
  p += 1 + body[p];
  const ext = extensions(body, p);
  const groups = [];
  const list = ext.get(10);
  if (list) for (let i = 2; i + 2 <= list.length; i += 2) groups.push(list.readUInt16BE(i));
  const keyShares = [];
  const shares = ext.get(51);
  if (shares) {
    for (let i = 2; i + 4 <= shares.length;) {
      const size = shares.readUInt16BE(i + 2);
      keyShares.push([shares.readUInt16BE(i), size]);
      i += 4 + size;
    }
  }
  return { groups, keyShares };
}

function serverHello(body, seen) {
  const retry = body.subarray(2, 34).toString('hex') === HRR_RANDOM;
  let p = 34;
  p += 1 + body[p];
  p += 3;
  const share = extensions(body, p).get(51);
  if (!share) return;
  if (retry) seen.retryGroup = share.readUInt16BE(0);
  else seen.serverShare = [share.readUInt16BE(0), share.readUInt16BE(2)];
}

server.listen(0, '127.0.0.1', () => {
  const relay = net.createServer((client) => {
    const seen = { clientHellos: [], retryGroup: null, serverShare: null, completed: false };
    const upstream = net.connect(server.address().port, '127.0.0.1');
    let localPort = null;
    upstream.on('connect', () => { localPort = upstream.localPort; });
    const fromClient = handshakeReader((type, body) => {
      if (type === 1) seen.clientHellos.push(clientHello(body));
    });
    const fromServer = handshakeReader((type, body) => {
      if (type === 2) serverHello(body, seen);
    });
    client.on('data', (d) => { fromClient(d); upstream.write(d); });
    upstream.on('data', (d) => { fromServer(d); client.write(d); });
    let open = 2;
    const finish = () => {
      if (--open > 0) return;
      // The server's own record of the handshake is kept before its socket closes.
      setImmediate(() => {
        seen.completed = secured.has(localPort);
        process.stdout.write(JSON.stringify(seen) + '\n');
      });
    };
    client.on('close', () => { upstream.end(); finish(); });
    upstream.on('close', () => { client.end(); finish(); });
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  relay.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: relay.address().port }) + '\n');
  });
});

// The test ends the peer by closing its standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
