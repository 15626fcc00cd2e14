"""Run by test_fork: a pool of forked workers queries while this process's threads query
and clear. Prints, as JSON, what each worker answered and what went wrong here.

    fork_pool.py FOLDER CHILD_SECONDS

Every process here runs under an alarm, a hang detector rather than a timer: this
process's covers the run, a worker's its task and, at the run's bound, its whole life.
SIGALRM first dumps every thread's Python stack to stderr (faulthandler's handler needs no
interpreter lock, so it also reports a process stuck in C with that lock held), then ends
the process as SIGALRM does.

A fork copies only the forking thread, so a lock another thread of this process holds at
that moment stays held for ever in the child: the import lock of a module being imported, a
stream's buffer while it is written, logging's. While workers are forked, the threads here
do nothing but call the binding: everything is imported first, and errors are collected,
not printed. (faulthandler's dump_traceback_later is such a hazard too: a child that
cancels it waits for a watchdog thread it does not have. Hence the alarms.)
"""

import faulthandler
import json
import multiprocessing
import multiprocessing.pool
import os
import pathlib
import signal
import sys
import threading

import vantrel

# The last matches no record of these files fully, so it reads every record: a long time
# inside the library, with its lock held.
QUERIES = [(0x5, 10), (0xFF, 100), (1 << 40 | 1 << 19 | 1, 3)]
TASKS = 40


def answers(paths):
    return {p: [vantrel.top_tags(p, q, k) for q, k in QUERIES] for p in paths}


def run_bound(seconds):
    return 4 * seconds


def start_worker(seconds):
    # A worker waiting for its task may hold the pool's queue lock, and would take it with
    # it if its alarm ended it then, stalling the pool: so until the task, the run's bound.
    signal.alarm(run_bound(seconds))


def query_in_worker(task):
    paths, seconds = task
    signal.alarm(seconds)
    # The first paths are cached in the parent, the last is not: its load needs the
    # library's lock exclusively, and so does a clear.
    first = answers(paths)
    vantrel.clear_cache()
    again = answers(paths)
    signal.alarm(seconds)  # what is left: sending the answer, and exiting
    return first, again, os.getpid()


def main():
    folder, seconds = pathlib.Path(sys.argv[1]), int(sys.argv[2])
    # Inherited by the workers; the alarm itself is not.
    faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
    signal.alarm(run_bound(seconds))
    paths = sorted(str(p) for p in folder.glob("*.vtrx"))
    cached, fresh = paths[:-1], paths[-1]
    expected = answers(cached)
    stop = threading.Event()
    errors = []

    def parent_queries():
        try:
            while not stop.is_set():
                try:
                    got = answers(cached)
                except vantrel.IndexUnavailableError:
                    continue  # a clear came between the load and the query: retry
                if got != expected:
                    errors.append("a parent thread's answer differs")
        except Exception as error:  # reported, not lost in the thread
            errors.append(repr(error))

    def parent_clears():
        while not stop.wait(0.002):
            vantrel.clear_cache()

    threads = [threading.Thread(target=parent_queries) for _ in range(3)]
    threads.append(threading.Thread(target=parent_clears))
    for thread in threads:
        thread.start()
    context = multiprocessing.get_context("fork")
    results = []
    try:
        # A new worker for every task: 40 forks, each while the threads above are busy.
        with context.Pool(4, start_worker, (seconds,), maxtasksperchild=1) as pool:
            tasks = [(cached + [fresh], seconds)] * TASKS
            answered = pool.imap_unordered(query_in_worker, tasks)
            # A worker ended by its alarm takes its task with it, and the pool would wait
            # for that answer for ever. Waiting longer than the alarm lets its dump come
            # first; the word is written before the pool is ended, which may itself hang.
            for _ in range(TASKS):
                try:
                    results.append(answered.next(timeout=2 * seconds))
                except multiprocessing.TimeoutError:
                    print(
                        f"no answer from the pool for {2 * seconds} s after {len(results)} "
                        f"of {TASKS}: a worker hung or died (see above)",
                        file=sys.stderr,
                        flush=True,
                    )
                    raise SystemExit(1) from None
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    signal.alarm(0)
    print(json.dumps({"errors": errors, "results": results}))


if __name__ == "__main__":
    main()
