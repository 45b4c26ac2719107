// What each kez hook costs as the host measures it, against an empty `true`
// hook in the same place: the durations the host logs for its hooks
// (--debug hooks: "finished with status 0 (37ms)") for kez's hooks with
// nothing to do, beside a `true` hook that the same hooks.json runs in the
// same group, at the same event, in the same host runs. The goal: each at
// most 1.5 times `true` (ratio of the medians).
//
//   node bench/host_hooks.mjs --build build/release [--sessions 20] [--prompts 3] [--spawns 200]
//
// The plugin is laid out from the build's install component; its hooks.json
// gets one `true` hook in each group of kez hooks. The first session records
// the running version, so every later hook has nothing to do; its figures are
// left out. The host runs the hooks of one event at once, so kez and `true`
// share the machine as they would in use.
//
// SessionEnd's duration is not in the host's log (it says "completed with
// status 0" only, with the time of day). kez and `true` start together there
// too, so the log gives how much later kez finished: the table adds that to
// the median `true` of the other events. The second table measures it
// directly, from outside the host: every hook command of the
// plugin and `true`, each run --spawns times the way the host starts them
// (/bin/sh -c COMMAND, the event's payload on stdin, the plugin's variables
// set), taking turns with a `true` between any two kez runs, so that a
// change in the machine's load falls on both sides of each ratio. That
// measure leaves out the host's own work around a hook, which both sides
// pay, so its ratios are larger than the host's.

import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import {
  HostSession, check, dataFolder, endAllHosts, findHost, hookCommands, hookRuns, hostEnvironment, installPlugin,
  tempRoot,
} from '../tests/host/host_harness.mjs';
import { ModelStub } from '../tests/host/model_stub.mjs';

const EMPTY = 'true';
const GOAL = 1.5;
const NAME = 'kez-bench';

function addEmptyHooks(plugin) {
  const file = path.join(plugin, 'hooks', 'hooks.json');
  const hooks = JSON.parse(fs.readFileSync(file, 'utf8'));
  for (const groups of Object.values(hooks.hooks)) {
    for (const group of groups) {
      group.hooks.push({ type: 'command', command: EMPTY, timeout: 60 });
    }
  }
  fs.writeFileSync(file, JSON.stringify(hooks, null, 2) + '\n');
}

// "kez deliver" for `set -- deliver; . ".../kez/launch" # NAME`.
function label(command) {
  if (command === EMPTY) {
    return EMPTY;
  }
  const set = /^set -- ([^;]*);/.exec(command);
  return set ? `kez ${set[1]}` : command;
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  return { n: sorted.length, median: quantile(sorted, 0.5), mean, p90: quantile(sorted, 0.9), min: sorted[0] };
}

function load() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

function printTable(title, rows, digits, judged) {
  console.log(`\n${title}`);
  console.log(`event\thook\tn\tmedian ms\tmean ms\tp90 ms\tmin ms\tmedian vs true${judged ? '\tgoal' : ''}`);
  for (const { event, hook, values, baseline } of rows) {
    const s = summary(values);
    const ratio = s.median / baseline;
    const verdict = !judged || hook === EMPTY ? '' : ratio <= GOAL ? 'met' : 'missed';
    console.log([event, hook, s.n, s.median.toFixed(digits), s.mean.toFixed(digits), s.p90.toFixed(digits),
      s.min.toFixed(digits), `${ratio.toFixed(2)}x`, verdict].join('\t'));
  }
}

async function hostRuns(host, plugin, root, sessions, prompts) {
  const stub = new ModelStub();
  try {
    const home = path.join(root, 'home');
    const work = path.join(root, 'work');
    fs.mkdirSync(home);
    fs.mkdirSync(work);
    const env = hostEnvironment(home, await stub.start());
    const durations = {};
    const endLags = {};
    for (let s = 0; s <= sessions; ++s) {
      const debugFile = path.join(root, `debug-${s}.log`);
      const session = new HostSession({ program: host, env, cwd: work, plugins: [plugin], debugFile });
      for (let p = 0; p < prompts; ++p) {
        await session.prompt(`prompt ${p} of session ${s}`);
      }
      const { code } = await session.close();
      check(code === 0, `the host ended with ${code}: ${session.stderr}`);
      if (s === 0) {
        continue;  // it recorded the running version: not nothing to do
      }
      const log = fs.readFileSync(debugFile, 'utf8');
      for (const [hook, lag] of Object.entries(sessionEndLags(log))) {
        (endLags[hook] ??= []).push(lag);
      }
      for (const run of hookRuns(log)) {
        if (run.ms === null || !run.line.includes(`(plugin ${NAME}@`)) {
          continue;
        }
        check(run.status === 0 && !run.stderr, `a hook did not finish cleanly: ${run.line}`);
        ((durations[run.event] ??= {})[label(run.command)] ??= []).push(run.ms);
      }
    }
    return { durations, endLags, home };
  } finally {
    endAllHosts();
    await stub.stop();
  }
}

// SessionEnd's hooks as "completed" lines with their time of day: for each
// kez hook, how many ms after the same run's `true` it completed.
function sessionEndLags(debugLog) {
  const completed = /^(\S+) \[DEBUG\] SessionEnd:\S+ \[(.*)\] completed with status 0$/;
  const times = {};
  for (const line of debugLog.split('\n')) {
    const m = completed.exec(line);
    if (m) {
      times[label(m[2])] = Date.parse(m[1]);
    }
  }
  const lags = {};
  if (times[EMPTY] !== undefined) {
    for (const [hook, at] of Object.entries(times)) {
      if (hook !== EMPTY) {
        lags[hook] = at - times[EMPTY];
      }
    }
  }
  return lags;
}

// Each hook command as the host starts it, timed from here: /bin/sh -c,
// payload on stdin, output read to its end.
function spawnRuns(plugin, home, spawns) {
  const env = {
    ...hostEnvironment(home, 'http://127.0.0.1:9'),
    CLAUDE_PLUGIN_ROOT: plugin,
    CLAUDE_PLUGIN_DATA: dataFolder(home, NAME),
  };
  const session = '0b0b0b0b-1111-4222-8333-444444444444';
  const payload = (event, extra) => JSON.stringify({
    session_id: session, transcript_path: path.join(home, 't.jsonl'), cwd: home, hook_event_name: event, ...extra,
  });
  const kez = [];
  for (const [event, commands] of Object.entries(hookCommands(plugin))) {
    for (const command of commands.filter((c) => c !== EMPTY)) {
      kez.push({ event, command, input: payload(event, event === 'UserPromptSubmit' ? { prompt: 'hi' } : {}) });
    }
  }
  // SessionStart first, SessionEnd last: a session's life, once a round.
  const order = ['SessionStart', 'UserPromptSubmit', 'Stop', 'SessionEnd'];
  kez.sort((a, b) => order.indexOf(a.event) - order.indexOf(b.event));
  const time = (command, input) => {
    const start = process.hrtime.bigint();
    const result = spawnSync('/bin/sh', ['-c', command], { env, input, encoding: 'utf8', timeout: 60_000 });
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    check(result.status === 0 && !result.stderr, `${command} ended with ${result.status}: ${result.stderr}`);
    return ms;
  };
  const empty = [];
  const times = kez.map(() => []);
  for (let round = 0; round < spawns; ++round) {
    kez.forEach((hook, i) => {
      empty.push(time(EMPTY, hook.input));
      times[i].push(time(hook.command, hook.input));
    });
  }
  const baseline = summary(empty).median;
  return [
    { event: 'any', hook: EMPTY, values: empty, baseline },
    ...kez.map((hook, i) => ({ event: hook.event, hook: label(hook.command), values: times[i], baseline })),
  ];
}

async function main() {
  const { values } = parseArgs({
    options: {
      build: { type: 'string', default: 'build/release' },
      sessions: { type: 'string', default: '20' },
      prompts: { type: 'string', default: '3' },
      spawns: { type: 'string', default: '200' },
    },
  });
  const source = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
  const cmake = execFileSync('sh', ['-c', 'command -v cmake'], { encoding: 'utf8' }).trim();
  const host = findHost(source);
  const root = tempRoot('bench');
  try {
    const plugin = installPlugin({ cmake, buildDir: path.resolve(values.build) }, path.join(root, 'plugin'), NAME, '1.2.0');
    addEmptyHooks(plugin);
    const loadBefore = load();
    const { durations, endLags, home } = await hostRuns(host, plugin, root, Number(values.sessions), Number(values.prompts));
    const loadHost = load();
    const spawned = spawnRuns(plugin, home, Number(values.spawns));
    const loadAfter = load();
    console.log(`host ${execFileSync(host, ['--version'], { encoding: 'utf8' }).trim()}, build ${values.build}, `
      + `${values.sessions} sessions of ${values.prompts} prompts, ${values.spawns} spawns; `
      + `load average ${loadBefore} at start, ${loadHost} after the host runs, ${loadAfter} at the end`);
    const rows = [];
    for (const [event, hooks] of Object.entries(durations)) {
      const baseline = hooks[EMPTY] ? summary(hooks[EMPTY]).median : NaN;
      for (const [hook, list] of Object.entries(hooks)) {
        rows.push({ event, hook, values: list, baseline });
      }
    }
    // SessionEnd: true's median at the other events, plus how much later
    // than the same run's true each kez hook completed.
    const empties = Object.values(durations).flatMap((hooks) => hooks[EMPTY] ?? []);
    const emptyMedian = empties.length ? summary(empties).median : NaN;
    for (const [hook, lags] of Object.entries(endLags)) {
      rows.push({ event: 'SessionEnd (true + lag)', hook, values: lags.map((lag) => emptyMedian + lag), baseline: emptyMedian });
    }
    printTable(`As the host measures them (goal: median at most ${GOAL}x the same event's true):`, rows, 0, true);
    printTable('Started as the host starts them, /bin/sh -c, timed from here (true between any two kez runs); '
      + 'without the host\'s own work around each hook, which both sides pay, so the ratios are larger:', spawned, 2, false);
  } finally {
    endAllHosts();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await main();
