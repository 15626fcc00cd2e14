"""Run by test_fork: a pool of forked workers queries while this process's threads query
and clear. Prints, as JSON, what each worker answered and what went wrong here.

    fork_pool.py FOLDER CHILD_SECONDS
"""

import json
import multiprocessing
import os
import pathlib
import signal
import sys
import threading

import vantrel

# The last matches no record of these files fully, so it reads every record: a long time
# inside the library, with its lock held.
QUERIES = [(0x5, 10), (0xFF, 100), (1 << 40 | 1 << 19 | 1, 3)]


def answers(paths):
    return {p: [vantrel.top_tags(p, q, k) for q, k in QUERIES] for p in paths}


def query_in_worker(paths, seconds):
    # The alarm covers the task alone: a worker killed while it waits for a task would take
    # the pool's queue lock with it.
    signal.alarm(seconds)
    # The first paths are cached in the parent, the last is not: its load needs the
    # library's lock exclusively, and so does a clear.
    first = answers(paths)
    vantrel.clear_cache()
    again = answers(paths)
    signal.alarm(0)
    return first, again, os.getpid()


def main():
    folder, seconds = pathlib.Path(sys.argv[1]), int(sys.argv[2])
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
    try:
        # A new worker for every task: 40 forks, each while the threads above are busy.
        with context.Pool(processes=4, maxtasksperchild=1) as pool:
            results = pool.starmap(query_in_worker, [(cached + [fresh], seconds)] * 40, 1)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    print(json.dumps({"errors": errors, "results": results}))


if __name__ == "__main__":
    main()
