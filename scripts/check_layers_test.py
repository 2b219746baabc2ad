#!/usr/bin/env python3
"""The layer check on small fixture trees: a clean tree passes, and each fault
(an upward include, a test double in a library, a code header that is not
listed, a link that points up the table, sub-folders of a layer that include
each other, an include against a folders line) fails with the file and line."""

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

# A layer with sub-folders: rows under pages under the top-level codes.h, and
# an order line that lists them.
FOLDERS = {
    "src/layers.txt": TABLE.replace("top     base low ", "folders low  pages rows\ntop     base low "),
    "src/low/codes.h": "#pragma once\n",
    "src/low/pages/page.h": '#include "low/codes.h"\n',
    "src/low/rows/row.cpp": '#include "low/pages/page.h"\n#include "low/rows/row.h"\n',
    "src/low/tests/row_test.cpp": '#include "low/rows/row.h"\n',
}
CYCLE = FOLDERS | {"src/layers.txt": TABLE}

# (case, files added or replaced, the lines the check must print; none: passes)
CASES = [
    ("clean tree", {}, ()),
    ("sub-folders in order", FOLDERS, ()),
    ("upward include in a library", {"src/low/file.cpp": '#include <vector>\n#include "mid/tree.h"\n'},
     ('src/low/file.cpp:2: includes "mid/tree.h"',)),
    ("upward include in a benchmark", {"bench/low_bench.cpp": '#include "top/catalog.h"\n'},
     ('bench/low_bench.cpp:1: includes "top/catalog.h"',)),
    ("test-only link in library code", {"src/mid/tree.cpp": '#include "top/testing/schema.h"\n'},
     ('src/mid/tree.cpp:1: includes "top/testing/schema.h"',)),
    ("test double not listed for the tests", {"src/mid/tests/tree_test.cpp": '#include "low/testing/fake_file.h"\n'},
     ('src/mid/tests/tree_test.cpp:1: includes "low/testing/fake_file.h"',)),
    ("another layer's tests folder", {"src/top/tests/catalog_test.cpp": '#include "mid/tests/tree_test.h"\n'},
     ('src/top/tests/catalog_test.cpp:1: includes "mid/tests/tree_test.h"',)),
    ("listed code header that includes more", {"src/mid/codes.h": '#include "mid/tree.h"\n'},
     ('src/mid/codes.h:1: includes "mid/tree.h"',)),
    ("link that points up the table", {"src/layers.txt": TABLE.replace("low     base ", "low     base mid ")},
     ("low links mid, which is not a layer above it",)),
    ("folder without a line", {"src/extra/thing.cpp": "int x;\n"}, ("the folder src/extra has no line",)),
    ("two sub-folders in a cycle", CYCLE | {"src/low/pages/page.cpp": '#include "low/rows/row.h"\n'},
     ("src/low: the sub-folders pages, rows include each other in a cycle:",
      'src/low/pages/page.cpp:1: includes "low/rows/row.h" (pages -> rows)',
      'src/low/rows/row.cpp:1: includes "low/pages/page.h" (rows -> pages)')),
    ("three sub-folders in a cycle",
     CYCLE | {"src/low/pages/page.cpp": '#include "low/keys/key.h"\n', "src/low/keys/key.h": '#include "low/rows/row.h"\n'},
     ("src/low: the sub-folders keys, pages, rows include each other in a cycle:",
      'src/low/keys/key.h:1: includes "low/rows/row.h" (keys -> rows)',
      'src/low/pages/page.cpp:1: includes "low/keys/key.h" (pages -> keys)',
      'src/low/rows/row.cpp:1: includes "low/pages/page.h" (rows -> pages)')),
    ("include against the folders line",
     FOLDERS | {"src/low/pages/page.h": '#include "low/rows/row.h"\n', "src/low/rows/row.cpp": "int x;\n"},
     ('src/low/pages/page.h:1: includes "low/rows/row.h": low/pages may include itself, the top-level files of low\n',)),
    ("folders line naming a missing folder",
     FOLDERS | {"src/layers.txt": FOLDERS["src/layers.txt"].replace("pages rows", "pages keys rows")},
     ("src/layers.txt:4: the folders line of low names keys, which is not a sub-folder of src/low",)),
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
                if not expected:
                    self.assertEqual(code, 0, output)
                else:
                    self.assertEqual(code, 1, output)
                    for line in expected:
                        self.assertIn(line, output)
                    self.assertEqual(output.count("\n"), len(expected) + 1, output)  # the fault, then the summary


if __name__ == "__main__":
    unittest.main()
