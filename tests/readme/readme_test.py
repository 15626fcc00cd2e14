"""Runs the README's getting-started and quick-start code as a newcomer would.

Each code block in the README is preceded by a marker line:
    <!-- test: run -->            run with bash from the clone's folder
    <!-- test: file PATH -->      saved as PATH (a later block builds or runs it)
    <!-- not tested: REASON -->   left alone; listed with its reason
In the sections named in CHECKED every block needs a marker. The blocks run in order, with
HOME set to a fresh folder (so ~/... paths stay inside it) and none of the variables that
would find the library or the Python package for them.

    python3 readme_test.py README.md WORK_FOLDER
"""

import os
import re
import shutil
import subprocess
import sys

CHECKED = ("Getting started", "Quick start by host", "Building and packaging")
MARKER = re.compile(r"<!-- (test: run|test: file (\S+)|not tested: (.+?)) -->")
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


def main(readme, work):
    root = os.path.dirname(os.path.abspath(readme))
    home = os.path.join(os.path.abspath(work), "home")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if k not in HOST_VARIABLES}
    env["HOME"] = home
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    ran, untested, failures = 0, [], []
    for line, marker, section, text in blocks(lines):
        if marker is None:
            if section in CHECKED:
                failures.append(f"README.md:{line}: a block of '{section}' without a marker")
            continue
        if marker.group(3):
            untested.append(f"README.md:{line}: {marker.group(3)}")
            continue
        if marker.group(2):
            path = os.path.join(home, marker.group(2)[2:]) if marker.group(2).startswith(
                "~/") else os.path.join(root, marker.group(2))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print(f"== README.md:{line}: saved {marker.group(2)}", flush=True)
            continue
        print(f"== README.md:{line}: running\n{text}", flush=True)
        run = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=root, env=env,
                             stdin=subprocess.DEVNULL)
        ran += 1
        if run.returncode != 0:
            failures.append(f"README.md:{line}: exit status {run.returncode}")
            break
    for note in untested:
        print(f"not tested: {note}")
    for failure in failures:
        print(f"FAILED: {failure}")
    if ran == 0 and not failures:
        failures.append("no block ran")
        print("FAILED: no block ran")
    print(f"{ran} blocks ran, {len(untested)} not tested, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
