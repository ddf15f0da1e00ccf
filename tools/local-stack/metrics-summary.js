'use strict';
// Prints a short summary of promotion-consumer's metrics: messages by topic
// and outcome, retries by topic and reason, and lag by topic (summed over
// partitions).
//
//   node metrics-summary.js [ADDRESS | URL | -] [--timeout SECONDS]
//
//   ADDRESS    host:port of the metrics listener; /metrics is read from it
//   URL        http://host:port/metrics (or any http URL serving the text)
//   -          read the text format from standard input
//   (none)     LS_METRICS_ADDR, or 127.0.0.1:9464 when that is not set
//
// The input is the Prometheus text exposition format: lines
//   name{label="value",...} value [timestamp]
// with "# HELP" / "# TYPE" and other comment lines, labels in any order and
// label values with \\, \" and \n escapes. Lines that do not parse are
// counted and named in one line at the end instead of stopping the summary.
//
// Exit status: 0 with the summary; 1 when the endpoint cannot be read (one
// line on stdout says why; the caller decides whether that matters).

const fs = require('fs');
const http = require('http');

// The endpoint's text is a few kilobytes; this bounds what is kept of a
// response that is not.
const MAX_BYTES = 8 << 20;

// ---------------------------------------------------------------- parsing

// Parses a value of the text format: a decimal or exponent number, or one of
// +Inf, -Inf, NaN (any case). Returns undefined for anything else.
function parseValue(text) {
  const t = text.toLowerCase();
  if (t === '+inf' || t === 'inf') return Infinity;
  if (t === '-inf') return -Infinity;
  if (t === 'nan') return NaN;
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/.test(t)) return undefined;
  return Number(t);
}

// Parses one sample line. Returns {name, labels, value} or throws with what
// is wrong.
function parseSample(line) {
  let i = 0;
  const n = line.length;
  const skipSpace = () => {
    while (i < n && (line[i] === ' ' || line[i] === '\t')) i++;
  };
  const ident = (re) => {
    const start = i;
    while (i < n && re.test(line[i])) i++;
    return line.slice(start, i);
  };
  const name = ident(/[A-Za-z0-9_:]/);
  if (!name || /^[0-9]/.test(name)) throw new Error('no metric name');
  const labels = {};
  skipSpace();
  if (line[i] === '{') {
    i++;
    for (;;) {
      skipSpace();
      if (line[i] === '}') { i++; break; }
      const key = ident(/[A-Za-z0-9_]/);
      if (!key) throw new Error('bad label name');
      skipSpace();
      if (line[i] !== '=') throw new Error(`no "=" after label ${key}`);
      i++;
      skipSpace();
      if (line[i] !== '"') throw new Error(`label ${key} has no quoted value`);
      i++;
      let value = '';
      for (;;) {
        if (i >= n) throw new Error(`label ${key}: unterminated value`);
        const c = line[i++];
        if (c === '"') break;
        if (c === '\\') {
          if (i >= n) throw new Error(`label ${key}: unterminated value`);
          const e = line[i++];
          value += e === 'n' ? '\n' : e; // \\ and \" stand for themselves
        } else {
          value += c;
        }
      }
      if (Object.prototype.hasOwnProperty.call(labels, key)) throw new Error(`label ${key} twice`);
      labels[key] = value;
      skipSpace();
      if (line[i] === ',') { i++; continue; }
      if (line[i] === '}') { i++; break; }
      throw new Error('expected "," or "}" in the labels');
    }
  }
  skipSpace();
  const rest = line.slice(i).trim().split(/[ \t]+/);
  if (rest.length < 1 || rest.length > 2 || rest[0] === '') throw new Error('expected a value');
  const value = parseValue(rest[0]);
  if (value === undefined) throw new Error(`bad value ${rest[0]}`);
  if (rest.length === 2 && !/^-?\d+$/.test(rest[1])) throw new Error(`bad timestamp ${rest[1]}`);
  return { name, labels, value };
}

// Parses the whole text: {samples: [...], bad: [line numbers]}.
function parse(text) {
  const samples = [];
  const bad = [];
  text.split('\n').forEach((raw, index) => {
    const line = raw.replace(/\r$/, '').trim();
    if (line === '' || line.startsWith('#')) return;
    try {
      samples.push(parseSample(line));
    } catch (e) {
      bad.push(`${index + 1} (${e.message})`);
    }
  });
  return { samples, bad };
}

// ---------------------------------------------------------------- summary

const OUTCOMES = ['applied', 'skipped', 'failed', 'duplicate'];

// Adds value to table[row][column], creating what is missing.
function add(table, row, column, value) {
  if (!table.has(row)) table.set(row, new Map());
  const r = table.get(row);
  r.set(column, (r.get(column) || 0) + value);
}

const byName = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const fmt = (v) => (Number.isInteger(v) ? String(v) : Number.isFinite(v) ? String(+v.toFixed(3)) : String(v));
// A label value as shown: quoted when it holds a space, a quote or a control
// character, so that each value stays one column.
const show = (s) => (s === '' ? '""' : /[\s"\\\x00-\x1f]/.test(s) ? JSON.stringify(s) : s);

// Lines of a table: a header row and rows, columns padded to their widest
// cell; the first `text` columns left-aligned, the numbers after them
// right-aligned, and a last column of notes, if any, left as it is.
function columns(header, rows, text, note = false) {
  const all = [header, ...rows];
  const widths = header.map((_, c) => Math.max(...all.map((r) => r[c].length)));
  const cell = (s, c) => (c < text ? s.padEnd(widths[c]) : note && c === header.length - 1 ? s : s.padStart(widths[c]));
  return all.map((r) => '  ' + r.map(cell).join('  ').trimEnd());
}

function summarize(samples) {
  const messages = new Map(); // topic -> outcome -> count
  const retries = new Map(); // topic -> reason -> count
  const lag = new Map(); // topic -> {sum, partitions, unknown}
  const extraOutcomes = new Set();
  for (const { name, labels, value } of samples) {
    if (name === 'promotion_consumer_messages_total') {
      const topic = show(labels.topic ?? '');
      const outcome = labels.outcome ?? '';
      if (!OUTCOMES.includes(outcome)) extraOutcomes.add(outcome);
      add(messages, topic, outcome, value);
    } else if (name === 'promotion_consumer_retries_total') {
      add(retries, show(labels.topic ?? ''), show(labels.reason ?? ''), value);
    } else if (name === 'promotion_consumer_lag') {
      const topic = show(labels.topic ?? '');
      if (!lag.has(topic)) lag.set(topic, { sum: 0, partitions: 0, unknown: 0 });
      const l = lag.get(topic);
      l.partitions++;
      // The client reports -1 for a partition whose end or position it does
      // not know yet; such a partition is counted apart, not summed.
      if (Number.isFinite(value) && value >= 0) l.sum += value;
      else l.unknown++;
    }
  }

  const out = [];
  out.push('messages by topic and outcome:');
  if (messages.size === 0) {
    out.push('  (none)');
  } else {
    const outcomes = [...OUTCOMES, ...[...extraOutcomes].sort(byName)];
    const rows = [...messages.keys()].sort(byName).map((topic) => {
      const r = messages.get(topic);
      return [topic, ...outcomes.map((o) => fmt(r.get(o) || 0))];
    });
    out.push(...columns(['topic', ...outcomes.map(show)], rows, 1));
  }

  out.push('retries by topic and reason:');
  const retryRows = [];
  for (const topic of [...retries.keys()].sort(byName)) {
    const r = retries.get(topic);
    // The service creates a series per topic and reason up front: the
    // reasons that never happened are left out.
    for (const reason of [...r.keys()].sort(byName)) {
      if (r.get(reason) !== 0) retryRows.push([topic, reason, fmt(r.get(reason))]);
    }
  }
  if (retryRows.length === 0) out.push('  (none)');
  else out.push(...columns(['topic', 'reason', 'retries'], retryRows, 2));

  out.push('lag by topic (messages behind the end, summed over partitions):');
  if (lag.size === 0) {
    out.push('  (none)');
  } else {
    const rows = [...lag.keys()].sort(byName).map((topic) => {
      const l = lag.get(topic);
      const note = l.unknown ? `${l.unknown} of ${l.partitions} not known yet` : '';
      return [topic, fmt(l.sum), String(l.partitions), note];
    });
    out.push(...columns(['topic', 'lag', 'partitions', ''], rows, 1, true));
  }
  return out;
}

// ---------------------------------------------------------------- input

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    process.stdin.on('data', (d) => {
      size += d.length;
      if (size > MAX_BYTES) reject(new Error(`more than ${MAX_BYTES} bytes`));
      else chunks.push(d);
    });
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', reject);
  });
}

function fetch(url, timeoutMs) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: timeoutMs }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        reject(new Error(`answered HTTP ${res.statusCode}`));
        return;
      }
      const chunks = [];
      let size = 0;
      res.on('data', (d) => {
        size += d.length;
        if (size > MAX_BYTES) {
          req.destroy(new Error(`more than ${MAX_BYTES} bytes`));
        } else {
          chunks.push(d);
        }
      });
      res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${timeoutMs / 1000} s`)));
    req.on('error', reject);
  });
}

function target(arg) {
  if (arg === '-') return null;
  if (/^https?:\/\//.test(arg)) return arg;
  return `http://${arg}/metrics`;
}

async function main() {
  const args = process.argv.slice(2);
  let source = process.env.LS_METRICS_ADDR || '127.0.0.1:9464';
  let timeout = 3;
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--timeout' && i + 1 < args.length) timeout = Number(args[++i]);
    else if (args[i] === '-h' || args[i] === '--help') {
      process.stdout.write(fs.readFileSync(__filename, 'utf8').split('\n').slice(1, 20)
        .map((l) => l.replace(/^\/\/ ?/, '')).join('\n') + '\n');
      return 0;
    } else source = args[i];
  }
  if (!(timeout > 0)) timeout = 3;
  const url = target(source);
  let text;
  try {
    text = url === null ? await readStdin() : await fetch(url, timeout * 1000);
  } catch (e) {
    console.log(`metrics: cannot read ${url ?? 'standard input'}: ${e.message}`);
    return 1;
  }
  const { samples, bad } = parse(text);
  const lines = summarize(samples);
  if (bad.length) {
    const shown = bad.slice(0, 3).join(', ') + (bad.length > 3 ? `, ... (${bad.length} lines)` : '');
    lines.push(`lines not understood: ${shown}`);
  }
  console.log(lines.join('\n'));
  return 0;
}

if (require.main === module) {
  main().then((code) => { process.exitCode = code; });
}

module.exports = { parse, parseSample, summarize };
