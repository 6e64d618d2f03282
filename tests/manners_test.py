#!/usr/bin/python3
"""How ./build.sh (its signing), ./verify.sh, ./disc.sh's parser and
./test.sh behave on the command line: each path's exit code from the one
table (release/cli.py), a stop by SIGHUP, SIGINT or SIGTERM at several
moments (one line, the signal's status, no traceback, no process left, the
earlier outputs intact), a closed or broken standard output and a full
standard error, one build at a time, and the lines that name a cause that
another layer words otherwise (git's ownership refusal).

build.sh runs in a copy of the tools (build.sh, tools/, release/) whose
cmake is a stand-in that installs the programs of BIN_DIR; a stand-in
openssl, osslsigncode or cmake that waits marks the moment a signal is sent.

  manners_test.py BIN_DIR    (the build's program folder)
"""

import errno
import fcntl
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import throwaway_pki  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import cli  # noqa: E402
import disc  # noqa: E402

BIN_DIR = None
PROGRAMS = ("Corvanta.exe", "Marlisset.exe")
EPOCH = "1700000000"
SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
# How long a stopped tool may take to end; a hang is far longer.
END_SECONDS = 60


def stand_in(folder, name, body):
    """An executable shell script called name in folder."""
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


def waiting(folder, name, marker):
    """A stand-in that writes its process id to marker and waits."""
    return stand_in(folder, name, f"echo $$ >'{marker}'\nexec sleep 300\n")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def run(args, env=None, cwd=None, timeout=300, **streams):
    streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **streams}
    done = subprocess.run(args, env=env, cwd=cwd, timeout=timeout, text=True, errors="replace", **streams)
    return done.returncode, done.stdout or "", done.stderr or ""


class Case(unittest.TestCase):

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="launcher-manners-test-")
        self.root = Path(self._temp.name)
        self.tmp = self.root / "tmp"
        self.tmp.mkdir()
        self.bin = self.root / "bin"
        self.bin.mkdir()

    def tearDown(self):
        self._temp.cleanup()

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_") and k != cli.QUIET_STOP}
        env.update(PATH=f"{self.bin}:{env['PATH']}", TMPDIR=str(self.tmp), LC_ALL="C",
                   SOURCE_DATE_EPOCH=EPOCH, **extra)
        return env

    def stop(self, args, signum, marker, env, cwd=None):
        """Starts args, sends signum once the stand-in has written marker (to
        the tool alone, or for SIGINT to its process group, as Ctrl-C does),
        and returns its status and standard error; asserts that it ended in
        time and that the stand-in ended with it."""
        errors = self.root / "stderr"
        with open(errors, "w") as err:
            process = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err, start_new_session=True)
        try:
            deadline = time.monotonic() + 240
            while not (marker.exists() and marker.read_text().strip()):
                self.assertIsNone(process.poll(), f"ended before the moment: {errors.read_text()}")
                self.assertLess(time.monotonic(), deadline, "the moment never came")
                time.sleep(0.05)
            pid = int(marker.read_text())
            if signum == signal.SIGINT:
                os.killpg(process.pid, signum)
            else:
                process.send_signal(signum)
            status = process.wait(timeout=END_SECONDS)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        for _ in range(100):
            if not alive(pid):
                break
            time.sleep(0.05)
        self.assertFalse(alive(pid), "what the tool started still runs")
        return status, errors.read_text(errors="replace")

    def assert_stopped(self, tool, signum, status, errors):
        name = signal.Signals(signum).name
        self.assertEqual(status, cli.STOPPED[signum], errors)
        self.assertNotIn("Traceback", errors)
        told = [line for line in errors.splitlines() if "stopped" in line]
        self.assertEqual(len(told), 1, errors)
        self.assertTrue(told[0].startswith(f"{tool}: stopped by {name}"), errors)


class BuildTest(Case):
    """build.sh in a copy of the tools, its build a stand-in."""

    @classmethod
    def setUpClass(cls):
        cls.pki = throwaway_pki.Pki()

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def setUp(self):
        super().setUp()
        self.copy = self.root / "checkout"
        self.copy.mkdir()
        shutil.copy2(REPO / "build.sh", self.copy)
        for folder in ("tools", "release"):
            shutil.copytree(REPO / folder, self.copy / folder, ignore=shutil.ignore_patterns("__pycache__"))
        self.reached = self.root / "cmake-reached"
        self.installing_cmake()
        # An earlier build in dist/, which nothing but a whole new one may replace.
        dist = self.copy / "dist"
        for arch in ("x86", "x64"):
            (dist / arch).mkdir(parents=True)
            for program in PROGRAMS:
                (dist / arch / program).write_bytes(b"earlier " + program.encode())
        (dist / "SHA256SUMS").write_text("earlier sums\n")
        (dist / "BUILDINFO").write_text("Commit: earlier\n")
        self.earlier = self.dist_content()

    def installing_cmake(self, on_build=""):
        """A cmake that builds nothing (or runs on_build for --build) and
        installs BIN_DIR's programs."""
        stand_in(self.bin, "cmake", f"""echo "$@" >>'{self.reached}'
if [ "$1" = --build ]; then {on_build or ':'}; fi
if [ "$1" = --install ]; then mkdir -p "$4" && cp '{BIN_DIR}/Corvanta.exe' '{BIN_DIR}/Marlisset.exe' "$4/"; fi
""")

    def dist_content(self):
        dist = self.copy / "dist"
        return {str(p.relative_to(dist)): p.read_bytes() for p in sorted(dist.rglob("*")) if p.is_file()}

    def build(self, *args, settings=None, timeout=300, **streams):
        return run([str(self.copy / "build.sh"), *args], env=self.env(**(settings or {})), cwd=self.root,
                   timeout=timeout, **streams)

    def key_file(self, p12=None, password=None):
        return {"SIGN_PKCS12": str(p12 or self.pki.signer_p12),
                "SIGN_PASSWORD_FILE": str(password or self.pki.password_file)}

    def assert_dist_as_before(self, out):
        self.assertEqual(self.dist_content(), self.earlier, out)
        self.assertFalse((self.copy / "dist" / ".build-new").exists(), out)
        self.assertFalse((self.copy / "dist" / "BUILDINFO.part").exists(), out)
        self.assertEqual(list(self.tmp.iterdir()), [], "a temporary folder was left")

    def assert_dist_new(self, out, signed):
        content = self.dist_content()
        self.assertEqual(sorted(content), ["BUILDINFO", "SHA256SUMS", "x64/Corvanta.exe", "x64/Marlisset.exe",
                                           "x86/Corvanta.exe", "x86/Marlisset.exe"], out)
        self.assertEqual("Signer-Certificate-SHA256" in content["BUILDINFO"].decode(), signed, out)
        self.assertEqual(content["x86/Corvanta.exe"] != (BIN_DIR / "Corvanta.exe").read_bytes(), signed, out)

    # ------------------------------------------------------------ exit codes

    def test_each_path_exits_with_its_code_from_the_one_table(self):
        wrong = self.root / "wrong-password.txt"
        wrong.write_text("not the password\n")
        # arguments, settings, exit code, whether cmake is reached, dist/ afterwards (None: as before)
        rows = [
            (["--help"], {}, cli.OK, False, None),
            (["--version"], {}, cli.OK, False, None),
            (["--bogus"], {}, cli.TROUBLE, False, None),
            (["--hlep"], {}, cli.TROUBLE, False, None),
            (["a", "b"], {}, cli.TROUBLE, False, None),
            ([], {"SING_PKCS12": str(self.pki.signer_p12)}, cli.TROUBLE, False, None),
            ([], self.key_file(p12=self.pki.ca), cli.TROUBLE, False, None),
            ([], self.key_file(password=wrong), cli.FINDING, True, None),
            ([], self.key_file(p12=self.pki.expired_p12), cli.FINDING, True, None),
            ([], {}, cli.OK, True, "unsigned"),
            ([], self.key_file(), cli.OK, True, "signed"),
        ]
        for args, settings, code, reached, after in rows:
            with self.subTest(args=args, settings=sorted(settings)):
                self.reached.unlink(missing_ok=True)
                status, out, errors = self.build(*args, settings=settings)
                self.assertEqual(status, code, out + errors)
                self.assertEqual(self.reached.exists(), reached, out + errors)
                self.assertNotIn("Traceback", errors)
                if args == ["--hlep"]:
                    self.assertIn("(did you mean --help?)", errors)
                if after is None:
                    self.assert_dist_as_before(out + errors)
                else:
                    self.assert_dist_new(out + errors, after == "signed")
                    # The next row begins from an earlier build again.
                    shutil.rmtree(self.copy / "dist")
                    self.setUp_dist()

    def setUp_dist(self):
        dist = self.copy / "dist"
        for name, data in self.earlier.items():
            (dist / name).parent.mkdir(parents=True, exist_ok=True)
            (dist / name).write_bytes(data)

    def test_help_names_the_exit_codes(self):
        status, out, _ = self.build("--help")
        self.assertEqual(status, 0)
        for code in (0, 1, 2, 129, 130, 143):
            self.assertRegex(out, rf"(?m)^  {code} ")

    def test_a_failed_build_exits_2_and_leaves_dist_as_it_was(self):
        stand_in(self.bin, "cmake", "exit 1\n")
        status, out, errors = self.build()
        self.assertEqual(status, cli.TROUBLE, out + errors)
        self.assert_dist_as_before(out + errors)

    # ------------------------------------------------------------ one build at a time

    def test_a_second_build_is_refused_at_once(self):
        lock = self.copy / "build" / "build.lock"
        lock.parent.mkdir()
        holder = subprocess.Popen(["flock", str(lock), "sleep", "300"], start_new_session=True)
        try:
            while not lock.exists():
                time.sleep(0.05)
            time.sleep(0.3)
            started = time.monotonic()
            status, out, errors = self.build(timeout=60)
            took = time.monotonic() - started
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        self.assertEqual(status, cli.FINDING, out + errors)
        self.assertEqual([line for line in errors.splitlines() if line], [
            "build.sh: another build of this checkout is running (./build.sh, or the reference build of ./verify.sh; "
            "it holds build/build.lock); nothing was done"])
        self.assertFalse(self.reached.exists())
        self.assert_dist_as_before(out + errors)
        # Nothing was waited for: far less than a build's wait.
        self.assertLess(took, 30)
        # Once the first has ended, a build runs.
        self.assertEqual(self.build()[0], cli.OK)

    # ------------------------------------------------------------ signals

    def test_a_stop_at_any_moment_leaves_dist_as_it_was(self):
        marker = self.root / "moment"
        moments = {
            "building": lambda: self.installing_cmake(f"echo $$ >'{marker}'; exec sleep 300"),
            "reading the key file": lambda: waiting(self.bin, "openssl", marker),
            "signing": lambda: waiting(self.bin, "osslsigncode", marker),
        }
        for moment, make in moments.items():
            for signum in SIGNALS:
                with self.subTest(moment=moment, signal=signum.name):
                    marker.unlink(missing_ok=True)
                    for name in ("openssl", "osslsigncode"):
                        (self.bin / name).unlink(missing_ok=True)
                    self.installing_cmake()
                    make()
                    status, errors = self.stop([str(self.copy / "build.sh")], signum, marker,
                                               self.env(**self.key_file()), cwd=self.root)
                    self.assert_stopped("build.sh", signum, status, errors)
                    self.assert_dist_as_before(errors)
                    # The lock went with it.
                    lock = subprocess.run(["flock", "-n", str(self.copy / "build" / "build.lock"), "true"])
                    self.assertEqual(lock.returncode, 0, "the lock is still held")

    def test_the_signing_step_run_alone_stops_with_every_program_as_it_was(self):
        marker = self.root / "moment"
        folder = self.root / "programs"
        folder.mkdir()
        programs = [folder / p for p in PROGRAMS]
        for moment in ("openssl", "osslsigncode"):
            for signum in SIGNALS:
                with self.subTest(moment=moment, signal=signum.name):
                    marker.unlink(missing_ok=True)
                    for name in ("openssl", "osslsigncode"):
                        (self.bin / name).unlink(missing_ok=True)
                    waiting(self.bin, moment, marker)
                    for program in programs:
                        shutil.copy(BIN_DIR / program.name, program)
                    status, errors = self.stop(["/usr/bin/python3", str(self.copy / "release" / "sign_programs.py"),
                                                *map(str, programs)], signum, marker, self.env(**self.key_file()))
                    self.assert_stopped("sign_programs.py", signum, status, errors)
                    for program in programs:
                        self.assertEqual(program.read_bytes(), (BIN_DIR / program.name).read_bytes())
                    self.assertEqual(sorted(p.name for p in folder.iterdir()), sorted(PROGRAMS))
                    self.assertEqual(list(self.tmp.iterdir()), [], "a temporary folder was left")

    # ------------------------------------------------------------ streams

    def test_lines_that_cannot_be_written_leave_the_build_done(self):
        rows = [
            ("standard output closed", {"stdout": None}),
            ("standard output's reader gone", {"stdout": "broken"}),
            ("standard output full", {"stdout": "full"}),
            ("standard error full", {"stderr": "full"}),
        ]
        for name, streams in rows:
            with self.subTest(name):
                self.setUp_dist_fresh()
                status, errors = self.streamed([str(self.copy / "build.sh")], streams, self.env(), cwd=self.root)
                self.assertEqual(status, cli.OK, errors)
                self.assertNotIn("Traceback", errors)
                self.assert_dist_new(errors, signed=False)

    def setUp_dist_fresh(self):
        shutil.rmtree(self.copy / "dist")
        self.setUp_dist()

    def streamed(self, args, streams, env, cwd=None):
        return streamed(self.root, args, streams, env, cwd)


def streamed(root, args, streams, env, cwd=None):
    """Runs args with standard output closed ("stdout": None), a pipe whose
    reader has gone ("broken") or /dev/full, and standard error the same or a
    file; its status and what reached standard error."""
    errors = root / "stderr"
    errors.unlink(missing_ok=True)
    stdout = streams.get("stdout", "null")
    to_err = "2>/dev/full" if streams.get("stderr") == "full" else f"2>'{errors}'"
    command = " ".join(f"'{a}'" for a in args)
    if stdout == "broken":
        # A reader that has gone before the first line: true ends at once.
        script = f"{{ sleep 0.2; {command} {to_err}; }} | true; exit ${{PIPESTATUS[0]}}"
    else:
        script = f"{command} {({None: '>&-', 'full': '>/dev/full'}).get(stdout, '>/dev/null')} {to_err}"
    status = subprocess.run(["bash", "-c", script], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            timeout=300).returncode
    return status, errors.read_text(errors="replace") if errors.exists() else ""


class VerifyTest(Case):
    """verify.sh: its exit codes, a stop while a reference is built, its streams."""

    def test_each_path_exits_with_its_code_from_the_one_table(self):
        text = self.root / "notes.txt"
        text.write_text("not a program\n")
        # A named pipe that nothing writes: refused unread, never waited on.
        pipe = self.root / "buildinfo.pipe"
        os.mkfifo(pipe)
        rows = [
            (["--help"], cli.OK),
            (["--version"], cli.OK),
            (["--sinegr", "x", str(text)], cli.TROUBLE),
            ([], cli.TROUBLE),
            (["--sha256", "nothex", str(text)], cli.TROUBLE),
            (["--ca", str(self.root / "none.pem"), str(text)], cli.TROUBLE),
            (["--commit", "nosuchcommit", str(text)], cli.TROUBLE),
            (["--buildinfo", str(self.root / "none"), str(text)], cli.TROUBLE),
            (["--buildinfo", str(pipe), str(text)], cli.TROUBLE),
            ([str(text)], cli.FINDING),
        ]
        for args, code in rows:
            with self.subTest(args=args):
                status, out, errors = run([str(REPO / "verify.sh"), *args], env=self.env())
                self.assertEqual(status, code, out + errors)
                self.assertNotIn("Traceback", errors)
        status, out, errors = run([str(REPO / "verify.sh"), "--sinegr", "x"], env=self.env())
        self.assertIn("(did you mean --signer?)", errors)
        self.assertEqual(run([str(REPO / "verify.sh"), "--version"], env=self.env())[1].split()[0], "verify.sh")

    def test_help_ends_with_the_verdicts_and_the_exit_codes(self):
        import findings
        out = run([str(REPO / "verify.sh"), "--help"], env=self.env())[1]
        verdicts = out[out.index("verdicts,"):out.index("exit codes:")]
        self.assertEqual([line.split(":")[0].removesuffix(" (fails)").strip()
                          for line in verdicts.splitlines()[1:] if line.strip()], list(findings.KINDS))
        for code in (0, 1, 2, 129, 130, 143):
            self.assertRegex(out[out.index("exit codes:"):], rf"(?m)^  {code} ")

    def test_a_stop_while_a_commit_is_checked_out_or_removed_leaves_no_worktree(self):
        """git stopped while it adds the commit's worktree: what it
        registered goes with the stop (here the worktree is added whole and
        git then waits, so that the stop finds it registered); and stopped
        while it removes it, at the run's end: the removal is made whole."""
        marker = self.root / "moment"
        git = shutil.which("git")
        adding = f'if [ "$1 $2" = "worktree add" ]; then "{git}" "$@" || exit; ' \
            f"echo $$ >'{marker}'; exec sleep 300; fi\nexec \"{git}\" \"$@\"\n"
        # The first removal waits before it does anything; the next is git's.
        removing = f'if [ "$1 $2" = "worktree remove" ] && [ ! -e \'{marker}\' ]; then ' \
            f"echo $$ >'{marker}'; exec sleep 300; fi\nexec \"{git}\" \"$@\"\n"
        program = BIN_DIR / "Corvanta.exe"
        for (moment, script), signum in itertools.product((("adding", adding), ("removing", removing)), SIGNALS):
            with self.subTest(moment, signal=signum.name):
                stand_in(self.bin, "git", script)
                marker.unlink(missing_ok=True)
                status, errors = self.stop([str(REPO / "verify.sh"), "--commit", "HEAD", str(program)], signum,
                                           marker, self.env())
                self.assert_stopped("verify.sh", signum, status, errors)
                self.assertEqual(list(self.tmp.iterdir()), [], "a temporary folder was left")
                worktrees = subprocess.run([git, "-C", str(REPO), "worktree", "list", "--porcelain"],
                                           capture_output=True, text=True, check=True).stdout
                self.assertNotIn(str(self.tmp), worktrees)

    def test_a_stop_while_a_reference_is_built_ends_it_and_its_worktree(self):
        marker = self.root / "moment"
        waiting(self.bin, "cmake", marker)
        program = BIN_DIR / "Corvanta.exe"
        for name, args in (("the checkout's build", []), ("a commit's build in a worktree", ["--commit", "HEAD"])):
            for signum in SIGNALS:
                with self.subTest(name, signal=signum.name):
                    marker.unlink(missing_ok=True)
                    status, errors = self.stop([str(REPO / "verify.sh"), *args, str(program)], signum, marker,
                                               self.env())
                    self.assert_stopped("verify.sh", signum, status, errors)
                    self.assertEqual(list(self.tmp.iterdir()), [], "a temporary folder was left")
                    worktrees = subprocess.run(["git", "-C", str(REPO), "worktree", "list", "--porcelain"],
                                               capture_output=True, text=True, check=True).stdout
                    self.assertNotIn(str(self.tmp), worktrees)

    def test_a_stop_while_a_signature_is_read_ends_the_reference_build_at_once(self):
        """The stop lands in the block that runs beside the build (the
        signature's reading), not in the wait after it: the build's tools
        end then too, and are not waited for."""
        moment = self.root / "build's moment"
        script = f"""
import os, signal, sys, time
sys.path.insert(0, {str(REPO / "release")!r})
import cli, references, runner

class SlowBuild:
    building = references.References.building

    def program(self, name, arch):
        runner.run(["sh", "-c", 'echo started >"$0"; sleep 10; echo ended >"$0"', {str(moment)!r}], 60)

try:
    with SlowBuild().building("x64"):
        while not os.path.exists({str(moment)!r}):
            time.sleep(0.01)
        raise cli.Stopped(signal.SIGTERM)
except cli.Stopped:
    print("stopped")
"""
        status, out, errors = run([sys.executable, "-c", script], env=self.env(), timeout=60)
        self.assertEqual((status, out), (0, "stopped\n"), errors)
        self.assertEqual(moment.read_text(), "started\n", "the build was waited for, not ended")

    def test_a_reference_build_that_fails_is_a_finding_with_its_log(self):
        """The checkout's build is asked for as verify.sh starts, while its
        modules load; one that fails there is made again with its log, and
        the file's verdict names it. A usage error ends a build asked for
        ahead."""
        calls = self.root / "cmake-calls"
        stand_in(self.bin, "cmake", f"echo \"$@\" >>'{calls}'\necho 'a compile error' >&2\nexit 1\n")
        status, out, errors = run([str(REPO / "verify.sh"), "--json", str(BIN_DIR / "Corvanta.exe")], env=self.env())
        report = json.loads(out)
        self.assertEqual((status, report["verdict"]), (cli.FINDING, "FAILED"), errors)
        self.assertIn("file.reference-unavailable", [f["code"] for f in report["findings"]])
        self.assertIn("a compile error", errors)
        self.assertGreaterEqual(calls.read_text().count("--preset"), 2, "not asked for again with its log")
        marker = self.root / "moment"
        waiting(self.bin, "cmake", marker)
        status, out, errors = run([str(REPO / "verify.sh"), "--sinegr", "x", str(BIN_DIR / "Corvanta.exe")],
                                  env=self.env())
        self.assertEqual(status, cli.TROUBLE, errors)
        if marker.exists():
            pid = int(marker.read_text())
            for _ in range(100):
                if not alive(pid):
                    break
                time.sleep(0.05)
            self.assertFalse(alive(pid), "the build asked for ahead still runs")

    def test_a_reference_build_waits_for_the_build_that_holds_the_checkouts_lock(self):
        """Two builds never write into one build folder at once: the
        reference build takes build/build.lock as build.sh does, and waits
        for another build that holds it."""
        calls = self.root / "cmake-calls"
        stand_in(self.bin, "cmake", f"echo \"$@\" >>'{calls}'\nexec cmake.real \"$@\"\n")
        (self.bin / "cmake.real").symlink_to(shutil.which("cmake"))
        (REPO / "build").mkdir(exist_ok=True)
        with open(REPO / "build" / "build.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            process = subprocess.Popen([str(REPO / "verify.sh"), "--json", str(BIN_DIR / "Corvanta.exe")],
                                       env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            time.sleep(3)
            held = calls.read_text() if calls.exists() else ""
            fcntl.flock(lock, fcntl.LOCK_UN)
            out, errors = process.communicate(timeout=300)
        self.assertNotIn("--build", held, "built while another build held the lock")
        self.assertIn("--build", calls.read_text())
        self.assertIn(json.loads(out)["verdict"], ("MATCHES", "DIFFERS"), errors)

    def test_the_value_of_an_option_is_never_taken_for_a_program_ahead(self):
        """What verify.sh asks for ahead is for the programs it is given:
        a value of an option, even one that begins as a PE program of the
        other architecture, is no file to look at (a device, a pipe)."""
        calls = self.root / "cmake-calls"
        stand_in(self.bin, "cmake", f"echo \"$@\" >>'{calls}'\n")
        program = BIN_DIR / "Corvanta.exe"
        data = program.read_bytes()
        pe = int.from_bytes(data[0x3C:0x40], "little")
        ours = {0x014C: "x86", 0x8664: "x64"}[int.from_bytes(data[pe + 4:pe + 6], "little")]
        other = {"x86": "x64", "x64": "x86"}[ours]
        header = bytearray(0x100)
        header[:2], header[0x3C:0x40] = b"MZ", (0x40).to_bytes(4, "little")
        header[0x40:0x46] = b"PE\0\0" + {"x86": 0x014C, "x64": 0x8664}[other].to_bytes(2, "little")
        lookalike = self.root / "other.exe"
        lookalike.write_bytes(bytes(header))
        for option in ("--ca", "--tsa-ca", "--signer", "--sha256", "--tsa"):
            with self.subTest(option):
                calls.unlink(missing_ok=True)
                status, out, errors = run([str(REPO / "verify.sh"), option, str(lookalike), str(program)],
                                          env=self.env())
                self.assertEqual(status, cli.TROUBLE, out + errors)
                asked = calls.read_text() if calls.exists() else ""
                self.assertNotIn(f"--preset {other}", asked)
        calls.unlink(missing_ok=True)
        run([str(REPO / "verify.sh"), str(lookalike), str(program)], env=self.env())
        self.assertIn(f"--preset {other}", calls.read_text(), "a program given is not built ahead")

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "_many", None):
            cls._many.cleanup()

    def many_names_image(self, count):
        """An image made by disc.sh of the children and count files of one
        byte in one folder, files/many; made once for the tests that read it."""
        made = getattr(type(self), "_many_images", {})
        if count in made:
            return made[count]
        if not getattr(type(self), "_many", None):
            type(self)._many = tempfile.TemporaryDirectory(prefix="launcher-manners-many-")
        place = Path(type(self)._many.name) / str(count)
        place.mkdir()
        product = place / "Pellquin"
        child = (BIN_DIR / "stand_in_child.exe").read_bytes()
        for path in disc.CHILDREN:
            target = product.joinpath(*path.split("\\"))
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(child)
        many = product / "files" / "many"
        many.mkdir()
        for i in range(count):
            (many / f"n{i:05d}").write_bytes(b"x")
        image = place / "many.iso"
        status, out, errors = run([str(REPO / "disc.sh"), "--launchers", str(BIN_DIR), "--label", "Pellquin", "-o",
                                   str(image), str(product)], env=self.env())
        self.assertEqual(status, 0, out + errors)
        type(self)._many_images = {**made, count: image}
        return image

    def test_a_full_work_folder_is_named_as_the_cause(self):
        """Making the image again in a temporary folder that fills up: the
        line names the folder's error, not a fault of the check."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        image = self.many_names_image(20000)
        small = self.root / "small-tmp"
        small.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(small)],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        try:
            status, out, errors = run([str(REPO / "verify.sh"), "--json", str(image)],
                                      env={**self.env(), "TMPDIR": str(small)})
        finally:
            subprocess.run(["umount", "-l", str(small)], check=True)
        report = json.loads(out)
        made = [f for f in report["findings"] if f["code"] == "image.not-remade"]
        self.assertEqual(len(made), 1, out + errors)
        self.assertIn(os.strerror(errno.ENOSPC), made[0]["fields"]["why"])

    def test_a_stop_while_an_image_is_made_again_leaves_nothing(self):
        """A stop while the image's product tree is laid out for xorriso: the
        laying out ends before its folder is removed; no traceback."""
        image = self.many_names_image(20000)
        for signum in SIGNALS:
            with self.subTest(signal=signum.name):
                errors_file = self.root / "stderr"
                with open(errors_file, "w") as err:
                    process = subprocess.Popen([str(REPO / "verify.sh"), str(image)], env=self.env(),
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                               start_new_session=True)
                deadline = time.monotonic() + 120
                while not list(self.tmp.glob("launcher-verify-*/remake/product/files/many")):
                    self.assertIsNone(process.poll(), errors_file.read_text())
                    self.assertLess(time.monotonic(), deadline, "the moment never came")
                    time.sleep(0.01)
                process.send_signal(signum)
                status = process.wait(timeout=END_SECONDS)
                self.assert_stopped("verify.sh", signum, status, errors_file.read_text())
                self.assertEqual(list(self.tmp.iterdir()), [], "a temporary folder was left")

    def test_lines_that_cannot_be_written_are_trouble_without_a_traceback(self):
        text = self.root / "notes.txt"
        text.write_text("not a program\n")
        args = [str(REPO / "verify.sh"), str(text)]
        rows = [
            ("standard output closed", {"stdout": None}, cli.TROUBLE),
            ("standard output's reader gone", {"stdout": "broken"}, cli.TROUBLE),
            ("standard output full", {"stdout": "full"}, cli.TROUBLE),
            ("standard error full", {"stderr": "full"}, cli.FINDING),
        ]
        for name, streams, code in rows:
            with self.subTest(name):
                status, errors = streamed(self.root, args, streams, self.env())
                self.assertEqual(status, code, errors)
                self.assertNotIn("Traceback", errors)
        # A usage error whose line cannot be written is still one.
        status, _ = streamed(self.root, [str(REPO / "verify.sh"), "--bogus", str(text)], {"stderr": "full"},
                             self.env())
        self.assertEqual(status, cli.TROUBLE)

    def test_a_checkout_that_another_user_owns_is_named_as_such(self):
        copy = self.root / "owned"
        copy.mkdir()
        shutil.copy2(REPO / "verify.sh", copy)
        for folder in ("tools", "release"):
            shutil.copytree(REPO / folder, copy / folder, ignore=shutil.ignore_patterns("__pycache__"))
        git = ["git", "-C", str(copy), "-c", "user.name=t", "-c", "user.email=t@invalid"]
        subprocess.run([*git, "init", "-q"], check=True)
        subprocess.run([*git, "add", "-A"], check=True)
        subprocess.run([*git, "commit", "-qm", "t"], check=True)
        if os.geteuid() != 0:
            self.skipTest("only root can give the copy to another user here")
        for path in [copy, *copy.rglob("*")]:
            os.lchown(path, 65534, 65534)
        env = {k: v for k, v in self.env().items() if k != "SOURCE_DATE_EPOCH"}
        hint = f"git config --global --add safe.directory {copy}"
        status, out, errors = run(["/usr/bin/python3", str(copy / "release" / "release_date.py")], env=env)
        self.assertEqual(status, 1, errors)
        self.assertIn("dubious ownership", errors)
        self.assertIn(hint, errors)
        status, out, errors = run([str(copy / "verify.sh"), str(BIN_DIR / "Corvanta.exe")], env=env)
        self.assertEqual(status, cli.TROUBLE, errors)
        self.assertIn("dubious ownership", errors)
        self.assertIn(hint, errors)


class ToolWordsTest(Case):
    """A tool that ends with words of its own (sys.exit("…")) says them."""

    def test_a_refusal_in_words_is_written_and_exits_2(self):
        # The signing step's BUILDINFO line for a program that is not signed.
        status, out, errors = run(["/usr/bin/python3", str(REPO / "release" / "buildinfo.py"), "signer",
                                   str(BIN_DIR / "Corvanta.exe")], env=self.env())
        self.assertEqual((status, out), (cli.TROUBLE, ""))
        self.assertIn("Corvanta.exe", errors)


class StopTest(Case):
    """A stop that Python swallows where it lands (a hook that runs at fork,
    a finalizer) still ends the run as stopped, without a word of it."""

    def test_a_stop_raised_in_a_finalizer_ends_the_run_as_stopped(self):
        # Each tool's run (cli.run), and disc.sh's own handling (disc_stop),
        # whose run checks at its end for a stop that was swallowed.
        runs = {"cli": """
def main():
    Finalized()
    print("done")
    return 0

cli.run(main, "tool")
""", "disc_stop": """
disc_stop.catch()
Finalized()
try:
    disc_stop.raise_swallowed()
    print("done")
except cli.Stopped as stop:
    print("stopped by", stop.signum)
"""}
        cases = (("cli", signal.SIGINT, cli.STOPPED[signal.SIGINT], "done\n", "tool: stopped by SIGINT\n"),
                 ("disc_stop", signal.SIGTERM, 0, f"stopped by {int(signal.SIGTERM)}\n", None))
        for name, signum, expected, printed, told in cases:
            with self.subTest(name):
                script = f"""
import os, signal, sys
sys.path.insert(0, {str(REPO / "release")!r})
import cli, disc_stop

class Finalized:
    def __del__(self):
        os.kill(os.getpid(), {int(signum)})
""" + runs[name]
                status, out, errors = run(["/usr/bin/python3", "-c", script], env=self.env())
                self.assertEqual((status, out), (expected, printed), errors)
                if told is not None:
                    self.assertEqual(errors, told)

class DiscArgumentsTest(Case):
    """disc.sh's parser: each path's exit code and the line that names why."""

    def test_each_argument_path_exits_with_its_code(self):
        product = self.root / "product"
        product.mkdir()
        gone = self.root / "gone"
        gone.mkdir()
        # args, started in, exit code, words its last line holds
        rows = [
            (["--help"], None, cli.OK, None),
            (["--version"], None, cli.OK, None),
            (["--lable", "x", str(product)], None, cli.TROUBLE, "unknown option --lable (did you mean --label?)"),
            (["--autorn", "setup", str(product)], None, cli.TROUBLE, "(did you mean --autorun?)"),
            ([], None, cli.TROUBLE, None),
            ([str(self.root / "no-such-folder")], None, cli.TROUBLE, "no-such-folder: no such folder"),
            (["-o", "out.iso", str(product)], gone, cli.TROUBLE, "the working folder was deleted"),
            # A folder without files/: the folder's check refuses it.
            ([str(product)], None, cli.FINDING, "nothing was written"),
        ]
        for args, cwd, code, words in rows:
            with self.subTest(args=args):
                if cwd is gone:
                    # A shell still in a folder that was deleted under it.
                    command = f"cd '{gone}' && rmdir '{gone}' && exec '{REPO / 'disc.sh'}' " + " ".join(
                        f"'{a}'" for a in args)
                    status, out, errors = run(["bash", "-c", command], env=self.env())
                else:
                    status, out, errors = run([str(REPO / "disc.sh"), *args], env=self.env(), cwd=cwd)
                self.assertEqual(status, code, out + errors)
                self.assertNotIn("Traceback", errors)
                if words:
                    self.assertIn(words, errors.strip().splitlines()[-1])
        out = run([str(REPO / "disc.sh"), "--help"], env=self.env())[1]
        for code in (0, 1, 2, 129, 130, 143):
            self.assertRegex(out[out.index("exit codes:"):], rf"(?m)^  {code} ")

    def test_help_and_version_survive_closed_and_broken_streams(self):
        for args in (["--help"], ["--version"]):
            for name, streams in (("closed", {"stdout": None}), ("reader gone", {"stdout": "broken"}),
                                  ("full", {"stdout": "full"})):
                with self.subTest(args=args, stream=name):
                    status, errors = streamed(self.root, [str(REPO / "disc.sh"), *args], streams, self.env())
                    self.assertEqual(status, cli.OK, errors)
                    self.assertNotIn("Traceback", errors)


class TestScriptTest(Case):

    def test_help_and_an_unknown_argument(self):
        status, out, _ = run([str(REPO / "test.sh"), "--help"], env=self.env(), timeout=60)
        self.assertEqual(status, cli.OK)
        self.assertIn("exit codes:", out)
        self.assertEqual(run([str(REPO / "test.sh"), "--bogus"], env=self.env(), timeout=60)[0], cli.TROUBLE)


if __name__ == "__main__":
    BIN_DIR = Path(sys.argv.pop(1)).resolve()
    unittest.main(verbosity=2)
