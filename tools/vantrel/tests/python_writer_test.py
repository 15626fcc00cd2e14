"""Keys that the Python writer stores read back through `vantrel query` unchanged, on the
build's own tool (the Windows one under Wine). The writer keeps no sidecar: --key-format
says how to show the keys, or a sidecar written by the user's own Python does.

    python_writer_test.py TOOL_COMMAND...    (the words that start the tool)
"""
import json
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

import vantrel

TOOL = sys.argv[1:]


def padded(text):
    raw = text.encode("utf-8")
    return raw + bytes(16 - len(raw))


class PythonWriterKeys(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vantrel-keys-ñ-"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def query(self, path, *args):
        run = subprocess.run(TOOL + ["query", str(path), *args, "--json"], capture_output=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        answer = json.loads(run.stdout.decode("utf-8"))
        self.assertTrue(answer["ok"])
        return answer

    def test_every_key_format_reads_back_what_the_writer_stored(self):
        count = 300
        masks = [1 | (i % 7) << 1 for i in range(count)]
        cases = [
            ("hex", [bytes((i * 37 + j * 11) % 256 for j in range(16)) for i in range(count)],
             lambda k: k.hex()),
            ("text", [padded(f"ñandú-日{i}") for i in range(count)],
             lambda k: k.rstrip(b"\0").decode("utf-8")),
            ("u64", [struct.pack("<Q", 2**64 - 1 - i * 977) + bytes(8) for i in range(count)],
             lambda k: str(struct.unpack("<Q", k[:8])[0])),
            ("uuid", [uuid.uuid5(uuid.NAMESPACE_DNS, str(i)).bytes for i in range(count)],
             lambda k: str(uuid.UUID(bytes=k))),
        ]
        for key_format, keys, shown in cases:
            with self.subTest(key_format):
                path = self.dir / f"escrito-{key_format}-ü.vtrx"
                self.assertEqual(vantrel.write_index(path, masks, keys=keys), count)
                answer = self.query(path, "-t", "0", "-k", str(count), "--key-format", key_format)
                results = answer["results"]
                self.assertEqual(len(results), count)
                for r in results:
                    self.assertEqual(r["key"], shown(keys[r["ordinal"]]), r)

    def test_a_sidecar_written_by_pythons_json_module_names_tags_and_keys(self):
        path = self.dir / "con-nombres.vtrx"
        keys = [padded("primero"), padded("segundo")]
        vantrel.write_index(path, [[0, 2], [1]], keys=keys)
        names = ["café", "日本語", "\U0001F408 cat"]
        # json.dump escapes everything beyond ASCII, the cat as a pair of surrogates.
        with open(str(path) + ".meta.json", "w", encoding="ascii") as sidecar:
            json.dump({"tags": names, "key_format": "text", "record_count": 2}, sidecar)
        answer = self.query(path, "-t", "\U0001F408 cat,日本語")
        self.assertEqual([(r["key"], r["matched_names"]) for r in answer["results"]],
                         [("primero", ["\U0001F408 cat"]), ("segundo", ["日本語"])])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
