'use strict';
// Waits until promotion-consumer's /readyz answers 200.
//
//   node wait-ready.js ADDRESS [--timeout SECONDS] [--pid PID]
//
//   ADDRESS    host:port of the metrics listener
//   --timeout  how long to wait in all (default 30)
//   --pid PID  stop waiting when this process has ended
//
// Prints one line and exits with
//   0  /readyz answered 200;
//   1  it did not within the time (the line gives its last answer, the
//      service's reason);
//   2  nothing listens at ADDRESS: no answer at all for five seconds, or the
//      process named by --pid ended.

const http = require('http');

const args = process.argv.slice(2);
let address = null, timeout = 30, pid = 0;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--timeout' && i + 1 < args.length) timeout = Number(args[++i]);
  else if (args[i] === '--pid' && i + 1 < args.length) pid = Number(args[++i]);
  else address = args[i];
}
if (!address || !(timeout > 0)) {
  console.error('usage: node wait-ready.js ADDRESS [--timeout SECONDS] [--pid PID]');
  process.exit(2);
}
const url = `http://${address}/readyz`;
const start = Date.now();
const elapsed = () => ((Date.now() - start) / 1000).toFixed(1);
const NO_LISTENER_MS = 5000;

function alive() {
  if (!pid) return true;
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// One request: resolves to {status, body} or {error}.
function probe() {
  return new Promise((resolve) => {
    const req = http.get(url, { timeout: 2000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { if (body.length < 512) body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: body.trim().split('\n')[0].slice(0, 200) }));
      res.on('error', (e) => resolve({ error: e.message }));
    });
    req.on('timeout', () => req.destroy(new Error('no answer within 2 s')));
    req.on('error', (e) => resolve({ error: e.message }));
  });
}

(async () => {
  let answered = false, last = null;
  for (;;) {
    last = await probe();
    if (last.status === 200) {
      console.log(`ready: ${url} answered 200 after ${elapsed()} s`);
      return 0;
    }
    if (last.status !== undefined) answered = true;
    if (!alive()) {
      console.log(`not ready: the process ended (${url})`);
      return 2;
    }
    if (!answered && Date.now() - start >= NO_LISTENER_MS) {
      console.log(`not ready: nothing answers at ${url} (${last.error})`);
      return 2;
    }
    if (Date.now() - start >= timeout * 1000) {
      const why = last.status !== undefined ? `answers ${last.status}: ${last.body || '(no reason given)'}` : last.error;
      console.log(`not ready after ${timeout} s: ${url} ${why}`);
      return 1;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
})().then((code) => { process.exitCode = code; });
