// A small media server for the window tests: serves the pages beside it on
// the loopback interface, writes its pid file, announces itself, and ends
// with status 0 on SIGTERM.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const childProcess = require('child_process');

const root = path.join(__dirname, 'pages');
const { PAGE_POLICY } = require('./page_policy');

// With TROVIA_TEST_KEY_FILE (where the application reads the real server's
// access key), an access key of this run is written there, so that the
// application sends it; each request records whether it came with it
// (GET /test/keys lists them).
let key = null;
if (process.env.TROVIA_TEST_KEY_FILE) {
  key = require('crypto').randomBytes(32).toString('hex');
  fs.mkdirSync(path.dirname(process.env.TROVIA_TEST_KEY_FILE), { recursive: true, mode: 0o700 });
  fs.writeFileSync(process.env.TROVIA_TEST_KEY_FILE, key + '\n', { mode: 0o600 });
}
const keys = [];

const server = http.createServer((req, res) => {
  const sent = req.headers['x-trovia-key'];
  keys.push({ host: req.headers.host, path: req.url, key: sent === undefined ? 'none' : key && sent === key ? 'own' : 'other' });
  if (req.url === '/test/keys') {
    res.writeHead(200, {'Content-Type': 'application/json', 'Cache-Control': 'no-store'});
    res.end(JSON.stringify(keys));
    return;
  }
  const file = path.normalize(path.join(root, new URL(req.url, 'http://x').pathname));
  if (!file.startsWith(root + path.sep)) {
    res.writeHead(403);
    res.end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, {'Content-Type': 'text/plain'});
      res.end('not found');
      return;
    }
    const head = {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'};
    // The pages under /face/ come with the real server's content policy, so
    // that the bridge is tried as the real pages use it.
    if (req.url.startsWith('/face/')) head['Content-Security-Policy'] = PAGE_POLICY;
    res.writeHead(200, head);
    res.end(data);
  });
});

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  // The shared pid folder, made as the package makes it when absent.
  try { fs.mkdirSync('/var/tmp/Trovia'); fs.chmodSync('/var/tmp/Trovia', 0o1777); } catch (e) {}
  const pidFile = '/var/tmp/Trovia/TroviaServer.' + process.pid;
  // A fresh file: one left by an earlier process of the same id keeps its owner.
  try { fs.unlinkSync(pidFile); } catch (e) {}
  fs.writeFileSync(pidFile, `httpPort=${port}\nlogFile=/tmp/trovia-web-test.log\nuserName=tester\n`);
  process.on('SIGTERM', () => {
    try { fs.unlinkSync(pidFile); } catch (e) {}
    process.exit(0);
  });
  childProcess.execFile('gdbus', ['emit', '--session', '--object-path', '/com/trovia/DistributedNotifications',
    '--signal', 'com.trovia.DistributedNotifications.Notification', '"com.trovia.ready"', '@a{sv} {}']);
});
