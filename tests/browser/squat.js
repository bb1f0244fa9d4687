'use strict';
// Run as another account while the server runs: tries to take the IPv6
// loopback address at the server's port, as someone who wants what a
// browser sends to the server's name would. Says "bound" or "refused
// <code>" on standard error, and, when standard input ends, what it
// received as JSON on standard output.
//
//   node squat.js <port>
const net = require('node:net');

const port = Number(process.argv.at(-1));  // last, also when run with -e
const received = [];
const server = net.createServer((socket) => {
  socket.on('data', (d) => received.push(d.toString('latin1')));
  socket.on('error', () => {});
});
server.on('error', (e) => process.stderr.write(`refused ${e.code}\n`));
server.listen({ host: '::1', port, ipv6Only: true, exclusive: true }, () => process.stderr.write('bound\n'));
process.stdin.on('end', () => {
  process.stdout.write(JSON.stringify({ received }));
  process.exit(0);
});
process.stdin.resume();
