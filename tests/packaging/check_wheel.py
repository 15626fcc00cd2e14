"""Checks a wheel built by build-wheel.sh: its name, tag, files, record and library.

    check_wheel.py WHEEL LIBRARY VERSION PLATFORM [NATIVE]

NATIVE is the compiled half the wheel must carry beside the library (a Linux wheel).
"""

import base64
import hashlib
import os
import sys
import zipfile


def fail(message):
    sys.exit(f"{sys.argv[1]}: {message}")


def main():
    wheel, library, version, platform = sys.argv[1:5]
    native = sys.argv[5] if len(sys.argv) > 5 else None
    tag = f"py3-none-{platform}"
    if os.path.basename(wheel) != f"vantrel-{version}-{tag}.whl":
        fail(f"named for another version or tag than {version}, {tag}")
    info = f"vantrel-{version}.dist-info"
    carried = os.path.basename(library)
    expected = {
        "vantrel/__init__.py",
        "vantrel/_shards.py",
        "vantrel/_writer.py",
        "vantrel/_formats.py",
        "vantrel/py.typed",
        f"vantrel/{carried}",
        f"{info}/METADATA",
        f"{info}/WHEEL",
        f"{info}/RECORD",
        f"{info}/top_level.txt",
    }
    carries = {f"vantrel/{carried}": library}
    if native:
        expected.add("vantrel/_native.abi3.so")
        carries["vantrel/_native.abi3.so"] = native
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        if names != expected:
            fail(f"holds {sorted(names - expected)} too, lacks {sorted(expected - names)}")
        metadata = archive.read(f"{info}/WHEEL").decode().splitlines()
        for line in ("Root-Is-Purelib: false", f"Tag: {tag}"):
            if line not in metadata:
                fail(f"WHEEL lacks '{line}': {metadata}")
        if f"Version: {version}" not in archive.read(f"{info}/METADATA").decode().splitlines():
            fail(f"METADATA does not give version {version}")
        for name, built in carries.items():
            with open(built, "rb") as file:
                if archive.read(name) != file.read():
                    fail(f"its {name} is not the build's {built}")
        recorded = set()
        for line in archive.read(f"{info}/RECORD").decode().splitlines():
            name, digest, size = line.rsplit(",", 2)
            recorded.add(name)
            if name.endswith("/RECORD"):
                continue
            data = archive.read(name)
            want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(
                b"="
            ).decode()
            if digest != want or int(size) != len(data):
                fail(f"RECORD's hash or size of {name} is wrong")
        if recorded != names:
            fail(f"RECORD lists {sorted(recorded ^ names)} wrongly")
    print(f"{os.path.basename(wheel)}: {len(names)} files, {tag}, carries "
          + ", ".join(os.path.basename(name) for name in carries))


if __name__ == "__main__":
    main()
