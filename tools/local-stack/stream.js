'use strict';
// Writes a stream of messages for the four topics, one per line:
//   <topic> TAB <key> TAB <JSON value>
// The key is the user id: the topics login and enterexit must be keyed by
// user id so that all messages of one user land in one partition.
//
//   node stream.js --sample
//       the short story of the local stack's sample users (accounts.json,
//       sample-data.sql), timed today
//   node stream.js --users N --messages M [--seed S] [--topic T]
//       a mixed load: 60% login, 30% enterexit, 10% promotion over users
//       1..N; with --topic T every message goes to topic T instead (the
//       values stay login messages), for a topic that no handler takes
//   node stream.js --bench-rows N
//       SQL that gives users 1..N a row in promotion.users and a share row

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const pad = (n) => String(n).padStart(2, '0');
const day = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const stamp = (d) => `${day(d)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
const now = new Date();
const today = day(now);
// Times a little before now, so the story reads in order.
const ago = (seconds) => stamp(new Date(now.getTime() - seconds * 1000));
const agoMs = (ms) => {
  const d = new Date(now.getTime() - ms);
  return `${stamp(d)}.${String(d.getMilliseconds()).padStart(3, '0')}`;
};
const out = [];
const emit = (topic, key, value) => out.push(`${topic}\t${key}\t${JSON.stringify(value)}`);

function sample() {
  // Registrations of the login flow: carol registers (event bit 1); frank's
  // event 8 is a login-flow event without a registration bit: nothing written.
  emit('login2', 10003, {
    userid: 10003, appid: 2002, channelid: 1, version: 30102, devicecode: 'web-7c1f', actiontime: ago(300),
    regtime: ago(305), regip: '203.0.113.7', phonenumber: '', source: 'invite', event: 1, platform: 1,
    ismingamelogin: false,
  });
  emit('login2', 10006, {
    userid: 10006, appid: 1001, channelid: 20, version: 30102, devicecode: 'android-9e02', actiontime: ago(290),
    regtime: `${today} 09:00:00`, regip: '198.51.100.4', phonenumber: '', source: 'web', event: 8, platform: 1,
    ismingamelogin: false,
  });
  // Logins: alice on a new day (daily counters reset), bob again today,
  // carol after registering, dave who has no row (completed from the account
  // service), and 10099 whom the account service does not know.
  emit('login', 10001, { userid: '10001', time: ago(240), app_id: '1001', channel_id: '20' });
  emit('login', 10002, { userid: '10002', time: ago(230), app_id: '1001', channel_id: '21' });
  emit('login', 10003, { userid: '10003', time: ago(220), app_id: '2002', channel_id: '1' });
  emit('login', 10004, { userid: '10004', time: ago(210), app_id: '1001', channel_id: '20' });
  emit('login', 10099, { userid: '10099', time: ago(200), app_id: '1001', channel_id: '20' });
  // Games left: rounds and seconds played, per-game tallies.
  emit('enterexit', 10001, { userid: '10001', rounds: '3', exittime: ago(150), regdate: '2021-02-11', gameid: '12', ts: '540' });
  emit('enterexit', 10002, { userid: '10002', rounds: '2', exittime: ago(140), regdate: '2021-06-01', gameid: '7', ts: '300' });
  emit('enterexit', 10003, { userid: '10003', rounds: '4', exittime: ago(130), regdate: today, gameid: '31', ts: '720' });
  emit('enterexit', 10005, { userid: '10005', rounds: '1', exittime: ago(120), regdate: '2023-01-20', gameid: '12', ts: '95' });
  emit('enterexit', 10001, { userid: '10001', rounds: '5', exittime: ago(60), regdate: '2021-02-11', gameid: '7', ts: '610' });
  // Promotion record changes: increments with "@+", plain assignments otherwise.
  emit('promotion', 10001, { id: 10001, __action__: 'update', '@+ad': 1, share_today: 2 });
  emit('promotion', 10002, { id: '10002', __action__: 'update', '@+share': 1, '@+ad_today': 1 });
  emit('promotion', 10004, { id: 10004, __action__: 'update', '@+ad': 2, '@+ad_today': 2 });
}

// Small deterministic generator, so that a seed gives the same stream.
function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
}

function mixed() {
  const users = Number(opt('--users', 10000));
  const messages = Number(opt('--messages', 100000));
  const only = opt('--topic', '');
  const r = rng(Number(opt('--seed', 1)));
  const apps = [['1001', '20'], ['1001', '21'], ['2002', '1']];
  for (let i = 0; i < messages; i++) {
    const user = 1 + Math.floor(r() * users);
    const x = r();
    // Every message has a time of its own (milliseconds apart): a login that
    // repeats exactly what the row holds changes no row, and the service
    // then takes the user for one without a row.
    const t = agoMs(messages - i);
    if (only || x < 0.6) {
      const [app, ch] = apps[Math.floor(r() * apps.length)];
      emit(only || 'login', user, { userid: String(user), time: t, app_id: app, channel_id: ch });
    } else if (x < 0.9) {
      emit('enterexit', user, {
        userid: String(user), rounds: String(1 + Math.floor(r() * 5)), exittime: t, regdate: '2021-02-11',
        gameid: String(1 + Math.floor(r() * 40)), ts: String(30 + Math.floor(r() * 900)),
      });
    } else {
      emit('promotion', user, { id: user, __action__: 'update', '@+ad': 1, '@+ad_today': 1 });
    }
  }
}

function benchRows() {
  const n = Number(opt('--bench-rows', 10000));
  const yesterday = day(new Date(now.getTime() - 86400000));
  const chunk = 1000;
  for (let lo = 1; lo <= n; lo += chunk) {
    const rows = [], shares = [];
    for (let id = lo; id < Math.min(lo + chunk, n + 1); id++) {
      rows.push(`(${id},1001,20,105,1,'${yesterday} 20:00:00',1001,20,105,1,'web','2021-02-11 09:30:00',` +
        `'${yesterday} 20:30:00','{"12":3}','{}')`);
      shares.push(`(${id},'{"ld":3,"fu":0,"stt":1,"stg":1,"ad":5}')`);
    }
    process.stdout.write('INSERT IGNORE INTO promotion.users (id,appid,channelid,productid,platform,lastlogintime,' +
      'reg_appid,reg_channelid,reg_productid,reg_platform,source,regtime,lastgametime,oftengames,reg_playgame) VALUES\n' +
      rows.join(',\n') + ';\n');
    process.stdout.write('INSERT IGNORE INTO users.share (userid,data) VALUES\n' + shares.join(',\n') + ';\n');
  }
}

if (args.includes('--bench-rows')) benchRows();
else {
  if (args.includes('--sample')) sample(); else mixed();
  process.stdout.write(out.join('\n') + '\n');
}
