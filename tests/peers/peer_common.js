// What the simulated peers share: the command line, the scenario file, the
// JSON-lines log with times in milliseconds since start, and the runner of
// scenario steps.
'use strict';

const fs = require('fs');

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// --name value pairs, the parsed --scenario file and a log writer on --log.
function startPeer() {
  const args = {};
  for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  const scenario = args.scenario ? JSON.parse(fs.readFileSync(args.scenario, 'utf8')) : {};
  const log = fs.openSync(args.log, 'a');
  const started = process.hrtime.bigint();
  const now = () => Number((process.hrtime.bigint() - started) / 1000n) / 1000;
  const write = record => fs.writeSync(log, JSON.stringify({ t: now(), ...record }) + '\n');
  process.on('SIGTERM', () => process.exit(0));
  return { args, scenario, write };
}

// Runs the steps in order. Every peer knows {"wait_ms": N}, {"wait_file":
// PATH} (30 s at most), {"touch": PATH} and {"repeat": N, "every_ms": M,
// "steps": [...], "until_file": PATH} (the rounds end early once PATH exists:
// a flood that goes on until the test has seen its effect, however many of
// its datagrams a loaded machine drops); `act(step)` does the peer's own steps.
async function runSteps(steps, act) {
  for (const step of steps || []) {
    if (step.wait_ms) await sleep(step.wait_ms);
    if (step.wait_file) for (let i = 0; i < 300 && !fs.existsSync(step.wait_file); i++) await sleep(100);
    act(step);
    if (step.repeat) {
      for (let i = 0; i < step.repeat && !(step.until_file && fs.existsSync(step.until_file)); i++) {
        await runSteps(step.steps, act);
        if (step.every_ms) await sleep(step.every_ms);
      }
    }
    if (step.touch) fs.writeFileSync(step.touch, '');
  }
}

module.exports = { startPeer, runSteps, sleep };
