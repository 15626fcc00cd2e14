#!/usr/bin/env python3
"""Cuts a file short from the Linux side, which no Windows share mode binds under Wine.

cut_short.py truncate PATH SIZE DONE
    Truncates PATH to SIZE bytes once, then creates DONE.
cut_short.py restore PATH FROM DONE
    Writes FROM's bytes over PATH, in place, then creates DONE.

DONE says that the call has returned: the new size shows before the kernel has unmapped
the pages past it, so a reader that waits for the size alone may still read them.
cut_short.py toggle PATH READY STOP SECONDS
    Takes PATH's bytes, creates READY, then over and over truncates PATH to nothing and
    writes them back, until STOP exists or SECONDS have passed (a bound, should the test
    that started it die); then removes READY. Wine starts it detached, so it cannot watch
    for the end of that test's process.
"""
import os
import sys
import time


def main(args):
    if args[0] == "truncate":
        os.truncate(args[1], int(args[2]))
        open(args[3], "wb").close()
        return 0
    if args[0] == "restore":
        with open(args[2], "rb") as f:
            data = f.read()
        fd = os.open(args[1], os.O_WRONLY)
        os.pwrite(fd, data, 0)
        os.close(fd)
        open(args[3], "wb").close()
        return 0
    if args[0] == "toggle":
        path, ready, stop = args[1:4]
        deadline = time.monotonic() + float(args[4])
        with open(path, "rb") as f:
            data = f.read()
        fd = os.open(path, os.O_RDWR)
        open(ready, "wb").close()
        rounds = 0
        while True:
            os.ftruncate(fd, 0)
            os.pwrite(fd, data, 0)
            rounds += 1
            if rounds % 64 == 0 and (os.path.exists(stop) or time.monotonic() > deadline):
                break
        os.close(fd)
        os.remove(ready)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
