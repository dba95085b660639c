// A local video host for the tus client's tests: the real tus server from npm (@tus/server with
// @tus/file-store) behind an https front on 127.0.0.1 that
// - checks the signature headers every request must carry, the way the video host does: the
//   signature is the SHA-256 of library id, API key, expiry and video id, and expired or wrong
//   ones are refused with 403;
// - logs every tus request (method, path, header names in the order sent, a few header values,
//   body size) for the tests to read;
// - answers scripted requests itself, or forwards them and rewrites the answer, for what the tus
//   server will not do on its own (offsets that do not move or lie beyond the length, another
//   upload's length, redirects, a 201 without or with a foreign location, 409 and 503 on demand).
//
// node video_host.mjs --cert CERT --key KEY --store DIR --api-key KEY [--library ID]
// prints "listening PORT" once it accepts requests. The library defaults to the tests' "library-7";
// beside the Plumeris stand-in, give it the stand-in's library ("demo-library") and signing key
// ("plumeris-standin-video-key") so that the credentials it hands out are accepted.
//
// Control requests (never checked, never logged):
//   GET  /control/credentials?videoId=V&expire=SECONDS  -> {endpoint, libraryId, videoId, signature, expire}
//   POST /control/script  [{method, status?, headers?, forward?, location?, offset?, length?, sameOffset?}, ...]
//        each step answers the next request with that method (or any method for "*")
//   GET  /control/log    -> [{method, path, headerNames, uploadOffset, uploadLength, bytes}, ...]
//   POST /control/reset  -> clears the log and the script
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    store: { type: 'string' },
    'api-key': { type: 'string' },
    library: { type: 'string', default: 'library-7' },
  },
});

const libraryId = args.library;
const tusPath = '/tusupload';

const tus = new Server({
  path: tusPath,
  datastore: new FileStore({ directory: args.store }),
  respectForwardedHeaders: true,
});
const inner = http.createServer((req, res) => tus.handle(req, res));
await new Promise((done) => inner.listen(0, '127.0.0.1', done));
const innerPort = inner.address().port;

let log = [];
let script = [];
let frontPort = 0;

const signature = (library, expire, videoId) =>
  crypto.createHash('sha256').update(`${library}${args['api-key']}${expire}${videoId}`).digest('hex');

function readJson(req) {
  return new Promise((done, failed) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      try {
        done(text ? JSON.parse(text) : null);
      } catch (e) {
        failed(e);
      }
    });
  });
}

function answer(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(body === undefined ? '' : JSON.stringify(body));
}

async function control(req, res, url) {
  if (url.pathname === '/control/credentials') {
    const videoId = url.searchParams.get('videoId') ?? 'video-1';
    const expire = Number(url.searchParams.get('expire') ?? Math.floor(Date.now() / 1000) + 3600);
    return answer(res, 200, {
      endpoint: `https://127.0.0.1:${frontPort}${tusPath}`,
      libraryId,
      videoId,
      signature: signature(libraryId, expire, videoId),
      expire,
    });
  }
  if (url.pathname === '/control/script' && req.method === 'POST') {
    script.push(...(await readJson(req)));
    return answer(res, 200, { steps: script.length });
  }
  if (url.pathname === '/control/log') return answer(res, 200, log);
  if (url.pathname === '/control/reset' && req.method === 'POST') {
    log = [];
    script = [];
    return answer(res, 200, {});
  }
  return answer(res, 404, { error: 'no such control' });
}

// The video host's own check: every request signs library, expiry and video.
function signatureRefusal(req) {
  const sent = req.headers['authorizationsignature'];
  const expire = req.headers['authorizationexpire'];
  const videoId = req.headers['videoid'];
  const library = req.headers['libraryid'];
  if (!sent || !expire || !videoId || !library) return 'missing signature headers';
  if (library !== libraryId) return 'wrong library';
  if (sent !== signature(library, expire, videoId)) return 'bad signature';
  if (Number(expire) < Date.now() / 1000) return 'expired';
  return null;
}

function forward(req, res, step, entry) {
  const headers = { ...req.headers, 'x-forwarded-host': req.headers.host, 'x-forwarded-proto': 'https' };
  const out = http.request(
    { host: '127.0.0.1', port: innerPort, method: req.method, path: req.url, headers },
    (back) => {
      const answerHeaders = { ...back.headers };
      if (step?.location === 'relative' && answerHeaders.location)
        answerHeaders.location = new URL(answerHeaders.location).pathname;
      if (step?.location === 'foreign' && answerHeaders.location)
        answerHeaders.location = 'https://uploads.elsewhere.test' + new URL(answerHeaders.location).pathname;
      if (step?.location === 'drop') delete answerHeaders.location;
      if (step?.offset !== undefined) answerHeaders['upload-offset'] = String(step.offset);
      if (step?.length !== undefined) answerHeaders['upload-length'] = String(step.length);
      res.writeHead(back.statusCode, answerHeaders);
      back.pipe(res);
      // An answer cut off on the way must not look whole to the client.
      back.on('close', () => back.complete || res.destroy());
    },
  );
  out.on('error', (e) => {
    // The tus server may answer before the body is all in (a 409 for a PATCH at the wrong
    // offset) and close its end; the rest of the body then has nowhere to go. The client's body
    // is still read to its end, so that the front's answer reaches it instead of a reset.
    req.unpipe(out);
    req.resume();
    if (!res.headersSent) answer(res, 502, { error: String(e) });
  });
  req.on('data', (c) => (entry.bytes += c.length));
  req.pipe(out);
}

const front = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  async (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname.startsWith('/control/')) return control(req, res, url);

    const entry = {
      method: req.method,
      path: url.pathname,
      headerNames: req.rawHeaders.filter((_, i) => i % 2 === 0),
      uploadOffset: req.headers['upload-offset'] ?? null,
      uploadLength: req.headers['upload-length'] ?? null,
      uploadMetadata: req.headers['upload-metadata'] ?? null,
      bytes: 0,
    };
    log.push(entry);

    const refusal = signatureRefusal(req);
    if (refusal) {
      req.resume();
      return req.on('end', () => answer(res, 403, { error: refusal }));
    }

    const at = script.findIndex((s) => s.method === req.method || s.method === '*');
    const step = at >= 0 ? script.splice(at, 1)[0] : null;
    if (step && !step.forward) {
      // Answered here; the body is read and dropped.
      req.on('data', (c) => (entry.bytes += c.length));
      return req.on('end', () => {
        const headers = { 'tus-resumable': '1.0.0', ...(step.headers ?? {}) };
        if (step.sameOffset) headers['upload-offset'] = entry.uploadOffset ?? '0';
        res.writeHead(step.status, headers);
        res.end();
      });
    }
    forward(req, res, step, entry);
  },
);
front.listen(0, '127.0.0.1', () => {
  frontPort = front.address().port;
  process.stdout.write(`listening ${frontPort}\n`);
});
