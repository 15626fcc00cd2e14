"""The Python binding against the real library (VANTREL_LIBRARY names it; CTest sets it)."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import vantrel
from support import FolderTest, index_bytes, oracle

PACKAGE_DIR = pathlib.Path(vantrel.__file__).resolve().parent


class BindingTest(FolderTest):
    def counters(self):
        return vantrel.cache_hits(), vantrel.cache_misses(), vantrel.records_scanned()


class WarmAndCounters(BindingTest):
    def test_warm_reports_record_count_and_counts_miss_then_hit(self):
        path = self.index("a.vtrx", [1, 2, 3])
        self.assertEqual(vantrel.warm(path), 3)
        self.assertEqual(self.counters(), (0, 1, 0))
        self.assertEqual(vantrel.warm(str(path)), 3)
        self.assertEqual(self.counters(), (1, 1, 0))

    def test_clear_cache_resets_counters_and_unloads(self):
        path = self.index("a.vtrx", [1])
        vantrel.warm(path)
        vantrel.top_tags(path, 1, 1)
        self.assertNotEqual(self.counters(), (0, 0, 0))
        vantrel.clear_cache()
        self.assertEqual(self.counters(), (0, 0, 0))
        vantrel.warm(path)
        self.assertEqual(self.counters(), (0, 1, 0))

    def test_unusable_files_say_what_is_wrong_and_count_nothing(self):
        good = index_bytes([1, 2])
        files = [
            # (name, bytes or None for none, or "folder"; reason; what the message says)
            ("missing.vtrx", None, "missing", "no such file"),
            ("folder.vtrx", "folder", "folder", "it is a folder"),
            ("notes.txt", b"role::program\n" * 10, "magic", "its first 4 bytes are b'role'"),
            ("empty.vtrx", b"", "too_short", "0 bytes, too short to hold the 32-byte header"),
            ("v2.vtrx", good[:4] + b"\x02" + good[5:], "version", "version 2 at offset 4"),
            ("r16.vtrx", good[:24] + b"\x10" + good[25:], "record_size", "record size 16"),
            ("none.vtrx", index_bytes([])[:32], "record_count", "record count 0 at offset 16"),
            ("short.vtrx", good[:-1], "size", "79 bytes, and its 2 records take 80 (cut short)"),
            ("long.vtrx", good + b"\0", "size", "81 bytes, and its 2 records take 80 (bytes after"),
        ]
        if hasattr(os, "mkfifo"):  # examined without being opened, which would wait
            files.append(("pipe.vtrx", "fifo", "not_a_file", "it is not a regular file"))
        for name, content, reason, message in files:
            path = self.dir / name
            if content == "folder":
                path.mkdir()
            elif content == "fifo":
                os.mkfifo(path)
            elif content is not None:
                path.write_bytes(content)
            calls = {
                "warm": lambda: vantrel.warm(path),
                "top_tags": lambda: vantrel.top_tags(path, 1, 4),
                "Index": lambda: vantrel.Index(path),
            }
            for call_name, call in calls.items():
                with self.subTest(file=name, call=call_name), self.assertRaises(
                    vantrel.IndexUnavailableError
                ) as caught:
                    call()
                error = caught.exception
                self.assertIsInstance(error, OSError)
                self.assertEqual((error.status, error.reason, error.filename), (5, reason, path))
                self.assertIn(f"{str(path)!r}: ", str(error))
                self.assertIn(message, str(error))
        self.assertEqual(self.counters(), (0, 0, 0))

    def test_rejected_arguments_say_which_and_why(self):
        path = self.index("a.vtrx", [1])
        cases = [
            (lambda: vantrel.top_tags(path, [1], 0), "k = 0 is not in 1 to 4294967295"),
            (lambda: vantrel.top_tags(path, [1], 2**32), "k = 4294967296 is not in 1 to"),
            (lambda: vantrel.top_tags(path, [], 5), "no tags: ask for at least one"),
            (lambda: vantrel.top_tags(path, 0, 5), "tag mask 0 asks for no tag"),
            (lambda: vantrel.top_tags(path, [64], 5), "tag 64 is not in 0-63"),
            (lambda: vantrel.warm(""), "path is empty"),
            (
                lambda: vantrel.warm("d/" * 148),
                "path has 296 UTF-16 units; the library takes at most 259",
            ),
        ]
        for call, message in cases:
            with self.subTest(message=message), self.assertRaises(
                vantrel.InvalidArgumentError
            ) as caught:
                call()
            self.assertIn(message, str(caught.exception))


class TopTags(BindingTest):
    def test_ranks_by_score_then_ordinal_and_counts_scanned_records(self):
        path = self.index("a.vtrx", [0x1, 0x5, 0x4, 0x7, 0x8])
        self.assertEqual(vantrel.top_tags(path, [0, 2], 3), [(1, 2), (3, 2), (0, 1)])
        # Two full matches do not fill three places, so every record is read.
        self.assertEqual(vantrel.records_scanned(), 5)
        self.assertEqual(vantrel.top_tags(path, [0, 2], 10), [(1, 2), (3, 2), (0, 1), (2, 1)])
        self.assertEqual(vantrel.top_tags(path, [5], 10), [])

    def test_stops_once_k_full_matches_are_placed(self):
        path = self.index("a.vtrx", [0x3, 0x1, 0x3, 0x3])
        self.assertEqual(vantrel.top_tags(path, 0x3, 2), [(0, 2), (2, 2)])
        self.assertEqual(vantrel.records_scanned(), 3)

    def test_tags_as_mask_or_any_iterable_of_tag_numbers(self):
        path = self.index("a.vtrx", [1 << 63, 1 | (1 << 63), 1])
        expected = [(1, 2), (0, 1), (2, 1)]
        for tags in (
            (1 << 63) | 1,
            [0, 63],
            (63, 0),
            {0, 63},
            [0, 63, 0],
            (t for t in (0, 63)),
            range(0, 64, 63),
        ):
            with self.subTest(tags=tags):
                self.assertEqual(vantrel.top_tags(path, tags, 3), expected)
        self.assertEqual(vantrel.top_tags(path, 2**64 - 1, 3), expected)

    def test_rejected_tags_and_capacities(self):
        path = self.index("a.vtrx", [1])
        vantrel.warm(path)
        before = self.counters()
        cases = [
            # (tags, k, exception); 0 and an empty iterable are the library's own verdict.
            ([64], 1, vantrel.InvalidArgumentError),
            ([-1], 1, vantrel.InvalidArgumentError),
            (2**64, 1, vantrel.InvalidArgumentError),
            (-1, 1, vantrel.InvalidArgumentError),
            (0, 1, vantrel.InvalidArgumentError),
            ([], 1, vantrel.InvalidArgumentError),
            (1, 0, vantrel.InvalidArgumentError),
            (1, -1, vantrel.InvalidArgumentError),
            (1, 2**32, vantrel.InvalidArgumentError),
            (b"01", 1, TypeError),
            ([1.0], 1, TypeError),
            (True, 1, TypeError),
            (1, 1.0, TypeError),
        ]
        for tags, k, exception in cases:
            with self.subTest(tags=tags, k=k), self.assertRaises(exception) as caught:
                vantrel.top_tags(path, tags, k)
            if exception is vantrel.InvalidArgumentError:
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(caught.exception.status, 1)
        self.assertEqual(self.counters(), before)

    @unittest.skipIf("libasan" in os.environ.get("LD_PRELOAD", ""),
                     "AddressSanitizer's shadow memory needs the address space the limit removes")
    def test_capacity_is_bounded_by_the_file_under_an_address_space_limit(self):
        # Room for 2**32 - 1 results would be 32 GiB; under a limit of 1 GiB every k must
        # still answer as k = record count does, with the same records read.
        files = {
            "mixed": [0x1, 0x5, 0x4, 0x7, 0x8],
            "all full": [0x5] * 5,
            "none": [0x8, 0x10],
        }
        for name, masks in files.items():
            self.index(f"{name}.vtrx", masks)
        script = f"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import vantrel
answers = {{}}
for name in {list(files)!r}:
    path = {str(self.dir)!r} + "/" + name + ".vtrx"
    for k in (vantrel.warm(path), vantrel.warm(path) + 1, 65536, 65537, 2**32 - 1):
        vantrel.clear_cache()
        answers[name + " " + str(k)] = (
            vantrel.top_tags(path, 0x5, k), vantrel.records_scanned(), vantrel.cache_misses()
        )
print(json.dumps(answers))
"""
        result = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        answers = json.loads(result.stdout)
        for name, masks in files.items():
            expected, scanned = oracle(masks, 0x5, len(masks))
            expected = [list(pair) for pair in expected]
            for k in (len(masks), len(masks) + 1, 65536, 65537, 2**32 - 1):
                with self.subTest(file=name, k=k):
                    self.assertEqual(answers[f"{name} {k}"], [expected, scanned, 1])

    def test_capacity_follows_a_file_that_grew_between_count_and_query(self):
        # The path is renamed over and its old mapping cleared just after the count:
        # the query sees 8 records where 3 were counted, and must still answer for 8.
        path = self.index("grows.vtrx", [0x1, 0x1, 0x1])
        longer = self.index("longer.vtrx", [0x1] * 8)
        lib = vantrel._load()
        real_warm = lib.Vantrel_Warm

        def warm_then_replace(units, count):
            status = real_warm(units, count)
            if longer.exists():
                os.replace(longer, path)
                lib.Vantrel_ClearCache()
            return status

        lib.Vantrel_Warm = warm_then_replace
        try:
            results = vantrel.top_tags(path, 0x1, 2**32 - 1)
        finally:
            lib.Vantrel_Warm = real_warm
        self.assertEqual(results, [(i, 1) for i in range(8)])

    def test_parallel_queries_from_threads_agree(self):
        path = self.index("a.vtrx", [i % 16 for i in range(4096)])
        expected = vantrel.top_tags(path, [0, 1, 2, 3], 20)
        results, errors = [], []

        def query():
            try:
                for _ in range(25):
                    results.append(vantrel.top_tags(path, [0, 1, 2, 3], 20))
            except Exception as error:  # reported below, not lost in the thread
                errors.append(error)

        threads = [threading.Thread(target=query) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(results, [expected] * 100)


class Paths(BindingTest):
    def test_path_forms_name_the_same_file(self):
        path = self.index("a.vtrx", [1, 1])
        for form in (path, str(path), os.fsencode(path)):
            with self.subTest(form=form):
                self.assertEqual(vantrel.warm(form), 2)

    def test_non_ascii_path_is_passed_as_utf16(self):
        # Beyond the Basic Multilingual Plane too: one code point, two UTF-16 units.
        path = self.index("données-π-\U0001f600.vtrx", [1, 3, 2])
        self.assertEqual(vantrel.warm(path), 3)
        self.assertEqual(vantrel.top_tags(path, [1], 5), [(1, 1), (2, 1)])

    def test_length_limit_counts_utf16_units(self):
        # 259 units: allowed, though no such file exists; 260: rejected before any search.
        cases = [
            ("x" * 259, vantrel.IndexUnavailableError),
            ("x" * 260, vantrel.InvalidArgumentError),
            ("\U0001f600" * 129 + "x", vantrel.IndexUnavailableError),
            ("\U0001f600" * 130, vantrel.InvalidArgumentError),
            ("", vantrel.InvalidArgumentError),
        ]
        for path, exception in cases:
            with self.subTest(length=len(path)), self.assertRaises(exception):
                vantrel.warm(path)

    def test_paths_the_library_cannot_be_given_are_refused_before_any_call(self):
        # Each would name a file that exists: a.vtrx, cut at the NUL, and the undecodable
        # name itself.
        self.index("a.vtrx", [1])
        undecodable = os.fsencode(self.dir) + b"/\xff.vtrx"
        with open(undecodable, "wb") as file:
            file.write(index_bytes([1]))
        cases = [
            (str(self.dir / "a.vtrx") + "\x00b", "NUL"),
            (os.fsencode(self.dir / "a.vtrx") + b"\x00b", "NUL"),
            (undecodable, "not valid in the file system's encoding"),
        ]
        for path, message in cases:
            for call in (vantrel.warm, lambda path: vantrel.top_tags(path, 1, 4)):
                with self.subTest(path=path), self.assertRaises(ValueError) as caught:
                    call(path)
                self.assertIsInstance(caught.exception, vantrel.InvalidArgumentError)
                self.assertIn(message, str(caught.exception))
                self.assertIn(repr(path), str(caught.exception))
        self.assertEqual(self.counters(), (0, 0, 0))

    def test_unpaired_surrogate_reaches_the_library_and_names_no_file(self):
        with self.assertRaises(vantrel.IndexUnavailableError):
            vantrel.warm(str(self.dir / "a\udc80.vtrx"))


class LibraryLookup(unittest.TestCase):
    def run_python(self, code, env_library, package_parent):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env.pop("VANTREL_LIBRARY", None)
        if env_library is not None:
            env["VANTREL_LIBRARY"] = env_library
        env["PYTHONPATH"] = str(package_parent)
        # Run from the package's parent folder too: "-c" puts the working folder first.
        return subprocess.run(
            [sys.executable, "-c", code],
            env=env,
            cwd=package_parent,
            capture_output=True,
            text=True,
            check=False,
        )

    def test_library_beside_the_package_is_found_without_the_variable(self):
        vantrel.cache_hits()
        library = vantrel.library_path  # the build's, or the installed package's own
        with tempfile.TemporaryDirectory(prefix="vantrel-py-") as parent:
            copy = pathlib.Path(parent) / "vantrel"
            shutil.copytree(PACKAGE_DIR, copy, ignore=shutil.ignore_patterns("__pycache__"))
            shutil.copy(library, copy / "libvantrel.so.1")
            result = self.run_python(
                "import vantrel; vantrel.cache_hits(); print(vantrel.library_path)", None, parent
            )
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.strip(), str(copy / "libvantrel.so.1"))

    def test_unloadable_library_named_by_the_variable_is_an_os_error(self):
        result = self.run_python(
            "import vantrel\n"
            "try:\n    vantrel.cache_hits()\n"
            "except OSError as error:\n    print(error)\n",
            "/nonexistent/libvantrel.so.1",
            PACKAGE_DIR.parent,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("VANTREL_LIBRARY", result.stdout)
        self.assertIn("/nonexistent/libvantrel.so.1", result.stdout)


if __name__ == "__main__":
    unittest.main()
