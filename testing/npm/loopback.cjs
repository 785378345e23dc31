// Preloaded into an npm test peer (node --require): every server it starts listens on 127.0.0.1
// only, whatever host or port the peer asked for (PORT=0 gives an ephemeral port), and reports
// "LISTENING <port>" on standard error once it does, so that a test can find it.
'use strict';
const net = require('net');

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  let port = 0;
  if (typeof args[0] === 'object' && args[0] !== null) port = Number(args[0].port || 0);
  else if (args[0] !== undefined) port = Number(args[0]) || 0;
  this.once('listening', () => process.stderr.write(`LISTENING ${this.address().port}\n`));
  return listen.call(this, { port, host: '127.0.0.1' }, callback);
};
