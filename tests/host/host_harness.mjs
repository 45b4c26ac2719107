// What the host tests and the hook benchmark share: finding the host, laying
// out the plugin as an author would, running the host in print mode against
// the model stand-in, ending every host process it started, and reading the
// host's own log of the hooks it ran.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export class Failure extends Error {}

export function check(condition, message) {
  if (!condition) {
    throw new Failure(message);
  }
}

// The host's program: KEZ_HOST_PROGRAM when set, else the one
// scripts/install-host installs (or finds installed). No host is a failure
// with the reason, never a pass.
export function findHost(sourceDir) {
  const given = process.env.KEZ_HOST_PROGRAM;
  if (given) {
    check(fs.existsSync(given), `KEZ_HOST_PROGRAM names ${given}, which does not exist`);
    return given;
  }
  const script = path.join(sourceDir, 'scripts', 'install-host');
  try {
    return execFileSync(script, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 600_000 }).trim();
  } catch (e) {
    throw new Failure(`the host cannot be installed (${script}): ${e.message}\n${e.stderr ?? ''}`);
  }
}

// A throw-away folder, removed by remove().
export function tempRoot(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kez-host-${label}-`));
}

// Lays the plugin out with the build's install component, as an author
// would, and gives it name and version in its manifest.
export function installPlugin({ cmake, buildDir }, dir, name, version) {
  execFileSync(cmake, ['--install', buildDir, '--component', 'plugin', '--prefix', dir], {
    stdio: ['ignore', 'ignore', 'pipe'],
    timeout: 120_000,
  });
  setManifest(dir, { name, version });
  return dir;
}

export function manifestPath(plugin) {
  return path.join(plugin, '.claude-plugin', 'plugin.json');
}

export function setManifest(plugin, fields) {
  const manifest = JSON.parse(fs.readFileSync(manifestPath(plugin), 'utf8'));
  Object.assign(manifest, fields);
  fs.writeFileSync(manifestPath(plugin), JSON.stringify(manifest, null, 2) + '\n');
}

// Every command hook of the plugin's hooks.json, by event: what the host runs.
export function hookCommands(plugin) {
  const hooks = JSON.parse(fs.readFileSync(path.join(plugin, 'hooks', 'hooks.json'), 'utf8')).hooks;
  const commands = {};
  for (const [event, groups] of Object.entries(hooks)) {
    commands[event] = groups.flatMap((group) => group.hooks.filter((h) => h.type === 'command').map((h) => h.command));
  }
  return commands;
}

// The data folder the host gives a plugin loaded with --plugin-dir.
export function dataFolder(home, name) {
  return path.join(home, '.claude', 'plugins', 'data', `${name}-inline`);
}

// The host's environment: a home of its own, the stand-in as the model, and
// nothing inherited that would point it elsewhere.
export function hostEnvironment(home, modelUrl) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith('CLAUDE') && !key.startsWith('ANTHROPIC') && !key.startsWith('QMB_') && !key.startsWith('KEZ_')) {
      env[key] = value;
    }
  }
  return Object.assign(env, {
    HOME: home,
    ANTHROPIC_BASE_URL: modelUrl,
    ANTHROPIC_API_KEY: 'kez-host-test',
    DISABLE_TELEMETRY: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
  });
}

// Every host process a test started, so that none outlives it.
const running = new Set();

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // Already gone.
  }
}

export function endAllHosts() {
  for (const child of running) {
    killGroup(child);
  }
  running.clear();
}
process.on('exit', endAllHosts);

// One host session in print mode, fed prompts as stream-json lines. It runs
// in a process group of its own, which is killed whatever ends the test.
export class HostSession {
  constructor({ program, env, cwd, plugins, debugFile, extraArgs = [] }) {
    const args = ['-p', '--input-format', 'stream-json', '--output-format', 'stream-json', '--verbose',
      '--debug', 'hooks', '--debug-file', debugFile, ...extraArgs];
    for (const plugin of plugins) {
      args.push('--plugin-dir', plugin);
    }
    this.child = spawn(program, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    running.add(this.child);
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        running.delete(this.child);
        resolve({ code, signal });
      });
    });
    let pending = '';
    this.child.stdout.on('data', (data) => {
      pending += data;
      let newline;
      while ((newline = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        let parsed = null;
        try {
          parsed = JSON.parse(line);
        } catch {
          parsed = null;
        }
        this.lines.push(parsed);
        this.waiters = this.waiters.filter((waiter) => !waiter(parsed));
      }
    });
    this.child.stderr.on('data', (data) => {
      this.stderr += data;
    });
    this.child.stdin.on('error', () => {});
  }

  // Sends one prompt and waits for its result; the session's id from it.
  async prompt(text, timeoutMs = 90_000) {
    const result = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Failure(`no result within ${timeoutMs} ms for the prompt "${text}"; stderr: ${this.stderr}`)), timeoutMs);
      this.waiters.push((line) => {
        if (line?.type === 'result') {
          clearTimeout(timer);
          resolve(line);
          return true;
        }
        return false;
      });
      this.exited.then(({ code, signal }) => reject(new Failure(`the host ended (${code ?? signal}) during the prompt "${text}"; stderr: ${this.stderr}`)));
    });
    this.child.stdin.write(JSON.stringify({ type: 'user', message: { role: 'user', content: text } }) + '\n');
    return result;
  }

  // Closes stdin, which ends the session (SessionEnd runs), and waits for
  // the host to exit; killed when it takes longer than timeoutMs.
  async close(timeoutMs = 30_000) {
    this.child.stdin.end();
    const timer = setTimeout(() => killGroup(this.child), timeoutMs);
    const ended = await this.exited;
    clearTimeout(timer);
    return ended;
  }

  kill() {
    killGroup(this.child);
  }
}

// The host's log of one hook run, from its --debug hooks log.
//   Hooks: UserPromptSubmit [CMD] (plugin P@inline) finished with status 0 (37ms)
//   SessionEnd:other [CMD] completed with status 0
//   SessionEnd:other [CMD] cancelled
// and, right after a finished line, the output it said the hook gave:
//   "Hook UserPromptSubmit (UserPromptSubmit) success:\nstderr:\n..."
export function hookRuns(debugLog) {
  const runs = [];
  const finished = /\[DEBUG\] Hooks: (\w+)(?::\S+)? \[(.*)\] \(plugin ([^)]+)\) finished with status (-?\d+) \((\d+)ms\)$/;
  const ended = /\[DEBUG\] (\w+)(?::\S+)? \[(.*)\] (completed with status (-?\d+)|cancelled)$/;
  let last = null;
  for (const line of debugLog.split('\n')) {
    let m = finished.exec(line);
    if (m) {
      last = { event: m[1], command: m[2], plugin: m[3], status: Number(m[4]), ms: Number(m[5]), cancelled: false, stderr: false, line };
      runs.push(last);
      continue;
    }
    m = ended.exec(line);
    if (m) {
      last = { event: m[1], command: m[2], plugin: null, status: m[4] === undefined ? null : Number(m[4]), ms: null, cancelled: m[3] === 'cancelled', stderr: false, line };
      runs.push(last);
      continue;
    }
    if (last && /\[(DEBUG|ERROR)\] "Hook \w+ \(.*\) (success|error)/.test(line) && line.includes('\\nstderr:\\n')) {
      last.stderr = true;
    }
    if (/Hook cancelled|\[(\w+)\] cancelled/.test(line) && last && line.includes(last.command)) {
      last.cancelled = true;
    }
  }
  return runs;
}

// Every string inside value (a request's messages): what the model read.
export function textsOf(value, into = []) {
  if (typeof value === 'string') {
    into.push(value);
  } else if (Array.isArray(value)) {
    value.forEach((item) => textsOf(item, into));
  } else if (value && typeof value === 'object') {
    Object.values(value).forEach((item) => textsOf(item, into));
  }
  return into;
}
