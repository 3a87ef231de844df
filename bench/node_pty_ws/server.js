// The node-pty + ws peer, driven like the yardstick bridge: runs PROGRAM in a terminal
// (node-pty, which reads up to 64 KiB at a time), sends each read as one binary message
// and writes every message it receives to the terminal. Like the usual node-pty + ws server
// it never pauses the terminal (ws queues what the socket cannot take yet): node-pty drops
// output still unread 200 ms after the program ends, so a paused reader would lose the tail.
// Usage: NODE_PATH=DIR/node_modules node server.js PROGRAM [ARGS...]
// Prints its port on 127.0.0.1, serves one client, ends with the program or the client,
// then prints "cpu=C" (its own user plus system time, all threads).
"use strict";
const http = require("http");
const pty = require("node-pty");
const { WebSocketServer } = require("ws");

const [file, ...args] = process.argv.slice(2);
if (!file) {
  process.stderr.write("usage: node server.js PROGRAM [ARGS...]\n");
  process.exit(2);
}
setTimeout(() => process.exit(1), 600000).unref();

const httpServer = http.createServer((req, res) => res.writeHead(404).end());
const wss = new WebSocketServer({
  server: httpServer,
  perMessageDeflate: false,
  handleProtocols: (protocols) => protocols.values().next().value || false,
});

function finish() {
  const used = process.cpuUsage();
  process.stdout.write(`cpu=${((used.user + used.system) / 1e6).toFixed(6)}\n`, () =>
    process.exit(0),
  );
}

wss.once("connection", (ws) => {
  httpServer.close();
  ws._socket.setNoDelay(true);
  const term = pty.spawn(file, args, {
    name: "xterm",
    cols: 80,
    rows: 24,
    cwd: process.cwd(),
    env: process.env,
    encoding: null,
  });
  term.onData((data) => ws.send(data, { binary: true }));
  term.onExit(() => ws.close(1000));
  ws.on("message", (data) => term.write(data.toString("utf8")));
  ws.on("close", () => {
    try {
      term.kill("SIGHUP");
    } catch (_) {
      // already gone
    }
    finish();
  });
});

httpServer.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
