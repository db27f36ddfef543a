#!/usr/bin/env python3
"""The npm packages of ozt, made by scripts/npm-pack.sh from this build's binary and installed
offline (no registry) from their .tgz files into a private copy of the demo site, the way a
site developer installs them: `npx ozt` must behave as the build tree's binary does, run with
the libraries bundled in its package, and the launcher must pass arguments, exit statuses and
signals through. Without its platform package the launcher says what to do and fails.

    npm_package_test.py --source SOURCE_ROOT --binary BUILD/ozt
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
WORK = None
SITE = None
TARBALLS = {}
PLATFORM_PACKAGE = "@corvane/ozt-cli-linux-x64"
GLIBC_LIBS = re.compile(
    r"^(linux-vdso\.so\.\d+|ld-linux[-a-z0-9_]*\.so\.\d+|"
    r"(libc|libm|libmvec|libpthread|libdl|librt|libresolv|libanl|libutil)\.so\.[\d.]+)$")


def node_env(**extra):
    env = dict(os.environ)
    env.update(ASTRO_TELEMETRY_DISABLED="1", npm_config_update_notifier="false",
               npm_config_fund="false", npm_config_audit="false")
    env.pop("LD_LIBRARY_PATH", None)
    env.update(extra)
    return env


def run(args, cwd=None, timeout=300, **env):
    return subprocess.run(args, cwd=cwd, env=node_env(**env), capture_output=True, text=True,
                          timeout=timeout)


def check(result):
    if result.returncode != 0:
        raise AssertionError(f"{result.args} exited {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def without_log_times(text):
    """ozt's log records start with the date and time; the rest of the line must match."""
    return re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", text, flags=re.M)


def setUpModule():
    global WORK, SITE
    WORK = tempfile.mkdtemp(prefix="ozt-npm-package-")
    build = os.path.dirname(ARGS.binary)
    packed = check(run(["bash", os.path.join(ARGS.source, "scripts/npm-pack.sh"), "--arch", "x64",
                        "--out", os.path.join(WORK, "npm")], OZT_BUILD_DIR=build))
    version = check(run([ARGS.binary, "--version"])).stdout.split()[-1]
    for name in ("corvane-ozt-cli", "corvane-ozt-cli-linux-x64"):
        TARBALLS[name] = os.path.join(WORK, "npm", f"{name}-{version}.tgz")
        assert os.path.isfile(TARBALLS[name]), f"{TARBALLS[name]} missing\n{packed.stderr}"
    assert re.search(r"linux-x64: runs on GNU C library \d+\.\d+ or newer", packed.stderr), packed.stderr

    check(run(["bash", os.path.join(ARGS.source, "tests/demo/prepare-demo.sh"), ARGS.source,
               os.path.join(build, "test-node", "demo-site-cache"), os.path.join(WORK, "demo")],
              timeout=600))
    SITE = os.path.join(WORK, "demo", "examples", "demo-site")
    # The copy's node_modules are hard links into a cache that other tests share; npm rewrites
    # its record of the installed tree in place, so that one file gets a copy of its own.
    record = os.path.join(SITE, "node_modules", ".package-lock.json")
    if os.path.exists(record):
        shutil.copyfile(record, record + ".own")
        os.replace(record + ".own", record)
    check(run(["npm", "install", "--offline", "--save-dev", "--loglevel=error",
               TARBALLS["corvane-ozt-cli"], TARBALLS["corvane-ozt-cli-linux-x64"]], cwd=SITE))


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


class InstalledPackageTest(unittest.TestCase):
    def launcher(self):
        return os.path.join(SITE, "node_modules", ".bin", "ozt")

    def test_npx_ozt_prints_the_version_and_builds_the_site_as_the_build_tree_binary_does(self):
        # `npx ozt` is the launcher, not a command of another package of the site (the SDK).
        self.assertEqual(os.path.realpath(self.launcher()),
                         os.path.realpath(os.path.join(SITE, "node_modules", "@corvane", "ozt-cli",
                                                       "bin", "ozt.js")))
        direct = check(run([ARGS.binary, "--version"]))
        packaged = check(run(["npx", "--offline", "ozt", "--version"], cwd=SITE))
        self.assertEqual(packaged.stdout, direct.stdout)

        # The framework's own lines carry clock times, coloured when CI is set in the
        # environment; ozt's lines (the compiled content, its digest, routes, fragments) and
        # npm's must be the same.
        def stable(out):
            plain = re.sub(r"\x1b\[[0-9;]*m", "", out)
            return [line for line in plain.splitlines() if not re.match(r"^\d\d:\d\d:\d\d ", line)]

        direct = check(run([ARGS.binary, "build"], cwd=SITE, timeout=600))
        shutil.rmtree(os.path.join(SITE, "dist"))
        packaged = check(run(["npx", "--offline", "ozt", "build"], cwd=SITE, timeout=600))
        self.assertIn("build digest: sha256:", packaged.stdout)
        self.assertEqual(stable(packaged.stdout), stable(direct.stdout))
        self.assertTrue(os.path.isfile(os.path.join(SITE, "dist", "index.html")))

    def test_the_binary_loads_every_library_but_the_c_library_from_its_package(self):
        package = os.path.realpath(os.path.join(SITE, "node_modules", PLATFORM_PACKAGE))
        ldd = check(run(["ldd", os.path.join(package, "bin", "ozt")]))
        self.assertNotIn("not found", ldd.stdout)
        resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", ldd.stdout, flags=re.M))
        bundled = {name: path for name, path in resolved.items() if not GLIBC_LIBS.match(name)}
        # A C++ program with libcurl: at least libstdc++ and libcurl come with it.
        self.assertIn("libstdc++.so.6", bundled)
        self.assertIn("libcurl.so.4", bundled)
        for name, path in bundled.items():
            self.assertEqual(os.path.realpath(path), os.path.join(package, "lib", name))
        # Nothing in the package that the binary does not load.
        self.assertEqual(sorted(os.listdir(os.path.join(package, "lib"))), sorted(bundled))

    def test_arguments_output_and_exit_status_pass_through_unchanged(self):
        cases = [
            ["--version"],
            ["build", "--site-dir", os.path.join(WORK, "no such dir", "x")],
            ["no-such-command", "two words", ""],
            ["content", "--help"],
        ]
        for args in cases:
            with self.subTest(args=args):
                direct = run([ARGS.binary] + args, cwd=SITE)
                packaged = run([self.launcher()] + args, cwd=SITE)
                self.assertEqual(packaged.returncode, direct.returncode)
                self.assertEqual(packaged.stdout, direct.stdout)
                self.assertEqual(without_log_times(packaged.stderr), without_log_times(direct.stderr))

    def test_signals_reach_ozt_and_ozts_death_by_a_signal_is_the_launchers(self):
        # A server that takes the connection and never answers keeps ozt waiting on it.
        with socket.create_server(("127.0.0.1", 0)) as server:
            server.settimeout(60)
            url = f"http://127.0.0.1:{server.getsockname()[1]}"
            for name, send, want in [
                # Sent to the launcher (a supervisor, a CI runner's cancel): ozt ends quietly
                # with 128 + 15, as it does when it gets the signal itself.
                ("SIGTERM to the launcher", lambda launcher, ozt: launcher.send_signal(signal.SIGTERM), 143),
                # ozt killed by a signal (the kernel's out-of-memory killer): the launcher dies
                # by the same signal.
                ("SIGKILL to ozt", lambda launcher, ozt: os.kill(ozt, signal.SIGKILL), -signal.SIGKILL),
                # Node opens its debugger on SIGUSR1; the launcher must not, and ends with the
                # status a shell gives the signal.
                ("SIGUSR1 to ozt", lambda launcher, ozt: os.kill(ozt, signal.SIGUSR1), 128 + signal.SIGUSR1),
            ]:
                with self.subTest(name):
                    launcher = subprocess.Popen([self.launcher(), "branch", "list", "--api-url", url],
                                                cwd=SITE, env=node_env(), stdout=subprocess.DEVNULL,
                                                stderr=subprocess.PIPE, text=True)
                    try:
                        connection, _ = server.accept()
                        ozt = self.child_of(launcher.pid)
                        send(launcher, ozt)
                        _, err = launcher.communicate(timeout=60)
                        connection.close()
                        self.assertEqual(launcher.returncode, want, err)
                        self.assertNotIn("Debugger", err)
                    finally:
                        if launcher.poll() is None:
                            launcher.kill()
                            launcher.wait()

    @staticmethod
    def child_of(pid):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
            time.sleep(0.05)
        raise AssertionError(f"process {pid} started no child")


def new_project(name, *npm_args):
    project = os.path.join(WORK, name)
    os.makedirs(project)
    with open(os.path.join(project, "package.json"), "w") as f:
        f.write(f'{{ "name": "{name}", "private": true }}\n')
    check(run(["npm", "install", "--offline", "--loglevel=error", *npm_args], cwd=project))
    return project


class LauncherRefusalTest(unittest.TestCase):
    def test_the_launcher_without_its_platform_package_names_the_platforms_and_fails(self):
        project = new_project("no-binary", "--omit=optional", TARBALLS["corvane-ozt-cli"])
        self.assertFalse(os.path.exists(os.path.join(project, "node_modules", PLATFORM_PACKAGE)))
        result = run(["npx", "--offline", "ozt", "--version"], cwd=project)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertIn(f"the package {PLATFORM_PACKAGE} for this machine (linux-x64) is not installed",
                      result.stderr)
        self.assertIn("Prebuilt binaries exist for: linux-x64.", result.stderr)
        self.assertIn("build ozt from source", result.stderr)

    def test_the_launcher_refuses_a_c_library_older_than_the_package_needs(self):
        project = new_project("glibc", TARBALLS["corvane-ozt-cli"], TARBALLS["corvane-ozt-cli-linux-x64"])
        meta_path = os.path.join(project, "node_modules", PLATFORM_PACKAGE, "package.json")
        with open(meta_path) as f:
            meta = json.load(f)
        have = os.confstr("CS_GNU_LIBC_VERSION").split()[-1]
        major, minor = (int(part) for part in have.split(".")[:2])
        # Versions compare by number: 2.4 is older than 2.36.
        for needs, runs in [("2.4", True), (have, True), (f"{major}.{minor + 1}", False),
                            (f"{major + 1}.0", False)]:
            with self.subTest(needs=needs):
                meta["ozt"]["glibc"] = needs
                with open(meta_path, "w") as f:
                    json.dump(meta, f)
                result = run([os.path.join(project, "node_modules", ".bin", "ozt"), "--version"], cwd=project)
                if runs:
                    self.assertEqual((result.returncode, result.stdout), (0, check(run([ARGS.binary, "--version"])).stdout))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(f"needs the GNU C library {needs} or newer; this system has {have}.",
                                  result.stderr)
                    self.assertIn("build ozt from source", result.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--binary", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.realpath(ARGS.source)
    ARGS.binary = os.path.realpath(ARGS.binary)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
