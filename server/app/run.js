'use strict';
// Trovia's reference media server.
//
// Started by the desktop application as TroviaServer -max-old-space-size=64
// <path of this file>. Once ready it has: an HTTP server on 127.0.0.1 and
// [::1] at one port (lib/listen.js), its
// pid files TroviaServer.<pid> (httpPort, logFile, userName) in its private
// folder and in /var/tmp/Trovia (lib/pidfile.js), and the notification
// "com.trovia.ready" posted through the agent. SIGTERM removes the pid files
// and ends it with status 0. A server that cannot run writes its reason to
// standard error and ends with status 1.
//
// Only the user who runs it gets in: every request carries the secret made
// for this run, or a browser session (lib/auth.js). Thumbnails are made by a
// pool of agents, one per core (lib/pool.js).

// Files are read and their status taken by libuv's worker threads: four
// by default, which a thousand readers of a disk would wait for. Set
// before the first use, which starts them.
if (!process.env.UV_THREADPOOL_SIZE) {
  const cores = require('./lib/pool').usableCores();
  process.env.UV_THREADPOOL_SIZE = String(Math.max(8, Math.min(64, 4 * cores)));
}

const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const { Log } = require('./lib/log');
const { writePidFiles, removePidFiles, sweepPrivatePidFiles, sweepSharedPidFiles, pidFilePath, PID_DIR } = require('./lib/pidfile');
const { sweepStaleTemps } = require('./lib/atomicfile');
const { CMD, isNotFound, broadcastArgs } = require('./lib/protocol');
const { AgentPool, poolSize } = require('./lib/pool');
const { ProbePool, probePath } = require('./lib/probe');
const { Access, newSecret, removeSecret, secretDir, secretFile } = require('./lib/auth');
const { Aliases } = require('./lib/aliases');
const { Power } = require('./lib/power');
const { Library } = require('./lib/library');
const { LibraryIndex } = require('./lib/index');
const { LibraryRoots } = require('./lib/safepath');
const { Web } = require('./lib/web');
const { listenLoopback } = require('./lib/listen');
const { Connections, unprovenFor, HEAD_MS } = require('./lib/conns');
const { raiseFileLimit } = require('./lib/fdlimit');
const config = require('./lib/config');
const C = require('./lib/contract');

const SERVER_VERSION = '1.0.0';
const { READY, NOTIFY } = C;

function userName() {
  try { return os.userInfo().username; } catch { return process.env.USER || String(process.getuid()); }
}

// The ready notification goes out through the agent's broadcast command.
// An agent without that command still lets the server run: the same D-Bus
// signal is then emitted with gdbus.
async function postReady(agent, log) {
  const reply = await agent.request(CMD.BROADCAST, broadcastArgs(READY));
  if (reply.res === true) return null;
  if (!isNotFound(reply)) return reply.err || 'broadcast failed';
  log.warn('Agent has no broadcast command; emitting the ready signal directly');
  return new Promise((resolve) => {
    execFile('gdbus', ['emit', '--session', '--object-path', NOTIFY.PATH,
      '--signal', `${NOTIFY.INTERFACE}.${NOTIFY.MEMBER}`, READY, '@a{sv} {}'],
    { timeout: 5000 }, (err, stdout, stderr) => {
      resolve(err ? (String(stderr).trim() || err.message) : null);
    });
  });
}

// What has been started so far, for a stop that may come at any moment.
const running = {
  log: null, agent: null, probe: null, servers: [], web: null, conns: null, library: null, index: null, aliases: null, dataDir: null,
  secret: null,
  pidWritten: false, stopping: false,
};

// The pid files go first: the application stops sending the secret the
// moment they are gone. The listeners go last, once the agents have ended:
// while this process holds the port, no other program can take it and
// receive what was meant for this server. Requests that come meanwhile are
// answered 503 with nothing done.
async function stop(why, status = 0) {
  if (running.stopping) return;
  running.stopping = true;
  const { log } = running;
  if (log) log.info(`Stopping (${why})`);
  if (running.web) { running.web.stopping = true; running.web.unkeyed.stop(); }
  if (running.conns) running.conns.stop();
  if (running.pidWritten) removePidFiles(secretDir(running.dataDir));
  if (running.library) running.library.stopRun();
  if (running.index) running.index.stop();
  if (running.aliases) running.aliases.removeAll();
  for (const server of running.servers) server.closeIdleConnections();
  if (running.agent) await running.agent.stop();
  if (running.probe) await running.probe.stop();
  if (log) log.info('Agents stopped');
  if (running.library) await running.library.flushRecords();
  if (running.index) running.index.close();
  if (running.secret) removeSecret(running.dataDir, running.secret);
  if (running.servers.length) {
    for (const server of running.servers) {
      server.close();
      server.closeAllConnections();
    }
    if (log) log.info('Listener closed');
  }
  if (log) { log.info('Stopped'); await log.end(); }
  process.exit(status);
}

function fail(e) {
  // A stop asked for while the server starts makes what was under way fail
  // (an agent request answers "Server is stopping"): that is the stop
  // going as planned, not a reason to report.
  if (running.stopping) {
    if (running.log) running.log.warn(`Start cut short by the stop: ${e.message}`);
    return;
  }
  // Nothing else is written to standard error: the application shows it.
  process.stderr.write(`${e.message}\n`);
  if (running.log) running.log.error(e.message);
  stop('cannot run', 1);
}

process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
process.on('SIGHUP', () => { if (running.log) running.log.info('SIGHUP ignored'); });
process.on('uncaughtException', (e) => {
  if (running.log) running.log.error(`Uncaught: ${e.stack || e}`);
  fail(e);
});

async function main() {
  const env = process.env;
  const dataDir = config.dataDir(env);
  running.dataDir = dataDir;
  const logFile = path.join(dataDir, 'TroviaServer.log');
  const log = new Log(logFile, parseInt(env.TROVIA_LOG_MAX_BYTES || '', 10) || undefined);
  running.log = log;
  log.info(`Trovia media server ${SERVER_VERSION} starting (node ${process.versions.node}, pid ${process.pid})`);
  // Other accounts can open connections to the port: as many descriptors
  // as the system allows, and few of them for connections without the key.
  const fds = raiseFileLimit(log);
  const conns = new Connections({ log, maxUnproven: parseInt(env.TROVIA_UNPROVEN_LIMIT || '', 10) || unprovenFor(fds) });
  running.conns = conns;
  // Temporary files of this user's servers that were killed while writing
  // (see lib/atomicfile.js); nothing of this one's is under way yet.
  const cacheDir = path.join(dataDir, 'thumbs');
  for (const dir of [dataDir, secretDir(dataDir), cacheDir, PID_DIR]) {
    const removed = sweepStaleTemps(dir);
    if (removed.length) log.info(`Removed stale temporary files from ${dir}: ${removed.join(', ')}`);
  }

  const settings = new config.Settings(dataDir).load();
  const timeoutMs = parseInt(env.TROVIA_AGENT_TIMEOUT_MS || '', 10) || 30000;
  const wanted = env.TROVIA_HTTP_PORT !== undefined ? Number(env.TROVIA_HTTP_PORT) : settings.httpPort;
  if (!Number.isInteger(wanted) || wanted < 0 || wanted > 65535) throw new Error(`Invalid HTTP port: ${env.TROVIA_HTTP_PORT}`);

  // What a server of this user that died (killed, out of memory) left:
  // its pid files go, and its secret is replaced by this run's.
  const stalePids = sweepSharedPidFiles();
  if (stalePids.length) log.info(`Removed pid files of servers that ended without stopping: ${stalePids.join(', ')}`);
  if (require('node:fs').existsSync(secretFile(dataDir))) log.info('The access key of an earlier run is replaced');
  running.secret = newSecret(dataDir);
  const sessionTtlMs = parseInt(env.TROVIA_SESSION_TTL_MS || '', 10) || undefined;
  const access = new Access(running.secret, { sessionTtlMs });
  const privateDir = secretDir(dataDir);
  Aliases.sweep(privateDir);
  sweepPrivatePidFiles(privateDir);
  const aliases = new Aliases(path.join(privateDir, `links.${process.pid}`));
  running.aliases = aliases;

  const agent = new AgentPool({
    exe: config.agentPath(env), log, timeoutMs, size: poolSize(settings.agents),
    maxQueue: parseInt(env.TROVIA_AGENT_QUEUE_LIMIT || '', 10) || undefined,
    pageQuietMs: parseInt(env.TROVIA_PAGE_QUIET_MS || '', 10) || undefined,
  });
  running.agent = agent;
  await agent.start();
  log.info(`${agent.size} agents ready`);
  // On the first start the library waits for the person to choose its
  // folders (the library page asks, see routes/app.js).
  if (!settings.existed) settings.update({ folders: [], foldersChosen: false });
  const probe = new ProbePool({
    exe: probePath(agent.exe, env), log, timeoutMs: parseInt(env.TROVIA_PROBE_TIMEOUT_MS || '', 10) || undefined,
  });
  running.probe = probe;
  await probe.start();
  const roots = new LibraryRoots(settings.folders);
  const power = new Power(agent.owner, log);
  const index = new LibraryIndex({ dataDir, cacheDir, roots, log, env });
  running.index = index;
  const library = new Library({
    agent, roots, power, log, aliases, probe, index, thumbSize: settings.thumbSize, cacheDir, cacheLimit: settings.cacheBytes,
    retryMs: parseInt(env.TROVIA_THUMB_RETRY_MS || '', 10) || undefined,
  });
  running.library = library;
  await library.learnFormats();
  index.start({ library, agent, probe });

  const startedAt = Date.now();
  const bundle = config.bundleInfo();
  // info() is asked for while the server runs, once `web` is set.
  const web = new Web({
    agent, library, index, roots, settings, log, access, conns, faceDir: config.FACE_DIR,
    streamIdleMs: parseInt(env.TROVIA_STREAM_IDLE_MS || '', 10) || undefined,
    info: () => ({
      server: SERVER_VERSION,
      node: process.versions.node,
      bundleName: bundle.CFBundleDisplayName || null,
      bundleVersion: bundle.CFBundleShortVersionString || null,
      updates: config.updateSource(bundle),
      pid: process.pid,
      port: web.port,
      logFile,
      pidFile: pidFilePath(),
      userName: userName(),
      dataDir,
      uptimeMs: Date.now() - startedAt,
      agent: { path: agent.exe, pid: agent.pid, pids: agent.pids, restarts: agent.restarts, retries: agent.retries },
      thumbnails: library.stats,
      memory: (({ rss, heapUsed, heapTotal, external }) => ({ rss, heapUsed, heapTotal, external }))(process.memoryUsage()),
    }),
  });
  running.web = web;
  // Every server made is kept for the stop, also one that a failed
  // attempt left listening for a moment.
  const makeServer = () => {
    // A request head must come whole within HEAD_MS, a whole request
    // (bodies are small) within 30 s; both are checked every second.
    const server = http.createServer({ headersTimeout: HEAD_MS, requestTimeout: 30000, connectionsCheckingInterval: 1000 },
      (req, res) => web.handle(req, res));
    server.keepAliveTimeout = 5000;
    conns.watch(server);
    running.servers.push(server);
    return server;
  };
  const { port, servers } = await listenLoopback(makeServer, wanted, { log });
  web.port = port;
  const hosts = ['127.0.0.1', '[::1]'].slice(0, servers.length);
  log.info(`Listening on ${hosts.map((h) => `http://${h}:${port}/`).join(' and ')}`);
  if (running.stopping) return;

  running.pidWritten = true;
  const pid = writePidFiles({ httpPort: web.port, logFile, userName: userName(), privateDir });
  log.info(`Pid file ${pid.private}`);
  if (pid.shared) log.info(`Pid file ${pid.shared}`);
  else log.warn(`No pid file in the shared folder: ${pid.why}`);
  // Without the notification the application would wait for ever: a server
  // that cannot announce itself does not run.
  const failure = await postReady(agent, log);
  if (failure) throw new Error(`Cannot post ${READY}: ${failure}`);
  log.info(`Posted ${READY}`);
  library.pruneCache(settings.cacheBytes).catch((e) => log.warn(`Cannot prune the thumbnail cache: ${e.message}`));
}

// -contract prints the names this server shares with the application and
// the helper daemon (lib/contract.js) as one JSON line, and ends.
if (process.argv.slice(2).includes('-contract')) {
  process.stdout.write(`${JSON.stringify(C.describe())}\n`);
} else {
  main().catch(fail);
}
