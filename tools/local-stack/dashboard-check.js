'use strict';
// Checks the Grafana dashboard of the service (deploy/grafana/*.json):
//
//   node dashboard-check.js FILE
//
// - it is JSON with a title, a uid and a schema version, panel ids are
//   unique and every panel has a place on the grid;
// - every panel and query reads from the data source variable
//   ${DS_PROMETHEUS}, and the job and instance variables are defined;
// - every metric its expressions name is one the service exports (below;
//   a histogram by its _bucket, _sum and _count series), every other name is
//   a PromQL function, aggregation or keyword, and every metric in a panel is
//   selected by the job and instance variables;
// - a histogram_quantile keeps the le label in its aggregation.
// Prints each problem found and exits 1 when there is one.

const fs = require('fs');

const COUNTERS_AND_GAUGES = [
  'promotion_consumer_messages_total',
  'promotion_consumer_retries_total',
  'promotion_consumer_lag',
  'promotion_consumer_committed_offset',
  'promotion_consumer_db_errors_total',
  'promotion_consumer_db_connections',
  'promotion_consumer_account_calls_total',
  'promotion_consumer_config_reloads_total',
  'promotion_consumer_build_info',
  'promotion_consumer_rebalances_total',
  'promotion_consumer_assigned_partitions',
  'promotion_consumer_last_commit_timestamp_seconds',
  'promotion_consumer_kafka_errors_total',
  'promotion_consumer_peer_up',
  'promotion_consumer_peer_last_answer_age_seconds',
  'promotion_consumer_ready',
  'promotion_consumer_healthy',
  'process_cpu_seconds_total',
  'process_resident_memory_bytes',
  'process_virtual_memory_bytes',
  'process_open_fds',
  'process_max_fds',
  'process_start_time_seconds',
  'promotion_consumer_dead_letters_total',
  'promotion_consumer_dead_letter_failed_writes_total',
  'promotion_consumer_dead_letter_waiting',
];
const HISTOGRAMS = [
  'promotion_consumer_handler_seconds',
  'promotion_consumer_db_statement_seconds',
  'promotion_consumer_account_call_seconds',
];
const METRICS = new Set([
  ...COUNTERS_AND_GAUGES,
  ...HISTOGRAMS.flatMap((h) => [`${h}_bucket`, `${h}_sum`, `${h}_count`]),
]);
const AGGREGATIONS = new Set(['sum', 'min', 'max', 'avg', 'count', 'stddev', 'stdvar', 'topk', 'bottomk', 'quantile',
  'count_values', 'group']);
const FUNCTIONS = new Set([...AGGREGATIONS,
  'rate', 'irate', 'increase', 'delta', 'idelta', 'deriv', 'resets', 'changes', 'histogram_quantile', 'abs',
  'clamp_min', 'clamp_max', 'vector', 'scalar', 'time', 'label_replace', 'label_join', 'sort', 'sort_desc',
  'avg_over_time', 'max_over_time', 'min_over_time', 'sum_over_time', 'last_over_time', 'absent', 'round',
  'label_values', // Grafana's variable query
]);
const KEYWORDS = new Set(['by', 'without', 'on', 'ignoring', 'group_left', 'group_right', 'bool', 'and', 'or',
  'unless', 'offset']);

// Walks one PromQL expression. Returns {metrics: [{name, matchers}], problems}.
function scan(expr) {
  const problems = [];
  const metrics = [];
  let i = 0;
  const n = expr.length;
  const readString = () => {
    const q = expr[i++];
    let s = '';
    while (i < n && expr[i] !== q) {
      if (expr[i] === '\\') i++;
      s += expr[i++];
    }
    if (i >= n) problems.push('unterminated string');
    i++;
    return s;
  };
  // {name op "value", ...} -> {name: [op, value]}
  const readMatchers = () => {
    const m = {};
    i++;
    for (;;) {
      while (i < n && /[\s,]/.test(expr[i])) i++;
      if (i >= n) { problems.push('unterminated {'); return m; }
      if (expr[i] === '}') { i++; return m; }
      const key = /^[A-Za-z_][A-Za-z0-9_]*/.exec(expr.slice(i));
      if (!key) { problems.push(`bad matcher at ${expr.slice(i, i + 10)}`); return m; }
      i += key[0].length;
      while (expr[i] === ' ') i++;
      const op = /^(=~|!~|!=|=)/.exec(expr.slice(i));
      if (!op) { problems.push(`bad matcher operator after ${key[0]}`); return m; }
      i += op[0].length;
      while (expr[i] === ' ') i++;
      if (expr[i] !== '"' && expr[i] !== "'") { problems.push(`matcher ${key[0]} without a string`); return m; }
      m[key[0]] = [op[0], readString()];
    }
  };
  while (i < n) {
    const c = expr[i];
    if (c === '"' || c === "'") { readString(); continue; }
    if (c === '[') { const j = expr.indexOf(']', i); i = j < 0 ? n : j + 1; continue; }
    if (c === '{') { metrics.push({ name: '', matchers: readMatchers() }); continue; }
    const word = /^[A-Za-z_:][A-Za-z0-9_:]*/.exec(expr.slice(i));
    if (!word || /[0-9.]/.test(expr[i - 1] || '')) { i++; continue; } // a number like 0.99 or 1e3
    const name = word[0];
    i += name.length;
    let j = i;
    while (j < n && /\s/.test(expr[j])) j++;
    if (KEYWORDS.has(name)) {
      if ((name === 'by' || name === 'without' || name === 'on' || name === 'ignoring') && expr[j] === '(') {
        const k = expr.indexOf(')', j);
        i = k < 0 ? n : k + 1; // a label list, not metric names
      }
      continue;
    }
    // An aggregation may carry its label list first: sum by (topic) (...).
    if (AGGREGATIONS.has(name) && /^(by|without)\s*\(/.test(expr.slice(j))) continue;
    if (expr[j] === '(') {
      if (!FUNCTIONS.has(name)) problems.push(`unknown function ${name}`);
      continue;
    }
    if (!METRICS.has(name)) problems.push(`metric ${name} is not one the service exports`);
    let matchers = {};
    if (expr[j] === '{') { i = j; matchers = readMatchers(); }
    metrics.push({ name, matchers });
  }
  // Every aggregation over _bucket series inside histogram_quantile must keep le.
  if (/histogram_quantile/.test(expr)) {
    const lists = [...expr.matchAll(/\b(by|without)\s*\(([^)]*)\)/g)];
    const keepsLe = lists.some(([, kind, l]) => kind === 'by' && l.split(',').map((s) => s.trim()).includes('le'));
    if (!/_bucket\b/.test(expr)) problems.push('histogram_quantile over no _bucket series');
    else if (!keepsLe) problems.push('histogram_quantile without "by (..., le)"');
  }
  return { metrics, problems };
}

function check(dashboard) {
  const problems = [];
  const dsRef = (where, ds) => {
    if (!ds || ds.uid !== '${DS_PROMETHEUS}') problems.push(`${where}: data source is not \${DS_PROMETHEUS}`);
  };
  if (typeof dashboard.title !== 'string' || !dashboard.title) problems.push('no title');
  if (typeof dashboard.uid !== 'string' || !dashboard.uid) problems.push('no uid');
  if (!(dashboard.schemaVersion >= 36)) problems.push(`schemaVersion ${dashboard.schemaVersion}`);

  const vars = new Map(((dashboard.templating || {}).list || []).map((v) => [v.name, v]));
  const dsVar = vars.get('DS_PROMETHEUS');
  if (!dsVar || dsVar.type !== 'datasource' || dsVar.query !== 'prometheus') {
    problems.push('no data source variable DS_PROMETHEUS of type prometheus');
  }
  for (const name of ['job', 'instance']) {
    const v = vars.get(name);
    if (!v) { problems.push(`no variable ${name}`); continue; }
    dsRef(`variable ${name}`, v.datasource);
    const q = (typeof v.query === 'string' ? v.query : (v.query || {}).query) || '';
    // label_values(SELECTOR, LABEL): the last argument names a label.
    const lv = /^\s*label_values\((.*?)(?:,\s*[A-Za-z_][A-Za-z0-9_]*)?\s*\)\s*$/.exec(q);
    if (!lv) problems.push(`variable ${name}: not a label_values query`);
    const r = scan(lv && /,/.test(q) ? lv[1] : '');
    problems.push(...r.problems.map((p) => `variable ${name}: ${p}`));
  }

  const all = [];
  const walk = (list) => {
    for (const p of list || []) {
      all.push(p);
      walk(p.panels);
    }
  };
  walk(dashboard.panels);
  if (all.length === 0) problems.push('no panels');
  const ids = new Set();
  let exprs = 0;
  for (const p of all) {
    const where = `panel ${p.id} "${p.title}"`;
    if (ids.has(p.id)) problems.push(`${where}: id used twice`);
    ids.add(p.id);
    const g = p.gridPos || {};
    if (![g.h, g.w, g.x, g.y].every(Number.isInteger) || g.x + g.w > 24) problems.push(`${where}: bad gridPos`);
    if (p.type === 'row') continue;
    dsRef(where, p.datasource);
    if (!Array.isArray(p.targets) || p.targets.length === 0) problems.push(`${where}: no queries`);
    for (const t of p.targets || []) {
      dsRef(`${where} query ${t.refId}`, t.datasource);
      if (typeof t.expr !== 'string' || !t.expr.trim()) { problems.push(`${where} query ${t.refId}: no expr`); continue; }
      exprs++;
      const r = scan(t.expr);
      problems.push(...r.problems.map((m) => `${where}: ${m}`));
      if (!r.metrics.some((m) => m.name)) problems.push(`${where}: ${t.expr} names no metric`);
      for (const m of r.metrics) {
        const job = m.matchers.job, instance = m.matchers.instance;
        if (!job || job[0] !== '=~' || job[1] !== '$job' || !instance || instance[0] !== '=~' || instance[1] !== '$instance') {
          problems.push(`${where}: ${m.name || 'a selector'} not selected by job=~"$job", instance=~"$instance"`);
        }
      }
    }
  }
  return { problems, panels: all.filter((p) => p.type !== 'row').length, exprs };
}

if (require.main === module) {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: node dashboard-check.js FILE');
    process.exit(2);
  }
  let dashboard;
  try {
    dashboard = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    console.error(`${file}: ${e.message}`);
    process.exit(1);
  }
  const { problems, panels, exprs } = check(dashboard);
  for (const p of problems) console.error(`${file}: ${p}`);
  if (problems.length) process.exit(1);
  console.log(`${file}: ${panels} panels, ${exprs} expressions, every metric known`);
}

module.exports = { scan, check, METRICS };
