'use strict';
// Stand-in of the platform's account service for the tests: an Hprose
// full-duplex TCP server (npm hprose) that checks the authentication prefix of
// every request, answers UserInfoNoLoginData and GetEffortEx from a JSON
// fixture and every other known operation with a canned Hprose value.
//
// Usage: node stub.js [--fixture FILE] [--host ADDRESS] [--port N] [--delay MS]
//
// It listens on ADDRESS (default 127.0.0.1).
//
// When it listens it prints one line on stdout:  ready rpc=<port>
// It then reads control commands from stdin, one JSON object per line, and
// answers each with one JSON line on stdout ({"ok":true,...} or
// {"ok":false,"error":"..."}). It exits when stdin closes.
//
// Commands:
//   {"cmd":"delay","ms":N[,"method":"X"]}   delay replies (all, or of X)
//   {"cmd":"fail","message":"T","count":N[,"method":"X"]}
//                                           answer the next N calls (-1: every
//                                           call, 0: stop) with the error T
//   {"cmd":"reply","method":"X","hex":"H"}  answer X with the Hprose value H
//   {"cmd":"reply","method":"X","error":"T"} answer X with the error T
//   {"cmd":"drop"}                          close every client connection
//   {"cmd":"unlisten"} / {"cmd":"listen"}   stop / resume accepting (same port)
//   {"cmd":"log"} / {"cmd":"clear"}         received calls / forget them
//   {"cmd":"stats"}                         connection and call counters
//   {"cmd":"record","on":B}                 keep (default) or skip the call log
//   {"cmd":"reset"}                         back to the start: no delays, no
//                                           failures, the canned replies, log on

const crypto = require('crypto');
const fs = require('fs');
const readline = require('readline');
const hprose = require('hprose');

// ---------------------------------------------------------------- arguments
const opts = { fixture: null, host: '127.0.0.1', port: 0, delay: 0 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--fixture') opts.fixture = process.argv[++i];
  else if (a === '--host') opts.host = process.argv[++i];
  else if (a === '--port') opts.port = Number(process.argv[++i]);
  else if (a === '--delay') opts.delay = Number(process.argv[++i]);
  else {
    process.stderr.write(`account-stub: unknown argument ${a}\n`);
    process.exit(2);
  }
}

const fixture = opts.fixture ? JSON.parse(fs.readFileSync(opts.fixture, 'utf8')) : {};
const appKeys = fixture.apps || { '1001': 'secret' };  // AppID -> AuthKey
const maxClockSkew = fixture.max_clock_skew_seconds ?? 300;
const users = fixture.users || {};
const efforts = fixture.efforts || {};

// ------------------------------------------------------ Hprose value writer
// Replies built here follow the 64-bit writer rules (digit, i, l by range), so
// the client sees exact 64-bit values instead of npm's doubles.
function utf16Units(s) {
  let n = 0;
  for (const ch of s) n += ch.codePointAt(0) > 0xffff ? 2 : 1;
  return n;
}
function encText(s) {
  const n = utf16Units(s);
  if (n === 0) return Buffer.from('e');
  if (n === 1) return Buffer.concat([Buffer.from('u'), Buffer.from(s, 'utf8')]);
  return Buffer.concat([Buffer.from(`s${n}"`), Buffer.from(s, 'utf8'), Buffer.from('"')]);
}
function encInt(v) {
  const b = BigInt(v);
  if (b >= 0n && b <= 9n) return Buffer.from(String(b));
  if (b >= -2147483648n && b <= 2147483647n) return Buffer.from(`i${b};`);
  return Buffer.from(`l${b};`);
}
function encIntMap(obj) {
  const keys = Object.keys(obj);
  const parts = [Buffer.from(keys.length ? `m${keys.length}{` : 'm{')];
  for (const k of keys) parts.push(encInt(k), encInt(obj[k]));
  parts.push(Buffer.from('}'));
  return Buffer.concat(parts);
}
function encList(items) {
  return Buffer.concat([Buffer.from(items.length ? `a${items.length}{` : 'a{'), ...items, Buffer.from('}')]);
}

// ------------------------------------------------------------ control state
const state = {
  delayAll: opts.delay,
  delayByMethod: new Map(),
  failures: [],           // {message, count, method}
  replies: new Map(),     // method -> {bytes} | {error}
  record: true,
  log: [],
  sockets: new Set(),
  accepted: 0,
  calls: 0,
};
const kMaxLog = 2000;

// Canned answers of the operations that have no logic here, one per result
// rule, as Hprose value text (the 64-bit writer's bytes).
const cannedText = {
  Test: null,  // echoes its argument (below)
  SetUserApp: 's2"ok"',
  SetUserInfo: 's2"ok"',
  Kick: 's2"ok"',
  GetUserGameData: 'a2{s2"ok"m1{s5"level"u7}}',
  GetClubOnlineUsers: 'a2{s2"ok"a2{i10;i11;}}',
  AesEncryptStr: 'a2{s6"cipher"s2"ok"}',
  GetUserGameScore: 'a2{i250;s2"ok"}',
  LoadGiftData: 'a2{0s6"loaded"}',
  SystemUserCount: 'a2{1s4"busy"}',
  IsRegistered: '1',
  UserToken: 'a2{s5"token"s6"secret"}',
  AddDeputyAccount: 'n',
  GetUsernameByDeputyAccount: 'a4{i77;s4"user"s4"nick"2}',
  LockUser: 'a2{s3"key"s2"ok"}',
  SmsCaptcha: 'm2{s7"success"ts3"msg"s2"ok"}',
  CmdMsg: 's2"ok"',
  Maintain: 'n',
  RealAuth: encText(JSON.stringify({ status: 1, msg: 'ok', id: 9, verify: true, sex: 1 })),
  IPInfoJSON: encText(JSON.stringify({ code: 0, msg: 'ok', info: { country_name: 'CN', city_name: 'SH' } })),
};
function defaultReplies() {
  const replies = new Map();
  for (const [name, text] of Object.entries(cannedText)) {
    if (text !== null) replies.set(name, { bytes: Buffer.isBuffer(text) ? text : Buffer.from(text, 'latin1') });
  }
  for (const [name, answer] of Object.entries(fixture.replies || {})) {
    replies.set(name, answer.error !== undefined ? { error: answer.error } : { bytes: Buffer.from(answer.hex, 'hex') });
  }
  return replies;
}
state.replies = defaultReplies();

// -------------------------------------------------- authentication prefix
// "AppID|T|S[|app|channel|region]" then one zero byte, then the Hprose request.
function parsePrefix(body) {
  const nul = body.indexOf(0);
  if (nul < 0) return { valid: false, reason: 'no prefix', request: body };
  const prefix = body.subarray(0, nul).toString('latin1');
  const request = body.subarray(nul + 1);
  const parts = prefix.split('|');
  const info = {
    raw: prefix, appid: parts[0] ?? '', time: parts[1] ?? '', sign: parts[2] ?? '',
    clientinfo: parts.length > 3 ? '|' + parts.slice(3).join('|') : '', valid: false, reason: '',
  };
  const key = appKeys[info.appid];
  if (parts.length < 3) info.reason = 'malformed prefix';
  else if (key === undefined) info.reason = 'unknown app';
  else if (!/^[0-9]+$/.test(info.time) || Math.abs(Date.now() / 1000 - Number(info.time)) > maxClockSkew)
    info.reason = 'stale time';
  else if (crypto.createHash('md5').update(`${info.appid}&${info.time}&${key}`).digest('hex') !== info.sign)
    info.reason = 'bad signature';
  else info.valid = true;
  return { info, request };
}

const authFilter = {
  inputFilter(data, context) {
    const body = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    const { info, request } = parsePrefix(body);
    context.userdata.prefix = info || { valid: false, reason: 'no prefix' };
    context.userdata.request = request;
    return new Uint8Array(request.buffer, request.byteOffset, request.byteLength);
  },
  outputFilter(data) { return data; },
};

// ----------------------------------------------------------------- handlers
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function jsonable(v) {
  if (typeof v === 'bigint') return String(v);
  if (v instanceof Uint8Array) return { bytes: Buffer.from(v).toString('hex') };
  if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [String(k), jsonable(x)]));
  if (Array.isArray(v)) return v.map(jsonable);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, jsonable(x)]));
  return v;
}

function takeFailure(name) {
  for (const f of state.failures) {
    if (f.count === 0 || (f.method && f.method !== name)) continue;
    if (f.count > 0) f.count--;
    return f.message;
  }
  return null;
}

async function aroundCall(name, args, context, next) {
  state.calls++;
  const prefix = context.userdata.prefix || { valid: false, reason: 'no prefix' };
  if (state.record) {
    state.log.push({
      method: name,
      args: jsonable(args),
      prefix,
      request_hex: context.userdata.request ? context.userdata.request.toString('hex') : '',
    });
    if (state.log.length > kMaxLog) state.log.splice(0, state.log.length - kMaxLog);
  }
  const delay = state.delayByMethod.has(name) ? state.delayByMethod.get(name) : state.delayAll;
  if (delay > 0) await sleep(delay);
  if (!prefix.valid) throw new Error(`auth failed: ${prefix.reason}`);
  const failure = takeFailure(name);
  if (failure !== null) throw new Error(failure);
  return next(name, args, context);
}

function idKey(v) { return typeof v === 'object' && v !== null ? JSON.stringify(jsonable(v)) : String(v); }

function userInfoNoLoginData(id) {
  if (state.replies.has('UserInfoNoLoginData')) return cannedFor('UserInfoNoLoginData')();
  const u = users[idKey(id)];
  if (u === undefined) return encText(JSON.stringify({ result: 1, msg: 'user not exist', id: 0 }));
  return encText(typeof u === 'string' ? u : JSON.stringify(u));
}

function getEffortEx(id, dataIDs, daily) {
  if (state.replies.has('GetEffortEx')) return cannedFor('GetEffortEx')();
  const e = efforts[idKey(id)];
  if (e === undefined) return encList([encText('user not found'), encIntMap({})]);
  return encList([encText(e.status ?? 'ok'), encIntMap(e.data || {})]);
}

// One function for every operation without logic here: its canned answer.
function cannedFor(name) {
  return function () {
    const r = state.replies.get(name);
    if (!r) throw new Error(`no reply configured for ${name}`);
    if (r.error !== undefined) throw new Error(r.error);
    return r.bytes;
  };
}

const kOperations = [
  'Test', 'UserInfo', 'UserInfoNoLoginData', 'UserInfoWithoutCache', 'UserToken', 'SetUserInfo', 'SetUserApp',
  'SetDevicecode', 'SetUserTireTime', 'PasswordByOld', 'Password', 'SecondPasswordByOld', 'SecondPassword',
  'IsRegistered', 'Username', 'RealAuth', 'Activate', 'AddDeputyAccount', 'DelDeputyAccount',
  'ResetDeputyAccountPassword', 'GetDeputyAccounts', 'GetUsernameByDeputyAccount', 'GetUserIDByDeputyAccount',
  'CleanPhone', 'Register', 'RegisterGuest', 'AddUserRelation', 'ThirdpartyLogin', 'GuestLogin', 'GetProp',
  'GetEffortEx', 'OpData', 'OpDataX', 'InsertSLS', 'WriteKafka', 'SmsCaptcha', 'HasBadWord', 'RemoveBadWord',
  'LoadGiftData', 'LockUser', 'UnlockUser', 'SAFPhone', 'RemoveSAFPhone', 'RiskLevelPhone',
  'ProcessRiskPhoneUser', 'QueryDangerPhone', 'ProcessDangerPhone', 'SystemServerInfo', 'SystemUserCount',
  'InsertPromotionData', 'UpdatePromotionData', 'Procedure', 'RoomShell', 'Kick', 'Dissolve', 'SysMsg', 'CmdMsg',
  'LuaCMD', 'MLuaCMD', 'Maintain', 'PingIP', 'AesEncrypt', 'AesDecrypt', 'AesEncryptStr', 'AesDecryptStr',
  'GetClubOnlineUsers', 'GetClubOnlineUserWithLogoutTime', 'GetGameMatchData', 'SetGameMatchData',
  'GetUserGameData', 'GetUserGameScore', 'ScoreRanking', 'ImportUserScore', 'ImportUserHonor', 'GetPkgGameNames',
  'IPInfoJSON',
];

// ------------------------------------------------------------------- server
const server = hprose.Server.create(`tcp://${opts.host}:${opts.port}`);
server.addFilter(authFilter);
server.use(aroundCall);
for (const name of kOperations) {
  const serialized = { mode: hprose.ResultMode.Serialized };
  if (name === 'UserInfoNoLoginData') server.addFunction(userInfoNoLoginData, name, serialized);
  else if (name === 'GetEffortEx') server.addFunction(getEffortEx, name, serialized);
  else if (name === 'Test') server.addFunction((s) => (state.replies.has('Test') ? cannedFor('Test')() : encText(String(s))), name, serialized);
  else server.addFunction(cannedFor(name), name, serialized);
}
server.onAccept = (context) => {
  state.accepted++;
  state.sockets.add(context.socket);
  context.socket.on('close', () => state.sockets.delete(context.socket));
};
server.start();

let port = 0;
function listening() {
  port = server.server.address().port;
  process.stdout.write(`ready rpc=${port}\n`);
}
if (server.server.listening) listening(); else server.server.once('listening', listening);

// ------------------------------------------------------------------ control
function command(c) {
  switch (c.cmd) {
    case 'delay':
      if (c.method) state.delayByMethod.set(c.method, Number(c.ms) || 0);
      else { state.delayAll = Number(c.ms) || 0; state.delayByMethod.clear(); }
      return {};
    case 'fail':
      state.failures = state.failures.filter((f) => f.method !== (c.method || null));
      if (Number(c.count) !== 0) state.failures.push({ message: String(c.message), count: Number(c.count), method: c.method || null });
      return {};
    case 'reply':
      if (c.error !== undefined) state.replies.set(c.method, { error: String(c.error) });
      else state.replies.set(c.method, { bytes: Buffer.from(String(c.hex), 'hex') });
      return {};
    case 'drop': {
      const n = state.sockets.size;
      for (const s of state.sockets) s.destroy();
      state.sockets.clear();
      return { dropped: n };
    }
    case 'unlisten':
      return new Promise((resolve) => {
        server.server.close(() => resolve({}));
        for (const s of state.sockets) s.destroy();
        state.sockets.clear();
      });
    case 'reset':
      state.delayAll = opts.delay;
      state.delayByMethod.clear();
      state.failures = [];
      state.replies = defaultReplies();
      state.record = true;
      state.log = [];
      return {};
    case 'listen':
      if (server.server.listening) return { port };
      return new Promise((resolve, reject) => {
        server.server.once('error', reject);
        server.server.listen(port, opts.host, () => resolve({ port }));
      });
    case 'log':
      return { calls: state.log };
    case 'clear':
      state.log = [];
      return {};
    case 'record':
      state.record = Boolean(c.on);
      return {};
    case 'stats':
      return { accepted: state.accepted, open: state.sockets.size, calls: state.calls };
    default:
      throw new Error(`unknown command ${c.cmd}`);
  }
}

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on('line', (line) => {
  if (!line.trim()) return;
  chain = chain.then(async () => {
    let out;
    try {
      out = { ok: true, ...(await command(JSON.parse(line))) };
    } catch (e) {
      out = { ok: false, error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(out) + '\n');
  });
});
rl.on('close', () => process.exit(0));
