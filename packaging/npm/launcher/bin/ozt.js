#!/usr/bin/env node
'use strict';
// The `ozt` command of the npm package: runs the binary of this machine's platform package
// (one optional dependency per platform, npm installs the one whose os and cpu match) with
// the same arguments and standard streams, and ends the way the binary ended: with its exit
// status, or killed by the same signal.
const { spawn } = require('node:child_process');
const path = require('node:path');

const launcher = require('../package.json');
const platform = `${process.platform}-${process.arch}`;
const packages = Object.keys(launcher.optionalDependencies || {});
const prefix = `${launcher.name}-`;

function fail(lines) {
  process.stderr.write(lines.map((line) => `ozt: ${line}\n`).join(''));
  process.exit(1);
}

function unavailable(why, remedy) {
  const known = packages.map((name) => name.slice(prefix.length)).join(', ');
  fail([
    why,
    ...(remedy ? [remedy] : []),
    `Prebuilt binaries exist for: ${known || 'none'}.`,
    'On any other system, build ozt from source (the Install section of the ozt README:',
    'scripts/build.sh ozt, then cmake --install build) and run that binary instead.',
  ]);
}

// The binaries are linked against the GNU C library; on musl the package would install
// and then fail to start with a bare "not found".
function glibcVersion() {
  if (process.platform !== 'linux') return null;
  if (!process.report) return null;
  // Without this the report resolves the machine's network interfaces: tens of milliseconds.
  process.report.excludeNetwork = true;
  return process.report.getReport().header.glibcVersionRuntime || null;
}

function olderThan(a, b) {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) < (y[i] || 0);
  }
  return false;
}

const wanted = `${prefix}${platform}`;
if (!packages.includes(wanted)) unavailable(`there is no prebuilt ozt for ${platform}.`);

let packageDir;
try {
  packageDir = path.dirname(require.resolve(`${wanted}/package.json`));
} catch {
  unavailable(
    `the package ${wanted} for this machine (${platform}) is not installed.`,
    'npm leaves it out with --omit=optional or --no-optional: install again without them.',
  );
}
const meta = require(path.join(packageDir, 'package.json'));
const needsGlibc = meta.ozt && meta.ozt.glibc;
if (needsGlibc && process.platform === 'linux') {
  const have = glibcVersion();
  if (!have) unavailable(`${wanted} needs the GNU C library ${needsGlibc} or newer; this system has another C library.`);
  if (olderThan(have, needsGlibc)) {
    unavailable(`${wanted} needs the GNU C library ${needsGlibc} or newer; this system has ${have}.`);
  }
}

const binary = path.join(packageDir, 'bin', 'ozt');
const child = spawn(binary, process.argv.slice(2), { stdio: 'inherit' });

// A signal sent to this process (kill, a supervisor, a CI runner's cancel) is meant for ozt,
// which cleans up (its framework dev server, temporary files) and ends. A terminal's Ctrl-C
// reaches both; ozt takes a repeated signal as one.
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGQUIT'];
const forward = (signal) => {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
};
for (const signal of forwarded) process.on(signal, forward);

child.on('error', (err) => fail([`cannot run ${binary}: ${err.message}`]));
child.on('exit', (code, signal) => {
  if (!signal) process.exit(code);
  const number = require('node:os').constants.signals[signal] || 0;
  // Node takes SIGUSR1 as the order to open its debugger on a port: that one, like a signal
  // this process ignores (node ignores SIGPIPE), ends it with the status a shell reports.
  if (signal !== 'SIGUSR1') {
    for (const s of forwarded) process.removeListener(s, forward);
    process.kill(process.pid, signal);
  }
  setTimeout(() => process.exit(128 + number), 100);
});
