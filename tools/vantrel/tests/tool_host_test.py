"""The built tool (the Windows one under Wine) against what a Linux process does around it:
the file it reads cut short and written again while it reads it, and a standard output that
cannot be written (/dev/full, a pipe nobody reads, closed).

    tool_host_test.py TOOL_COMMAND...    (the words that start the tool)
"""
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = sys.argv[1:]
# The Wine runner keeps a program's output in files of its own and prints it afterwards;
# where standard output itself is under test, Wine starts the tool directly.
DIRECT = [word for word in TOOL if not word.endswith("wine-run.sh")]
UNDER_WINE = DIRECT != TOOL
RECORDS = 2_000_000

# What a run may answer while its file changes under it: done, the change seen by the tool
# while it read, or the file seen as it was between two changes (too short for its header,
# or loaded by the library at a moment it was not whole).
ALLOWED_KINDS = {"file_changed", "invalid_file", "unavailable"}


class Cutter(threading.Thread):
    """Cuts the file short at a random size and writes it whole again, over and over."""

    def __init__(self, path, whole):
        super().__init__(daemon=True)
        self.path, self.whole = path, whole
        self.halt = threading.Event()
        self.rng = random.Random(7)

    def run(self):
        fd = os.open(self.path, os.O_WRONLY)
        try:
            while not self.halt.is_set():
                os.pwrite(fd, self.whole, 0)
                time.sleep(self.rng.uniform(0.0, 0.03))
                os.ftruncate(fd, self.rng.randrange(0, len(self.whole), 4096))
                time.sleep(0.002)
            os.pwrite(fd, self.whole, 0)
        finally:
            os.close(fd)


class CutShortWhileRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-cut-"))
        cls.path = cls.dir / "cut.vtrx"
        lines = "".join(f"k{i}\tred,{'blue' if i % 3 else 'green'}\n" for i in range(RECORDS))
        (cls.dir / "in.txt").write_text(lines)
        made = subprocess.run(
            TOOL + ["create", str(cls.path), "--from", str(cls.dir / "in.txt"), "--tag-names",
                    "--key-format", "text", "-q"],
            capture_output=True, timeout=300)
        assert made.returncode == 0, made.stderr
        cls.whole = cls.path.read_bytes()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def run_while_cut(self, args, least, most):
        """Runs the tool until it has seen the change itself (at least `least` runs, at
        most `most`); every run ends in an answer, never in a signal or a crash."""
        cutter = Cutter(self.path, self.whole)
        cutter.start()
        kinds = []
        try:
            for _ in range(most):
                run = subprocess.run(TOOL + args + ["--json"], capture_output=True, timeout=120)
                err = run.stderr.decode("utf-8", "replace")
                self.assertIn(run.returncode, (0, 1), err)
                lines = run.stdout.decode("utf-8").splitlines()
                self.assertEqual(len(lines), 1, run.stdout)
                answer = json.loads(lines[0])
                if not answer["ok"]:
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(answer["error"]["kind"], ALLOWED_KINDS, answer)
                    kinds.append(answer["error"]["kind"])
                if len(kinds) >= least and "file_changed" in kinds:
                    break
        finally:
            cutter.halt.set()
            cutter.join()
        return kinds

    def test_stats_and_inspect_report_the_change_and_never_die_of_it(self):
        for args in (["stats", str(self.path)], ["inspect", str(self.path)]):
            with self.subTest(args[0]):
                kinds = self.run_while_cut(args, 3, 60 if UNDER_WINE else 400)
                self.assertIn("file_changed", kinds)
                answer = json.loads(subprocess.run(
                    TOOL + args + ["--json"], capture_output=True, timeout=120).stdout)
                self.assertTrue(answer["ok"], answer)

    def test_query_with_keys_answers_or_fails_but_never_dies(self):
        self.run_while_cut(["query", str(self.path), "-t", "red,green", "-k", "50"], 10**9,
                           30 if UNDER_WINE else 200)


class LostOutput(unittest.TestCase):
    """An answer that cannot be written is a failure, told on standard error."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-full-"))
        self.path = self.dir / "a.vtrx"
        made = subprocess.run(TOOL + ["create", str(self.path), "--random", "100", "-q"],
                              capture_output=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_a_full_or_closed_standard_output_fails_the_run(self):
        for args in (["stats", str(self.path)], ["stats", str(self.path), "--json"],
                     ["inspect", str(self.path), "--json"],
                     ["create", str(self.dir / "b.vtrx"), "--random", "5", "--json"]):
            for target in ("full", "unread pipe", "closed"):
                with self.subTest(args=args, stdout=target):
                    if target == "full":
                        with open("/dev/full", "wb") as full:
                            run = subprocess.run(DIRECT + args, stdout=full,
                                                 stderr=subprocess.PIPE, timeout=120)
                    elif target == "unread pipe":
                        # Its reader gone before the tool writes, as `| head -1` leaves it.
                        read_end, write_end = os.pipe()
                        os.close(read_end)
                        try:
                            run = subprocess.run(DIRECT + args, stdout=write_end,
                                                 stderr=subprocess.PIPE, timeout=120)
                        finally:
                            os.close(write_end)
                    else:
                        if UNDER_WINE:
                            continue  # Wine gives a program without a stdout a handle of its own
                        run = subprocess.run(DIRECT + args, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.PIPE, timeout=120,
                                             pass_fds=(), preexec_fn=lambda: os.close(1))
                    err = run.stderr.decode("utf-8", "replace")
                    self.assertEqual(run.returncode, 1, err)
                    self.assertIn("vantrel: cannot write standard output", err)
                    (self.dir / "b.vtrx").unlink(missing_ok=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
