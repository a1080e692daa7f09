// A stand-in for the phone service, for tests and for trying phone mode by hand. It serves the
// three endpoints the station uses over HTTPS on 127.0.0.1, with certificates from a test
// certificate authority made when it starts, and can be told to misbehave.
//
//   node service.mjs --dir DIR [--public HEX]
//
// DIR receives the keys and certificates (ca.pem is the authority to trust; cadir/ holds it
// as a hashed certificate folder). When everything
// listens, one JSON line goes to standard output (and to DIR/service.json):
//   {"ca":"DIR/ca.pem","caDir":"DIR/cadir","caDer":"<hex>","control":PORT,
//    "listeners":{"good":PORT,"http":PORT,"selfsigned":PORT,"wronghost":PORT,
//                 "expired":PORT,"unknownca":PORT,"proxy":PORT}}
// Listeners: "good" (HTTPS, certificate for 127.0.0.1 and localhost from the test authority),
// "http" (plain HTTP), and four that a client must refuse: "selfsigned", "wronghost" (a
// certificate for wrong.invalid), "expired" (valid in 2020 only) and "unknownca" (from
// another authority). All behave the same once a request gets through. "proxy" is no service:
// a stand-in for a proxy that records who came and lets nothing through (below).
//
// Endpoints, each under /v1/:
//   challenge  replies a fresh nonce (32 lower-case hex) and remembers it.
//   login      {"nonce","role","signature"}: the nonce must be one this service gave out and
//              not yet used (it is used up by the first login that names it, whatever the
//              outcome), role "desktop", and the signature (128 hex, r||s) must verify with the
//              robot's public key over "VL1 <nonce> Velmor status station". Then it replies a
//              fresh token (64 lower-case hex); otherwise 401.
//   desktop    needs "Authorization: Bearer <token>" with a token it gave out (else 401). A
//              request whose "id" is not empty reports that job's result. Replies the next
//              scripted reply, else the first queued job, else null.
// Every other path gives 404.
//
// Control API: plain HTTP on 127.0.0.1:<control>, JSON bodies and replies.
//   POST /reset          forget scripts, jobs, requests, nonces and tokens (the key stays)
//   POST /key            {"public":"04…"}: the robot's public key, 130 hex (as the robot sends it)
//   POST /script         {"endpoint":"challenge"|"login"|"desktop","replies":[REPLY…]}: each
//                        later request to that endpoint takes the next REPLY, in order
//   POST /jobs           {"jobs":[{…}…]}: queued jobs. desktop offers the first queued job on
//                        every poll until a request reports its ID ("id"), then the next
//   POST /tokens         {"tokens":["…"]}: accept these tokens on desktop as if a login had
//                        handed them out
//   GET  /requests       every request received, oldest first (see `record` below)
//   GET  /tls            every failed TLS handshake: {"listener","error"}
//   GET  /proxied        every connection the "proxy" listener took: {"line"}, its first line
//   GET  /state          {"nonces":[…],"tokens":[…],"results":{ID: result},"jobs":n}
// REPLY is one of
//   {"job":{…}}                    200 with that JSON object (any members, any case)
//   {"body":"text"}                200 with that text exactly ("" and "null" included)
//   {"size":N}                     200 with N bytes "a"
//   {"status":N,"headers":{…},"body":"…"}   that status (e.g. 302 with a Location, 401)
//   {"stall":"head"}               never answers (the connection stays open)
//   {"stall":"body"}               sends the head of a 200 with Content-Length 64, then nothing
//   {"token":"…"}                  login only: after the usual checks, hands out this token
//                                  (registered as given, e.g. in upper case)
//   {"pass":true}                  the usual behaviour
//
// A recorded request: {"n","listener","connection","method","path","authorization",
// "headers","body","outcome"}. "connection" numbers the TCP connections per listener, so a
// test can see that a client kept its connection; "outcome" says what the service did
// ("nonce", "token", "job", "null", "scripted", "refused: <why>", …).

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';

const args = process.argv.slice(2);
function option(name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}
const dir = option('--dir');
if (!dir) {
  process.stderr.write('usage: node service.mjs --dir DIR [--public HEX]\n');
  process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });

// --- certificates, made with the openssl command-line tool --------------------------------

function openssl(...a) {
  execFileSync('openssl', a, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}
function file(name) {
  return path.join(dir, name);
}
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];

function makeAuthority(name, subject) {
  openssl('req', '-x509', ...ec, '-keyout', `${name}.key`, '-out', `${name}.pem`, '-subj', subject,
    '-days', '2', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
}

// A server certificate for `san` from authority `ca`; `dates` gives fixed validity dates.
function makeServer(name, ca, san, dates) {
  fs.writeFileSync(file(`${name}.ext`),
    `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  openssl('req', '-new', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj',
    `/CN=${name}`);
  if (!dates) {
    openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
      '-set_serial', String(Date.now()), '-days', '2', '-extfile', `${name}.ext`, '-out',
      `${name}.pem`);
    return;
  }
  // `openssl x509` cannot back-date a certificate; `openssl ca` can.
  fs.writeFileSync(file(`${name}.index`), '');
  fs.writeFileSync(file(`${name}.cnf`), [
    '[ca]', 'default_ca=d', '[d]', `database=${name}.index`, 'new_certs_dir=.',
    `serial=${name}.serial`, 'default_md=sha256', 'policy=p', 'unique_subject=no',
    '[p]', 'commonName=supplied', ''].join('\n'));
  fs.writeFileSync(file(`${name}.serial`), '1000\n');
  openssl('ca', '-batch', '-notext', '-config', `${name}.cnf`, '-cert', `${ca}.pem`, '-keyfile',
    `${ca}.key`, '-in', `${name}.csr`, '-out', `${name}.pem`, '-startdate', dates[0],
    '-enddate', dates[1], '-extfile', `${name}.ext`);
}

makeAuthority('ca', '/CN=Velmor test CA');
makeAuthority('otherca', '/CN=Velmor other CA');
const local = 'IP:127.0.0.1,DNS:localhost';
makeServer('good', 'ca', local);
makeServer('wronghost', 'ca', 'DNS:wrong.invalid');
makeServer('expired', 'ca', local, ['20200101000000Z', '20200102000000Z']);
makeServer('unknownca', 'otherca', local);
openssl('req', '-x509', ...ec, '-keyout', 'selfsigned.key', '-out', 'selfsigned.pem', '-subj',
  '/CN=selfsigned', '-days', '2', '-addext', `subjectAltName=${local}`);

// The authority also as a hashed certificate folder, the form SSL_CERT_DIR names: the file
// under its subject hash, as `openssl rehash` names it (which Windows builds of openssl lack).
fs.mkdirSync(file('cadir'), { recursive: true });
const subjectHash = execFileSync('openssl', ['x509', '-hash', '-noout', '-in', 'ca.pem'],
  { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
fs.copyFileSync(file('ca.pem'), path.join(file('cadir'), `${subjectHash}.0`));

const caDer = new crypto.X509Certificate(fs.readFileSync(file('ca.pem'))).raw.toString('hex');

// --- state ----------------------------------------------------------------------------------

let publicKey = null;
let state;
function reset() {
  state = {
    requests: [], tls: [], proxied: [],
    scripts: { challenge: [], login: [], desktop: [] }, jobs: [],
    nonces: new Map(), // nonce -> used
    tokens: new Set(), results: {},
  };
}
reset();

function setKey(hex) {
  if (typeof hex !== 'string' || !/^04[0-9a-fA-F]{128}$/.test(hex))
    throw new Error('public key must be 130 hex digits starting with 04');
  const raw = Buffer.from(hex, 'hex');
  const b64 = (b) => b.toString('base64url');
  publicKey = crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64(raw.subarray(1, 33)), y: b64(raw.subarray(33, 65)) },
    format: 'jwk',
  });
}
if (option('--public')) setKey(option('--public'));

const randomHex = (bytes) => crypto.randomBytes(bytes).toString('hex');

// --- the service ------------------------------------------------------------------------------

function reply(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

// Answers with a scripted REPLY; true when it did (false for "pass" and "token").
function scripted(item, res, record) {
  if (!item || item.pass || item.token !== undefined) return false;
  record.outcome = 'scripted';
  if (item.stall === 'head') return true;
  if (item.stall === 'body') {
    res.writeHead(200, { 'Content-Length': 64 });
    res.flushHeaders();
    return true;
  }
  if (item.job !== undefined) return reply(res, 200, JSON.stringify(item.job)), true;
  if (item.size !== undefined) return reply(res, 200, 'a'.repeat(item.size)), true;
  reply(res, item.status ?? 200, item.body ?? '', item.headers ?? {});
  return true;
}

function login(body, item, record, res) {
  let msg;
  try {
    msg = JSON.parse(body);
  } catch {
    msg = null;
  }
  const refuse = (why) => {
    record.outcome = `refused: ${why}`;
    reply(res, 401, why);
  };
  if (!msg || typeof msg !== 'object') return refuse('not JSON');
  const { nonce, role, signature } = msg;
  if (typeof nonce !== 'string' || !state.nonces.has(nonce)) return refuse('unknown nonce');
  if (state.nonces.get(nonce)) return refuse('replayed nonce');
  state.nonces.set(nonce, true);
  if (role !== 'desktop') return refuse('role');
  if (!publicKey) return refuse('no robot key');
  if (typeof signature !== 'string' || !/^[0-9a-fA-F]{128}$/.test(signature))
    return refuse('signature format');
  const line = `VL1 ${nonce} Velmor status station`;
  const ok = crypto.verify('sha256', Buffer.from(line), { key: publicKey, dsaEncoding: 'ieee-p1363' },
    Buffer.from(signature, 'hex'));
  if (!ok) return refuse('bad signature');
  const token = item && item.token !== undefined ? String(item.token) : randomHex(32);
  state.tokens.add(token);
  record.outcome = 'token';
  reply(res, 200, token);
}

function desktop(body, req, item, record, res) {
  const auth = req.headers.authorization ?? '';
  if (!auth.startsWith('Bearer ') || !state.tokens.has(auth.slice(7))) {
    record.outcome = 'refused: token';
    return reply(res, 401, 'token');
  }
  let msg = null;
  try {
    msg = JSON.parse(body);
  } catch {}
  if (msg && typeof msg.id === 'string' && msg.id !== '') {
    state.results[msg.id] = msg.result;
    if (state.jobs.length && state.jobs[0].ID === msg.id) state.jobs.shift();
  }
  if (scripted(item, res, record)) return;
  if (state.jobs.length) {
    record.outcome = 'job';
    return reply(res, 200, JSON.stringify(state.jobs[0]));
  }
  record.outcome = 'null';
  reply(res, 200, 'null');
}

function handler(listener) {
  let connections = 0;
  const ids = new WeakMap();
  return (req, res) => {
    if (!ids.has(req.socket)) ids.set(req.socket, ++connections);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const record = {
        n: state.requests.length + 1, listener, connection: ids.get(req.socket),
        method: req.method, path: req.url, authorization: req.headers.authorization ?? null,
        headers: req.headers, body, outcome: '',
      };
      state.requests.push(record);
      const m = /^\/v1\/(challenge|login|desktop)$/.exec(req.url);
      if (req.method !== 'POST' || !m) {
        record.outcome = 'not found';
        return reply(res, 404, 'not found');
      }
      const endpoint = m[1];
      const item = state.scripts[endpoint].shift();
      if (endpoint === 'challenge') {
        if (scripted(item, res, record)) return;
        const nonce = randomHex(16);
        state.nonces.set(nonce, false);
        record.outcome = 'nonce';
        return reply(res, 200, nonce);
      }
      if (endpoint === 'login') {
        if (scripted(item, res, record)) return;
        return login(body, item, record, res);
      }
      desktop(body, req, item, record, res);
    });
  };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const listeners = {};
for (const name of ['good', 'selfsigned', 'wronghost', 'expired', 'unknownca']) {
  const server = https.createServer(
    { key: fs.readFileSync(file(`${name}.key`)), cert: fs.readFileSync(file(`${name}.pem`)) },
    handler(name));
  server.on('tlsClientError', (err) => state.tls.push({ listener: name, error: err.message }));
  listeners[name] = await listen(server);
}
listeners.http = await listen(http.createServer(handler('http')));

// A stand-in for a proxy (for http_proxy, HTTPS_PROXY, ALL_PROXY): it records the first line of
// every connection made to it ("CONNECT host:443 HTTP/1.1", "POST http://… HTTP/1.1", or "" when
// nothing came) and refuses it with 502, so nothing sent through it reaches a service.
listeners.proxy = await listen(net.createServer((socket) => {
  let head = '';
  let recorded = false;
  const record = () => {
    if (recorded) return;
    recorded = true;
    state.proxied.push({ line: head.split('\r\n')[0] });
  };
  socket.setEncoding('latin1');
  socket.on('data', (chunk) => {
    head += chunk;
    if (head.includes('\r\n') || head.length > 4096) {
      record();
      socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    }
  });
  socket.on('end', record);
  socket.on('close', record);
  socket.on('error', () => {});
}));

// --- control ----------------------------------------------------------------------------------

const control = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const send = (status, value) => reply(res, status, JSON.stringify(value),
      { 'Content-Type': 'application/json' });
    try {
      const text = Buffer.concat(chunks).toString('utf8');
      const msg = text ? JSON.parse(text) : {};
      const route = `${req.method} ${req.url}`;
      if (route === 'POST /reset') {
        reset();
        return send(200, {});
      }
      if (route === 'POST /key') {
        setKey(msg.public);
        return send(200, {});
      }
      if (route === 'POST /script') {
        if (!state.scripts[msg.endpoint] || !Array.isArray(msg.replies))
          throw new Error('script needs "endpoint" (challenge, login, desktop) and "replies"');
        state.scripts[msg.endpoint].push(...msg.replies);
        return send(200, {});
      }
      if (route === 'POST /jobs') {
        if (!Array.isArray(msg.jobs)) throw new Error('jobs needs "jobs"');
        state.jobs.push(...msg.jobs);
        return send(200, {});
      }
      if (route === 'POST /tokens') {
        if (!Array.isArray(msg.tokens)) throw new Error('tokens needs "tokens"');
        for (const t of msg.tokens) state.tokens.add(String(t));
        return send(200, {});
      }
      if (route === 'GET /requests') return send(200, state.requests);
      if (route === 'GET /tls') return send(200, state.tls);
      if (route === 'GET /proxied') return send(200, state.proxied);
      if (route === 'GET /state')
        return send(200, {
          nonces: [...state.nonces.keys()], tokens: [...state.tokens], results: state.results,
          jobs: state.jobs.length,
        });
      send(404, { error: `no such control call: ${route}` });
    } catch (err) {
      send(400, { error: err.message });
    }
  });
});
const controlPort = await listen(control);

const ready = JSON.stringify({ ca: file('ca.pem'), caDir: file('cadir'), caDer, control: controlPort, listeners });
fs.writeFileSync(file('service.json'), ready + '\n');
process.stdout.write(ready + '\n');
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
