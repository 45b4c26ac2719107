// What each kez hook costs as the host measures it: the durations the host
// logs for its hooks (--debug hooks: "finished with status 0 (37ms)"), for
// kez's hooks with nothing to do beside an empty `true` hook that the same
// hooks.json runs at the same event, in the same host runs.
//
//   node bench/host_hooks.mjs --build build/release [--sessions 10] [--prompts 5]
//
// The plugin is laid out from the build's install component; its hooks.json
// gets one `true` hook in each group of kez hooks. The first session records
// the running version, so every later hook has nothing to do; its figures are
// left out. SessionEnd's duration is not in the host's log (it says
// "completed with status 0" only), so it is not measured here.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import {
  HostSession, check, endAllHosts, findHost, hookRuns, hostEnvironment, installPlugin, tempRoot,
} from '../tests/host/host_harness.mjs';
import { ModelStub } from '../tests/host/model_stub.mjs';

const EMPTY = 'true';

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

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  return { n: sorted.length, median: quantile(sorted, 0.5), mean, p90: quantile(sorted, 0.9), min: sorted[0] };
}

async function main() {
  const { values } = parseArgs({
    options: {
      build: { type: 'string', default: 'build/release' },
      sessions: { type: 'string', default: '10' },
      prompts: { type: 'string', default: '5' },
    },
  });
  const source = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
  const cmake = execFileSync('sh', ['-c', 'command -v cmake'], { encoding: 'utf8' }).trim();
  const host = findHost(source);
  const root = tempRoot('bench');
  const stub = new ModelStub();
  try {
    const home = path.join(root, 'home');
    const work = path.join(root, 'work');
    fs.mkdirSync(home);
    fs.mkdirSync(work);
    const plugin = installPlugin({ cmake, buildDir: path.resolve(values.build) }, path.join(root, 'plugin'), 'kez-bench', '1.2.0');
    addEmptyHooks(plugin);
    const env = hostEnvironment(home, await stub.start());
    const durations = {};
    for (let s = 0; s <= Number(values.sessions); ++s) {
      const debugFile = path.join(root, `debug-${s}.log`);
      const session = new HostSession({ program: host, env, cwd: work, plugins: [plugin], debugFile });
      for (let p = 0; p < Number(values.prompts); ++p) {
        await session.prompt(`prompt ${p} of session ${s}`);
      }
      const { code } = await session.close();
      check(code === 0, `the host ended with ${code}: ${session.stderr}`);
      if (s === 0) {
        continue;  // it recorded the running version: not nothing to do
      }
      for (const run of hookRuns(fs.readFileSync(debugFile, 'utf8'))) {
        if (run.ms === null || !run.line.includes('(plugin kez-bench@')) {
          continue;
        }
        check(run.status === 0 && !run.stderr, `a hook did not finish cleanly: ${run.line}`);
        const who = run.command === EMPTY ? EMPTY : run.command.replace(/^.*\/\S*kez\S*"?\s*/, 'kez ');
        const key = `${run.event}\t${who}`;
        (durations[key] ??= []).push(run.ms);
      }
    }
    const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    console.log(`host ${execFileSync(host, ['--version'], { encoding: 'utf8' }).trim()}, build ${values.build}, ${values.sessions} sessions of ${values.prompts} prompts, load ${load}`);
    console.log('event\thook\tn\tmedian ms\tmean ms\tp90 ms\tmin ms\tmedian vs true');
    const events = [...new Set(Object.keys(durations).map((k) => k.split('\t')[0]))];
    for (const event of events) {
      const empty = durations[`${event}\t${EMPTY}`];
      const baseline = empty ? summary(empty).median : NaN;
      for (const [key, list] of Object.entries(durations).filter(([k]) => k.startsWith(`${event}\t`))) {
        const s = summary(list);
        console.log(`${key}\t${s.n}\t${s.median}\t${s.mean.toFixed(1)}\t${s.p90}\t${s.min}\t${(s.median / baseline).toFixed(2)}x`);
      }
    }
  } finally {
    endAllHosts();
    await stub.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await main();
