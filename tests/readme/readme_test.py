"""Runs the code of the README and the docs as a newcomer would, file after file.

A code block that is to run is preceded by a marker line:
    <!-- test: run -->            run with bash from the clone's folder (the current one)
    <!-- test: prints -->         lines the block run last must print, in this order
    <!-- test: run, prints the same -->   run, and check against the last such lines
    <!-- test: file PATH -->      saved as PATH (a later block builds or runs it)
    <!-- not tested: REASON -->   left alone; listed with its reason
In the files named in CHECKED every block needs a marker (in the README, only in the
sections named there); elsewhere a block without one is an illustration. The files are
read in the order given and their blocks run in order, all with HOME set to one fresh
folder (so ~/... paths stay inside it, and a later file builds on what an earlier one
left) and none of the variables that would find the library or the Python package for them.

    python3 readme_test.py WORK_FOLDER FILE...
"""

import os
import re
import shutil
import subprocess
import sys

# File -> the sections in which every block needs a marker (None: the whole file).
CHECKED = {
    "README.md": ("Getting started", "From C", "For packagers"),
    "docs/hosts.md": None,
    "docs/packaging.md": None,
    "docs/your-data.md": None,
}
MARKER = re.compile(
    r"<!-- (test: run(, prints the same)?|test: prints|test: file (\S+)|not tested: (.+?)) -->")
HOST_VARIABLES = ("VANTREL_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH",
                  "CMAKE_PREFIX_PATH")


def blocks(lines):
    """(line number, marker match or None, section, text) for every fenced block."""
    section, marker, number = None, None, 0
    while number < len(lines):
        line = lines[number]
        number += 1
        if line.startswith("## "):
            section = line[3:].strip()
        found = MARKER.fullmatch(line.strip())
        if found:
            marker = found
            continue
        if not line.startswith("```"):
            if line.strip():
                marker = None
            continue
        start, body = number, []
        while number < len(lines) and not lines[number].startswith("```"):
            body.append(lines[number])
            number += 1
        number += 1
        yield start, marker, section, "\n".join(body) + "\n"
        marker = None


def prints(output, expected):
    """Whether output holds the expected lines in order (other lines may come between)."""
    lines = iter(output.splitlines())
    return all(any(line.rstrip() == want.rstrip() for line in lines) for want in expected)


def checked(name, section):
    """Whether a block of this file and section needs a marker."""
    if name not in CHECKED:
        return False
    return CHECKED[name] is None or section in CHECKED[name]


def all_blocks(files):
    """(file:line, marker, whether it needs one, text) for every block of every file."""
    for name in files:
        with open(name, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for line, marker, section, text in blocks(lines):
            yield f"{name}:{line}", marker, checked(name, section), text


def main(work, files):
    root = os.getcwd()
    home = os.path.join(os.path.abspath(work), "home")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if k not in HOST_VARIABLES}
    env["HOME"] = home
    ran, untested, failures = 0, [], []
    printed, expected = "", None
    for where, marker, needs_marker, text in all_blocks(files):
        if marker is None:
            if needs_marker:
                failures.append(f"{where}: a block without a marker")
            continue
        if marker.group(4):
            untested.append(f"{where}: {marker.group(4)}")
            continue
        if marker.group(1) == "test: prints":
            expected = text.splitlines()
            if not prints(printed, expected):
                failures.append(f"{where}: the block before did not print this")
                break
            continue
        if marker.group(3):
            name = marker.group(3)
            path = os.path.join(home, name[2:]) if name.startswith("~/") else name
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print(f"== {where}: saved {marker.group(3)}", flush=True)
            continue
        print(f"== {where}: running\n{text}", flush=True)
        run = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=root, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        print(run.stdout, end="", flush=True)
        printed = run.stdout
        ran += 1
        if run.returncode != 0:
            failures.append(f"{where}: exit status {run.returncode}")
            break
        if marker.group(2) and (expected is None or not prints(printed, expected)):
            failures.append(f"{where}: did not print what the block above shows")
            break
    for note in untested:
        print(f"not tested: {note}")
    for failure in failures:
        print(f"FAILED: {failure}")
    if ran == 0 and not failures:
        failures.append("no block ran")
        print("FAILED: no block ran")
    # The closing line in the plain form that CI reads: blocks passed and failed.
    print(f"readme: {max(ran - len(failures), 0)} passed, {len(failures)} failed, {len(untested)} skipped")
    if failures:
        print(f"what the blocks left is in {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)  # a Wine prefix among it: hundreds of MB
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
