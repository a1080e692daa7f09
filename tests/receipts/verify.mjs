// Checks a receipts file by the steps of docs/receipts.md, with Node's own crypto and nothing of
// the program's: the tests hold the program's receipts to what the documentation promises.
//   node verify.mjs FILE KEY
// Prints "ok N" (and "torn" before it when the last line has no line feed) and ends 0, or
// prints "bad LINE: why" and ends 1.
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
  const salt = Buffer.from(r.salt, 'hex');
  if (salt.length !== 32) bad('salt');
  if (sha256(salt, args).subarray(0, 16).toString('hex') !== m[1].toLowerCase()) bad('nonce');
  if (m[2] !== r.client) bad('client');
  if (words[r.tool] !== m[3]) bad('tool');
  expectedPrev = sha256(raw).toString('hex');
  count++;
}
console.log(`ok ${count}`);
