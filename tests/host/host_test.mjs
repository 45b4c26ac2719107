// Plays a plugin's life in the real host: the plugin laid out by the build's
// install component, the host in print mode with prompts as stream-json,
// the model a stand-in that records what it receives. Each case judges what
// the model received (which notice, in which session, with which prompt, how
// often) and the host's own log of kez's hooks: none failed, was cancelled
// or wrote to stderr.
//
//   node host_test.mjs --case NAME --cmake CMAKE --build BUILD_DIR --source SOURCE_DIR

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import {
  Failure, HostSession, check, dataFolder, endAllHosts, findHost, hookCommands, hookRuns, hostEnvironment,
  installPlugin, setManifest, tempRoot, textsOf,
} from './host_harness.mjs';
import { ModelStub } from './model_stub.mjs';

const NOTICE = /<qmb-version-changelog>[\s\S]*?<\/qmb-version-changelog>/g;

// The notices among what a request gave the model.
function noticesIn(request) {
  return textsOf(request.body?.messages ?? []).flatMap((text) => text.match(NOTICE) ?? []);
}

function tagged(notice, tag) {
  return new RegExp(`<${tag}>([^<]*)</${tag}>`).exec(notice)?.[1] ?? null;
}

// One throw-away world: a home for the host, plugins, the stand-in model.
class Scene {
  constructor(options, label, answer) {
    this.options = options;
    this.root = tempRoot(label);
    this.home = path.join(this.root, 'home');
    this.work = path.join(this.root, 'work');
    fs.mkdirSync(this.home);
    fs.mkdirSync(this.work);
    this.stub = new ModelStub(answer);
    this.sessions = [];
    this.plugins = [];
  }

  async begin() {
    this.env = hostEnvironment(this.home, await this.stub.start());
  }

  // A space in the folder proves the hooks quote the plugin's path.
  plugin(name, version) {
    const dir = path.join(this.root, 'plugins dir', name);
    installPlugin(this.options, dir, name, version);
    this.plugins.push({ name, dir });
    return dir;
  }

  session(plugins, extraArgs = []) {
    const debugFile = path.join(this.root, `debug-${this.sessions.length + 1}.log`);
    const session = new HostSession({
      program: this.options.host, env: this.env, cwd: this.work, plugins, debugFile, extraArgs,
    });
    session.debugFile = debugFile;
    this.sessions.push(session);
    return session;
  }

  // The requests the model answered in a session, by the id the host gave it.
  requests(sessionId) {
    return this.stub.messageRequests().filter((r) => r.session === sessionId);
  }

  // The first request that carried prompt: the one answering it.
  requestFor(prompt) {
    const request = this.stub.messageRequests().find((r) => textsOf(r.body?.messages ?? []).some((t) => t.includes(prompt)));
    check(request, `the model never received the prompt "${prompt}"`);
    return request;
  }

  // Every kez hook the host ran, from its logs: each finished with status 0,
  // was not cancelled and wrote nothing to stderr (except where allowed).
  checkHooks({ allowCancelled = () => false } = {}) {
    const ours = new Set(this.plugins.flatMap(({ dir }) => Object.values(hookCommands(dir)).flat()
      .map((command) => command.replaceAll('${CLAUDE_PLUGIN_ROOT}', dir))));
    const commands = new Set(this.plugins.flatMap(({ dir }) => Object.values(hookCommands(dir)).flat()));
    const seen = {};
    for (const session of this.sessions) {
      const log = fs.existsSync(session.debugFile) ? fs.readFileSync(session.debugFile, 'utf8') : '';
      for (const run of hookRuns(log)) {
        if (!commands.has(run.command) && !ours.has(run.command)) {
          continue;
        }
        seen[run.event] = (seen[run.event] ?? 0) + 1;
        if (run.cancelled && allowCancelled(run)) {
          continue;
        }
        check(!run.cancelled, `the host cancelled a kez hook: ${run.line}`);
        check(run.status === 0, `a kez hook failed: ${run.line}`);
        check(!run.stderr, `a kez hook wrote to stderr: ${run.line} (log: ${session.debugFile})`);
      }
    }
    for (const event of ['SessionStart', 'UserPromptSubmit', 'Stop']) {
      check(seen[event] > 0, `the host's log shows no kez ${event} hook; it logged: ${JSON.stringify(seen)}`);
    }
    return seen;
  }

  async end(passed) {
    endAllHosts();
    await this.stub.stop();
    if (!passed) {
      // What the host did with the hooks, for the failure's context.
      this.sessions.forEach((session, index) => {
        const log = fs.existsSync(session.debugFile) ? fs.readFileSync(session.debugFile, 'utf8') : '';
        console.error(`host session ${index + 1}: its hooks, as the host logged them:`);
        hookRuns(log).forEach((run) => console.error(`  ${run.line.slice(run.line.indexOf('] ') + 2)}`));
      });
    }
    if (process.env.KEZ_HOST_KEEP) {
      console.error(`host test: its files are kept in ${this.root}`);
    } else {
      fs.rmSync(this.root, { recursive: true, force: true });
    }
  }
}

// One session: each prompt in turn, then stdin closed. Its id, from the host.
async function playSession(scene, plugins, prompts, extraArgs = []) {
  const session = scene.session(plugins, extraArgs);
  let id = null;
  for (const prompt of prompts) {
    const result = await session.prompt(prompt);
    id = result.session_id ?? id;
  }
  const { code, signal } = await session.close();
  check(code === 0, `the host ended with ${code ?? signal}; stderr: ${session.stderr}`);
  return id;
}

function checkNotice(notice, { name, dir, from, to }) {
  const changelog = path.join(dir, 'CHANGELOG.md');
  check(tagged(notice, 'plugin') === name, `the notice names plugin ${tagged(notice, 'plugin')}, not ${name}:\n${notice}`);
  check(tagged(notice, 'old') === from && tagged(notice, 'new') === to, `the notice is not for ${from} to ${to}:\n${notice}`);
  check(tagged(notice, 'changelog_path') === changelog, `the notice gives the changelog as ${tagged(notice, 'changelog_path')}, not ${changelog}:\n${notice}`);
  check(!notice.includes('$CLAUDE_PLUGIN_ROOT'), `the notice still names $CLAUDE_PLUGIN_ROOT:\n${notice}`);
  check(notice.includes(`The plugin "${name}" was updated from ${from}`), `the notice's sentence does not name ${name}:\n${notice}`);
}

function checkCount(request, count, what) {
  const notices = noticesIn(request);
  check(notices.length === count, `${what}: the model received ${notices.length} notice(s), not ${count}:\n${notices.join('\n')}`);
  return notices;
}

const cases = {
  // The common case: the upgrade lands between sessions. The next session
  // hears of it with its first prompt, and only once.
  async told_with_the_first_prompt_after_an_upgrade(scene) {
    const plugin = scene.plugin('kez-example', '1.1.0');
    const before = await playSession(scene, [plugin], ['before the upgrade']);
    const data = dataFolder(scene.home, 'kez-example');
    check(fs.readFileSync(path.join(data, 'last-seen-version.json'), 'utf8') === '{"version":"1.1.0"}',
      `the first prompt did not record 1.1.0 in ${data}`);
    setManifest(plugin, { version: '1.2.0' });
    const after = await playSession(scene, [plugin], ['first after', 'second after', 'third after']);
    check(after !== before, 'the second session has the first one\'s id');
    scene.requests(before).forEach((r) => checkCount(r, 0, 'the session before the upgrade'));
    const [notice] = checkCount(scene.requestFor('first after'), 1, 'the first prompt after the upgrade');
    checkNotice(notice, { name: 'kez-example', dir: plugin, from: '1.1.0', to: '1.2.0' });
    const last = scene.requests(after).at(-1);
    checkCount(last, 1, 'the last request of the session (told once)');
    scene.checkHooks();
  },

  // An upgrade while a session is open: told at its next prompt, once.
  async told_at_a_later_prompt_when_upgraded_in_place(scene) {
    const plugin = scene.plugin('kez-example', '1.1.0');
    const session = scene.session([plugin]);
    await session.prompt('on 1.1.0');
    setManifest(plugin, { version: '1.2.0' });
    await session.prompt('on 1.2.0');
    const { session_id: id } = await session.prompt('still on 1.2.0');
    const { code } = await session.close();
    check(code === 0, `the host ended with ${code}; stderr: ${session.stderr}`);
    checkCount(scene.requestFor('on 1.1.0'), 0, 'the prompt before the upgrade');
    const [notice] = checkCount(scene.requestFor('on 1.2.0'), 1, 'the prompt after the upgrade');
    checkNotice(notice, { name: 'kez-example', dir: plugin, from: '1.1.0', to: '1.2.0' });
    checkCount(scene.requests(id).at(-1), 1, 'the last request of the session (told once)');
    scene.checkHooks();
  },

  // "Yes, full changelog": the model reads the path the notice gives with
  // its own Read tool, and the changelog comes back.
  async the_model_opens_the_changelog_the_notice_gives(scene) {
    const plugin = scene.plugin('kez-example', '1.1.0');
    await playSession(scene, [plugin], ['before the upgrade']);
    setManifest(plugin, { version: '1.2.0' });
    scene.stub.answer = (request) => {
      const messages = request.body?.messages ?? [];
      const answered = textsOf(messages.at(-1) ?? {}).length > 0 && JSON.stringify(messages.at(-1)).includes('tool_result');
      const notice = noticesIn(request)[0];
      if (notice && !answered) {
        return { toolUse: { name: 'Read', input: { file_path: tagged(notice, 'changelog_path') } } };
      }
      return { text: 'ok' };
    };
    await playSession(scene, [plugin], ['yes, full changelog'], ['--allowedTools', 'Read']);
    const requests = scene.stub.messageRequests();
    const asked = requests.findIndex((r) => noticesIn(r).length > 0);
    check(asked >= 0 && asked + 1 < requests.length, 'no request after the one carrying the notice');
    const result = JSON.stringify(requests[asked + 1].body.messages.at(-1));
    check(result.includes('tool_result'), `the request after the notice carries no tool result: ${result.slice(0, 2000)}`);
    const heading = '## [1.2.0] - 2026-06-01';
    check(fs.readFileSync(path.join(plugin, 'CHANGELOG.md'), 'utf8').includes(heading), 'the changelog lacks its 1.2.0 heading');
    check(textsOf(requests[asked + 1].body.messages.at(-1)).some((t) => t.includes(heading)),
      `the Read of the notice's path did not bring the changelog back: ${result.slice(0, 2000)}`);
    scene.checkHooks();
  },

  // Two plugins that ship kez, upgraded together: each notice names its own
  // plugin and its own changelog.
  async two_plugins_notices_each_name_their_own(scene) {
    const alpha = scene.plugin('alpha', '1.1.0');
    const beta = scene.plugin('beta', '1.0.0');
    await playSession(scene, [alpha, beta], ['before the upgrades']);
    setManifest(alpha, { version: '1.2.0' });
    setManifest(beta, { version: '1.2.0' });
    const id = await playSession(scene, [alpha, beta], ['first after', 'second after']);
    const notices = checkCount(scene.requestFor('first after'), 2, 'the first prompt after the upgrades');
    const byName = Object.fromEntries(notices.map((n) => [tagged(n, 'plugin'), n]));
    check(byName.alpha && byName.beta, `the notices name ${Object.keys(byName)}, not alpha and beta`);
    checkNotice(byName.alpha, { name: 'alpha', dir: alpha, from: '1.1.0', to: '1.2.0' });
    checkNotice(byName.beta, { name: 'beta', dir: beta, from: '1.0.0', to: '1.2.0' });
    checkCount(scene.requests(id).at(-1), 2, 'the last request of the session (each told once)');
    scene.checkHooks();
  },

  // /clear ends a session inside a host process that lives on. With its
  // SessionEnd cut off (the home's lock held past the host's budget), the
  // notice the old session's stop queued still reaches the session after it.
  async the_session_after_a_cut_off_clear_is_told(scene) {
    const plugin = scene.plugin('kez-example', '1.1.0');
    const data = dataFolder(scene.home, 'kez-example');
    // The upgrade lands while the model answers: the stop after it queues.
    scene.stub.answer = (request) => {
      if (textsOf(request.body?.messages ?? []).some((t) => t.includes('during the upgrade'))) {
        setManifest(plugin, { version: '1.2.0' });
      }
      return { text: 'ok' };
    };
    const session = scene.session([plugin]);
    await session.prompt('before the upgrade');
    await session.prompt('during the upgrade');
    const lock = spawn('flock', ['--exclusive', path.join(data, '.kez.lock'), 'sleep', '4'], { stdio: 'ignore', detached: true });
    await new Promise((resolve) => setTimeout(resolve, 300));
    try {
      await session.prompt('/clear', 30_000);
    } finally {
      try {
        process.kill(-lock.pid, 'SIGKILL');
      } catch {
        // Already done.
      }
    }
    const { session_id: after } = await session.prompt('after the clear');
    await session.prompt('after the clear, again');
    const { code } = await session.close();
    check(code === 0, `the host ended with ${code}; stderr: ${session.stderr}`);
    checkCount(scene.requestFor('during the upgrade'), 0, 'the prompt during which the upgrade landed');
    const [notice] = checkCount(scene.requestFor('after the clear'), 1, 'the first prompt after /clear');
    checkNotice(notice, { name: 'kez-example', dir: plugin, from: '1.1.0', to: '1.2.0' });
    checkCount(scene.requests(after).at(-1), 1, 'the last request after /clear (told once)');
    scene.checkHooks({ allowCancelled: (run) => run.event === 'SessionEnd' });
  },
};

async function main() {
  const { values } = parseArgs({
    options: { case: { type: 'string' }, cmake: { type: 'string' }, build: { type: 'string' }, source: { type: 'string' } },
  });
  const play = cases[values.case];
  if (!play || !values.cmake || !values.build || !values.source) {
    console.error(`usage: host_test.mjs --case (${Object.keys(cases).join('|')}) --cmake CMAKE --build DIR --source DIR`);
    return 2;
  }
  let scene = null;
  let passed = false;
  const started = Date.now();
  try {
    const host = findHost(values.source);
    scene = new Scene({ host, cmake: values.cmake, buildDir: values.build }, values.case);
    await scene.begin();
    await play(scene);
    passed = true;
    console.log(`host.${values.case}: passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } catch (e) {
    console.error(`host.${values.case}: FAILED: ${e instanceof Failure ? e.message : e.stack}`);
  } finally {
    endAllHosts();
    await scene?.end(passed);
  }
  return passed ? 0 : 1;
}

process.exitCode = await main();
