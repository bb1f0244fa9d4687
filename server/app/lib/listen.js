'use strict';
// The server's listeners: one on 127.0.0.1 and one on [::1], at the same
// port. A browser resolves every name under "localhost" to both loopback
// addresses itself and may try [::1] first; were that address of the port
// free, another account could listen there and receive what the browser
// sends under the server's name (the one-time token, the session cookie).
// So the server has both, or it does not serve. Where the machine has no
// IPv6 loopback, nobody can listen on [::1] either, and 127.0.0.1 alone is
// enough.

const V4 = '127.0.0.1';
const V6 = '::1';
// A port whose [::1] is taken is given up for another this many times.
const ATTEMPTS = 20;
// Connections the kernel holds for the server before it takes them (as
// far as the system allows, net.core.somaxconn): a page's or a player's
// many at once are not refused and tried again a second or more later.
const BACKLOG = 4096;

// What listening on [::1] answers on a machine without the IPv6 loopback.
const NO_V6 = new Set(['EADDRNOTAVAIL', 'EAFNOSUPPORT']);

function shown(host, port) {
  return host === V6 ? `[${host}]:${port}` : `${host}:${port}`;
}

function listenOn(server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host, exclusive: true, ipv6Only: host === V6, backlog: BACKLOG }, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

function cannot(host, port, e) {
  const error = new Error(`Cannot listen on ${shown(host, port)}: ${e.code || e.message}`);
  error.code = e.code;
  return error;
}

// Listens on both loopback addresses at the port `wanted` (0: any free
// port whose two addresses are both free), each with a server made by
// `make`. Resolves with { port, servers }; rejects with "Cannot listen on
// <address>:<port>: <code>" when the port (or, for any port, every one
// tried) is taken.
async function listenLoopback(make, wanted, { log, attempts = ATTEMPTS } = {}) {
  // Ports given up stay held until the end, so that the next attempt
  // cannot be handed the same one again.
  const given = [];
  try {
    for (let attempt = 1; ; attempt += 1) {
      const v4 = make();
      let port;
      try {
        port = await listenOn(v4, V4, wanted);
      } catch (e) {
        throw cannot(V4, wanted, e);
      }
      const v6 = make();
      try {
        await listenOn(v6, V6, port);
        return { port, servers: [v4, v6] };
      } catch (e) {
        if (NO_V6.has(e.code)) {
          log?.warn(`No IPv6 loopback on this machine (${e.code}): listening on ${V4} only`);
          return { port, servers: [v4] };
        }
        given.push(v4);
        if (wanted !== 0 || e.code !== 'EADDRINUSE' || attempt >= attempts) throw cannot(V6, port, e);
        log?.warn(`${shown(V6, port)} is taken; trying another port`);
      }
    }
  } finally {
    for (const server of given) server.close();
  }
}

module.exports = { listenLoopback, V4, V6 };
