"""A child forked while other threads are inside the binding or the library can use it at
once. Every child runs under an alarm, so a hang fails the test instead of holding it."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import unittest

import fork_pool
from support import FolderTest, index_bytes, oracle

CHILD_SECONDS = 10
HERE = pathlib.Path(__file__).resolve().parent


def masks_of(seed, count):
    return [(i * 2654435761 + seed) % (1 << 20) for i in range(count)]


class ForkTest(FolderTest):
    def test_child_forked_while_a_thread_holds_the_bindings_lock(self):
        # In a fresh interpreter, so that the child still has the library to load: another
        # thread is inside the first load (it holds the lock) when the main thread forks.
        path = self.dir / "a.vtrx"
        path.write_bytes(index_bytes([1, 2, 3]))
        script = f"""
import os, signal, threading, vantrel
held, release = threading.Event(), threading.Event()
def hold():
    with vantrel._lock:
        held.set()
        release.wait()
threading.Thread(target=hold).start()
held.wait()
pid = os.fork()
if pid == 0:
    signal.alarm({CHILD_SECONDS})
    os._exit(0 if vantrel.warm({str(path)!r}) == 3 else 1)
_, status = os.waitpid(pid, 0)
release.set()
print(os.waitstatus_to_exitcode(status))
"""
        result = subprocess.run(
            [sys.executable, "-c", script],
            capture_output=True,
            text=True,
            timeout=4 * CHILD_SECONDS,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "0", "child exit (negative: killed by signal)")

    def test_pool_workers_forked_while_parent_threads_query_answer_exactly(self):
        files = {}
        for i, count in enumerate((200_000, 50_000, 3000)):
            path = self.dir / f"f{i}.vtrx"
            files[str(path)] = masks_of(i, count)
            path.write_bytes(index_bytes(files[str(path)]))
        expected = {
            path: [oracle(masks, q, k)[0] for q, k in fork_pool.QUERIES]
            for path, masks in files.items()
        }
        expected = json.loads(json.dumps(expected))  # pairs as the report gives them
        # In a session of its own, so that the pool can be ended whole however it hangs.
        process = subprocess.Popen(
            [sys.executable, str(HERE / "fork_pool.py"), str(self.dir), str(CHILD_SECONDS)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        try:
            out, err = process.communicate(timeout=6 * CHILD_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            self.fail(f"the pool hung (a worker hung and was ended by its alarm):\n{err}")
        self.assertEqual(process.returncode, 0, err)
        report = json.loads(out)
        self.assertEqual(report["errors"], [])
        results = report["results"]
        self.assertEqual(len({pid for _, _, pid in results}), 40)
        for first, again, _ in results:
            self.assertEqual(first, expected)
            self.assertEqual(again, expected)


if __name__ == "__main__":
    unittest.main()
