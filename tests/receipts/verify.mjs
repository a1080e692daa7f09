// Checks a receipts file by the steps of docs/receipts.md, with Node's own crypto and nothing of
// the program's: the tests hold the program's receipts to what the documentation promises.
//   node verify.mjs FILE KEY
// Prints "ok N" (and "torn" before it when the last line has no line feed) and ends 0 when
// every receipt holds and is sealed; "ok N unsealed K" and ends 2 when they hold but the first K
// are of the old form, written before the chain was sealed; prints "bad LINE: why" and ends 1
// otherwise.
import { createHash, createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

const [file, trusted] = process.argv.slice(2);
const words = {
  list_dir: 'list', search_files: 'search', read_text: 'read', create_note: 'create',
  open_text: 'open', open_folder: 'folder', launch_app: 'app',
};
const sha256 = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};
const bytesOf = (r, name) =>
  name + '_hex' in r && !(name in r) ? Buffer.from(r[name + '_hex'], 'hex') : Buffer.from(r[name], 'utf8');
const keyOf = (hex) => {
  const point = Buffer.from(hex, 'hex');
  if (point.length !== 65 || point[0] !== 4) throw new Error('key is not an uncompressed P-256 point');
  return createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'),
      y: point.subarray(33).toString('base64url') },
    format: 'jwk',
  });
};

const data = readFileSync(file);
let expectedPrev = '0'.repeat(64);
let count = 0;
let unsealed = 0;
let sealedSeen = false;
const oldNonces = new Set();
let start = 0;
for (let n = 1; start < data.length; n++) {
  const lf = data.indexOf(0x0a, start);
  if (lf < 0) {
    console.log('torn');
    break;
  }
  const raw = data.subarray(start, lf);
  start = lf + 1;
  const bad = (why) => {
    console.log(`bad ${n}: ${why}`);
    process.exit(1);
  };
  let r;
  try {
    r = JSON.parse(raw.toString('utf8'));
  } catch {
    bad('not JSON');
  }
  if (typeof r !== 'object' || r === null) bad('not an object');
  if (r.prev !== expectedPrev) bad('chain');
  if (typeof r.key !== 'string' || r.key.toLowerCase() !== trusted.toLowerCase()) bad('key');
  const line = bytesOf(r, 'line');
  const args = bytesOf(r, 'arguments');
  let signed = false;
  try {
    signed = verify('sha256', line, { key: keyOf(r.key), dsaEncoding: 'ieee-p1363' },
      Buffer.from(r.signature, 'hex'));
  } catch {
    signed = false;
  }
  if (!signed) bad('signature');
  const m = /^VL1 ([0-9a-fA-F]{32}) (\S+) (\S+) /.exec(line.toString('utf8'));
  if (!m) bad('request line');
  if (typeof r.salt !== 'string' || !/^[0-9a-fA-F]{64}$/.test(r.salt)) bad('salt');
  const salt = Buffer.from(r.salt, 'hex');
  const nonce = m[1].toLowerCase();
  let sealed;
  if (r.format === 2) {
    sealed = true;
    if (typeof r.at !== 'string' || r.at.includes('\n')) bad('at');
    const payload = Buffer.concat([Buffer.from(`${r.prev}\n${r.at}\n`, 'utf8'), args]);
    if (sha256(salt, payload).subarray(0, 16).toString('hex') !== nonce) bad('nonce');
  } else if (!('format' in r)) {
    sealed = false;
    if (/^[0-9a-fA-F]{64}\n/.test(args.toString('latin1'))) bad('sealed in the old form');
    if (sha256(salt, args).subarray(0, 16).toString('hex') !== nonce) bad('nonce');
  } else {
    bad('format');
  }
  if (m[2] !== r.client) bad('client');
  if (words[r.tool] !== m[3]) bad('tool');
  if (sealed) {
    sealedSeen = true;
  } else {
    if (sealedSeen) bad('unsealed after sealed');
    if (oldNonces.has(nonce)) bad('repeated nonce');
    oldNonces.add(nonce);
    unsealed++;
  }
  expectedPrev = sha256(raw).toString('hex');
  count++;
}
if (unsealed > 0) {
  console.log(`ok ${count} unsealed ${unsealed}`);
  process.exit(2);
}
console.log(`ok ${count}`);
