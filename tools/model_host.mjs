// A local stand-in of the maker's model host: serves the files of a folder over https on
// 127.0.0.1, with byte ranges, so Tarnwick's model keepers can download models on one machine.
//
// node tools/model_host.mjs --folder DIR [--port N] [--certs DIR] [--catalogue FILE]
//                           [--control] [--plain-http]
//
// --folder    what is served: DIR/models/<name>/<revision>/<file> is the model host's
//             /models/<name>/<revision>/<file>, as the catalogue's first source names it.
// --certs     where the certificate authority (ca.pem) and the host's certificate are made with
//             the openssl command, when they are not there yet; default: a fresh temporary folder.
// --catalogue writes a model catalogue data file there for the files served: this host as the
//             update host, and each file's size and SHA-256 ("<name>@<revision>/<file>"). When
//             DIR/onnx-community/embeddinggemma-2-ONNX/resolve/<revision>/ exists, this host is
//             also the hub host, and every file below it (sub-folders too) is listed as
//             "embeddinggemma-2-q4@<first 7 of revision>/<relative name>".
// --control   test hooks: scripted faults and a request log (below). Off by default.
// --plain-http also listens with plain http, so a test can show that nothing is fetched there.
//
// Prints one line once it accepts requests:
//   Model host at https://127.0.0.1:PORT[ and http://127.0.0.1:PORT2] (certificate authority CA)
// and runs until SIGINT or SIGTERM. Start Tarnwick with TARNWICK_MODEL_CATALOGUE=FILE and
// TARNWICK_MODEL_CA=CA to download from it.
//
// Control requests, with --control only (never logged):
//   POST /control/script  [{path?, status?, ignoreRange?, short?, drop?, extra?, corrupt?, redirect?, hold?}, ...]
//        each step answers the next GET of that path (any path when absent), in order:
//        status N     answers N with an empty body
//        ignoreRange  answers 200 with the whole file even when a range was asked for
//        short N      sends only the first N bytes of the answer, with a Content-Length of N
//        drop N       announces the whole answer, sends N bytes of it and drops the connection
//        extra N      sends N more bytes than the file has, announced in the Content-Length
//        corrupt      sends the answer with one byte changed
//        redirect U   answers 302 with Location U
//        hold         answers nothing; the request stays open until the client gives up
//   GET  /control/log    -> [{scheme, method, path, range}, ...]
//   POST /control/reset  -> clears the log and the script
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    folder: { type: 'string' },
    port: { type: 'string', default: '0' },
    certs: { type: 'string' },
    catalogue: { type: 'string' },
    control: { type: 'boolean', default: false },
    'plain-http': { type: 'boolean', default: false },
  },
});

function die(sentence) {
  process.stderr.write(`${sentence}\n`);
  process.exit(2);
}

if (!args.folder) die('usage: node tools/model_host.mjs --folder DIR [--port N] [--certs DIR] [--catalogue FILE]');
const root = fs.realpathSync(args.folder);
const port = Number.parseInt(args.port, 10);
if (!Number.isInteger(port) || port < 0 || port > 65535) die('--port must be a number from 0 to 65535.');

// The certificate authority and the host's certificate for 127.0.0.1, made once per folder.
function certificates(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const p = (name) => path.join(dir, name);
  if (!fs.existsSync(p('host.pem')) || !fs.existsSync(p('ca.pem'))) {
    fs.writeFileSync(p('host.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
    const run = (argv) => execFileSync('openssl', argv, { stdio: ['ignore', 'ignore', 'pipe'] });
    run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '30',
      '-subj', '/CN=Tarnwick model host stand-in authority']);
    run(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', p('host.key'), '-out', p('host.csr'), '-subj',
      '/CN=127.0.0.1']);
    run(['x509', '-req', '-in', p('host.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial', '-out',
      p('host.pem'), '-days', '30', '-extfile', p('host.ext')]);
  }
  return { ca: p('ca.pem'), cert: fs.readFileSync(p('host.pem')), key: fs.readFileSync(p('host.key')) };
}

const certDir = args.certs ? path.resolve(args.certs) : fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwick-model-host-'));
const tls = certificates(certDir);

let log = [];
let script = [];

// The served file for a request path, or null: only regular files inside the folder, whatever
// the path says ("..", encoded slashes, links leading out).
function servedFile(urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const candidate = path.resolve(root, `.${path.posix.normalize(`/${decoded}`)}`);
  let real;
  try {
    real = fs.realpathSync(candidate);
  } catch {
    return null;
  }
  if (real !== root && !real.startsWith(`${root}${path.sep}`)) return null;
  const stat = fs.statSync(real);
  return stat.isFile() ? real : null;
}

function takeStep(urlPath) {
  const at = script.findIndex((step) => step.path === undefined || step.path === urlPath);
  return at < 0 ? null : script.splice(at, 1)[0];
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

async function control(req, res, urlPath) {
  const answer = (value) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  if (req.method === 'POST' && urlPath === '/control/script') {
    script = script.concat(JSON.parse(await readBody(req)));
    return answer({});
  }
  if (req.method === 'GET' && urlPath === '/control/log') return answer(log);
  if (req.method === 'POST' && urlPath === '/control/reset') {
    log = [];
    script = [];
    return answer({});
  }
  res.writeHead(404);
  res.end();
}

function serve(scheme) {
  return async (req, res) => {
    const urlPath = new URL(req.url, 'https://127.0.0.1').pathname;
    if (args.control && urlPath.startsWith('/control/')) return control(req, res, urlPath);
    log.push({ scheme, method: req.method, path: urlPath, range: req.headers.range ?? null });
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD' });
      return res.end();
    }
    const step = args.control ? takeStep(urlPath) : null;
    if (step?.status) {
      res.writeHead(step.status, { 'content-length': 0 });
      return res.end();
    }
    if (step?.hold) return undefined;
    if (step?.redirect) {
      res.writeHead(302, { location: step.redirect, 'content-length': 0 });
      return res.end();
    }
    const file = servedFile(urlPath);
    if (!file) {
      res.writeHead(404, { 'content-length': 0 });
      return res.end();
    }
    let bytes = fs.readFileSync(file);
    const size = bytes.length;
    let status = 200;
    const headers = { 'accept-ranges': 'bytes', 'content-type': 'application/octet-stream' };
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    if (range && !step?.ignoreRange) {
      const from = Number(range[1]);
      if (from >= size) {
        res.writeHead(416, { 'content-range': `bytes */${size}`, 'content-length': 0 });
        return res.end();
      }
      status = 206;
      headers['content-range'] = `bytes ${from}-${size - 1}/${size}`;
      bytes = bytes.subarray(from);
    }
    if (step?.corrupt) {
      bytes = Buffer.from(bytes);
      bytes[Math.floor(bytes.length / 2)] ^= 0xff;
    }
    if (step?.extra) bytes = Buffer.concat([bytes, crypto.randomBytes(step.extra)]);
    if (step?.short !== undefined) bytes = bytes.subarray(0, step.short);
    headers['content-length'] = bytes.length;
    res.writeHead(status, headers);
    if (req.method === 'HEAD') return res.end();
    if (step?.drop !== undefined) {
      res.write(bytes.subarray(0, step.drop), () => setTimeout(() => res.socket?.destroy(), 50));
      return;
    }
    res.end(bytes);
  };
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Every file at models/<name>/<revision>/<file>, as the catalogue data file names it.
function catalogueFor(address) {
  const files = {};
  const models = path.join(root, 'models');
  if (fs.existsSync(models)) {
    for (const name of fs.readdirSync(models)) {
      const named = path.join(models, name);
      if (!fs.statSync(named).isDirectory()) continue;
      for (const revision of fs.readdirSync(named)) {
        const revised = path.join(named, revision);
        if (!fs.statSync(revised).isDirectory()) continue;
        for (const file of fs.readdirSync(revised)) {
          const full = path.join(revised, file);
          if (!fs.statSync(full).isFile()) continue;
          files[`${name}@${revision}/${file}`] = { sha256: sha256(full), size: fs.statSync(full).size };
        }
      }
    }
  }
  const catalogue = { updateHost: address, files };
  // The search model's ONNX export as the hub lays it out, at any revision.
  const hub = path.join(root, 'onnx-community', 'embeddinggemma-2-ONNX', 'resolve');
  if (fs.existsSync(hub)) {
    catalogue.hubHost = address;
    for (const revision of fs.readdirSync(hub)) {
      const revised = path.join(hub, revision);
      if (!fs.statSync(revised).isDirectory()) continue;
      const walk = (dir) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
          const full = path.join(dir, entry.name);
          if (entry.isDirectory()) {
            walk(full);
          } else if (entry.isFile()) {
            const relative = path.relative(revised, full).split(path.sep).join('/');
            files[`embeddinggemma-2-q4@${revision.slice(0, 7)}/${relative}`] = {
              sha256: sha256(full),
              size: fs.statSync(full).size,
            };
          }
        }
      };
      walk(revised);
    }
  }
  return catalogue;
}

const server = https.createServer({ cert: tls.cert, key: tls.key }, serve('https'));
await new Promise((done) => server.listen(port, '127.0.0.1', done));
const address = `https://127.0.0.1:${server.address().port}`;
let line = `Model host at ${address}`;
if (args['plain-http']) {
  const plain = http.createServer(serve('http'));
  await new Promise((done) => plain.listen(0, '127.0.0.1', done));
  line += ` and http://127.0.0.1:${plain.address().port}`;
}
if (args.catalogue) {
  const temporary = `${args.catalogue}.tmp`;
  fs.writeFileSync(temporary, `${JSON.stringify(catalogueFor(address), null, 2)}\n`);
  fs.renameSync(temporary, args.catalogue);
}
process.stdout.write(`${line} (certificate authority ${tls.ca})\n`);

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
