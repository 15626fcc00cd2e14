"""The Python binding's restatement of the format's constants against vantrel.h, and a
file the binding writes read with the header's constants.

    format_constants_test.py VANTREL_H
"""
import os
import re
import struct
import sys
import tempfile
import unittest

from vantrel import _writer
import vantrel

NAMES = ("IndexMagic", "IndexVersion", "HeaderSize", "RecordSize", "TagMaskOffset")


def header_constants(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {
        name: int(value, 0)
        for name, value in re.findall(r"\bVantrel_(\w+) = (0x[0-9A-Fa-f]+|[0-9]+)\b", text)
    }
    missing = [name for name in NAMES if name not in found]
    if missing:
        raise AssertionError(f"{path} defines no Vantrel_{', Vantrel_'.join(missing)}")
    return {name: found[name] for name in NAMES}


class FormatConstants(unittest.TestCase):
    header = None  # set from the command line

    def test_the_writer_restates_the_header(self):
        c = header_constants(self.header)
        self.assertEqual(
            (_writer._MAGIC, _writer._VERSION, _writer._HEADER_SIZE, _writer._RECORD_SIZE),
            (c["IndexMagic"], c["IndexVersion"], c["HeaderSize"], c["RecordSize"]),
        )

    def test_a_written_file_has_the_header_layout(self):
        c = header_constants(self.header)
        masks = [0x8000000000000001, 0x0123456789ABCDEF]
        keys = [bytes(range(16)), bytes(range(16, 32))]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "two.vtrx")
            vantrel.write_index(path, masks, keys=keys)
            with open(path, "rb") as f:
                data = f.read()
        self.assertEqual(len(data), c["HeaderSize"] + c["RecordSize"] * len(masks))
        magic, version = struct.unpack_from("<II", data, 0)
        self.assertEqual((magic, version), (c["IndexMagic"], c["IndexVersion"]))
        for i, mask in enumerate(masks):
            record = c["HeaderSize"] + c["RecordSize"] * i
            self.assertEqual(struct.unpack_from("<Q", data, record + c["TagMaskOffset"])[0], mask)
            self.assertEqual(data[record : record + 16], keys[i])


if __name__ == "__main__":
    FormatConstants.header = sys.argv.pop(1)
    unittest.main(verbosity=2)
