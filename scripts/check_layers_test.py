#!/usr/bin/env python3
"""The layer check on small fixture trees: a clean tree passes, and each fault
(an upward include, a test double in a library, a code header that is not
listed, a link that points up the table) fails with the file and line."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent / "check_layers.py"

TABLE = """\
base
low     base         tests: low/testing
mid     base low     tests: top/testing
top     base low     tests: low/testing  headers: mid/codes.h
"""

CLEAN = {
    "src/layers.txt": TABLE,
    "src/base/bytes.h": "#pragma once\n#include <cstdint>\n",
    "src/low/file.h": '#include "base/bytes.h"\n',
    "src/low/testing/fake_file.h": '#include "low/file.h"\n',
    "src/mid/codes.h": "#pragma once\n#include <cstdint>\n",
    "src/mid/tree.cpp": '#include "low/file.h"\n#include "mid/codes.h"\n',
    "src/mid/tests/tree_test.cpp": '#include "mid/tree.h"\n#include "top/testing/schema.h"\n',
    "src/top/testing/schema.h": '#include "top/catalog.h"\n',
    "src/top/catalog.cpp": '#include "mid/codes.h"\n#include "low/file.h"\n',
    "src/top/tests/catalog_test.cpp": '#include "low/testing/fake_file.h"\n',
    "bench/mid_tree_bench.cpp": '#include "mid/tree.h"\n',
    "fuzz/replay_driver.cpp": "#include <cstdio>\n",
}

# (case, files added or replaced, the line the check must print; None: passes)
CASES = [
    ("clean tree", {}, None),
    ("upward include in a library", {"src/low/file.cpp": '#include <vector>\n#include "mid/tree.h"\n'},
     'src/low/file.cpp:2: includes "mid/tree.h"'),
    ("upward include in a benchmark", {"bench/low_bench.cpp": '#include "top/catalog.h"\n'},
     'bench/low_bench.cpp:1: includes "top/catalog.h"'),
    ("test-only link in library code", {"src/mid/tree.cpp": '#include "top/testing/schema.h"\n'},
     'src/mid/tree.cpp:1: includes "top/testing/schema.h"'),
    ("test double not listed for the tests", {"src/mid/tests/tree_test.cpp": '#include "low/testing/fake_file.h"\n'},
     'src/mid/tests/tree_test.cpp:1: includes "low/testing/fake_file.h"'),
    ("another layer's tests folder", {"src/top/tests/catalog_test.cpp": '#include "mid/tests/tree_test.h"\n'},
     'src/top/tests/catalog_test.cpp:1: includes "mid/tests/tree_test.h"'),
    ("listed code header that includes more", {"src/mid/codes.h": '#include "mid/tree.h"\n'},
     'src/mid/codes.h:1: includes "mid/tree.h"'),
    ("link that points up the table", {"src/layers.txt": TABLE.replace("low     base ", "low     base mid ")},
     "low links mid, which is not a layer above it"),
    ("folder without a line", {"src/extra/thing.cpp": "int x;\n"}, "the folder src/extra has no line"),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        for case, changes, expected in CASES:
            with self.subTest(case):
                code, output = run_check({**CLEAN, **changes})
                if expected is None:
                    self.assertEqual(code, 0, output)
                else:
                    self.assertEqual(code, 1, output)
                    self.assertIn(expected, output)
                    self.assertEqual(output.count("\n"), 2, output)  # the one fault, then the summary


if __name__ == "__main__":
    unittest.main()
