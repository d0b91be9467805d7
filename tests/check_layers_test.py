#!/usr/bin/python3
"""scripts/check_layers.py's import-circle check over small ui/src trees written for each case: a
circle of two files and one of three (through an index file, extension-less paths, a specifier
list over several lines and a re-export) are refused with the circle named; a tree whose imports
only meet again further down, or that names style sheets, raw files and missing files, passes;
and so does the project's own tree.

    check_layers_test.py PATH/TO/scripts/check_layers.py
"""

import os
import subprocess
import sys
import tempfile

from script_expect import Expect

CASES = [
    (
        "a circle of two files",
        {
            "ui/src/a.ts": "import { b } from './b';\nexport const a = () => b;\n",
            "ui/src/b.tsx": "import type { A } from './a';\nexport const b = 1;\nexport type B = A;\n",
        },
        1,
        ["layers: ui/src/a.ts -> ui/src/b.tsx -> ui/src/a.ts (imports in a circle)"],
    ),
    (
        "a circle of three files through an index file and a re-export",
        {
            "ui/src/one.ts": "import {\n  two,\n  type Two,\n} from './parts';\nexport const one = two;\n",
            "ui/src/parts/index.ts": "export { three as two, type Three as Two } from '../three';\n",
            "ui/src/three.tsx": "import '../src/one';\nexport const three = 3;\nexport type Three = 3;\n",
            # Outside the circle, but importing into it.
            "ui/src/user.ts": "import { one } from './one';\nexport const user = one;\n",
        },
        1,
        ["layers: ui/src/one.ts -> ui/src/parts/index.ts -> ui/src/three.tsx -> ui/src/one.ts "
         "(imports in a circle)"],
    ),
    (
        "a circle that takes in a third file names it",
        {
            "ui/src/x.ts": "import { y } from './y';\nimport { z } from './z';\nexport const x = y + z;\n",
            "ui/src/y.ts": "import { x } from './x';\nexport const y = 1;\nexport const yx = () => x;\n",
            "ui/src/z.ts": "export { x as zx } from './x';\nexport const z = 2;\n",
        },
        1,
        ["layers: ui/src/x.ts -> ui/src/y.ts -> ui/src/x.ts (imports in a circle; also in it: "
         "ui/src/z.ts)"],
    ),
    (
        "imports that meet again below, and names that are no module",
        {
            "ui/src/top.tsx": "import { left } from './left';\nimport { right } from './right.ts';\n"
                              "import './top.css';\nimport notes from '../../notes.txt?raw';\n"
                              "const later = () => import('./later');\nexport const top = [left, right, notes, later];\n",
            "ui/src/left.ts": "import { base } from './base';\nexport const left = base;\n",
            "ui/src/right.ts": "import { base } from './base/index';\nexport const right = base;\n",
            "ui/src/base/index.ts": "import { gone } from './missing';\n"
                                    "// import { top } from '../top';\n"
                                    "const text = \"import { left } from '../left'\";\n"
                                    "export const base = [gone, text];\n",
            "ui/src/later.tsx": "import { base } from './base';\nexport const later = base;\n",
        },
        0,
        ["layers: ok"],
    ),
]


def run(script, root):
    args = ["/usr/bin/python3", script] + ([root] if root else [])
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def main():
    script = sys.argv[1]
    expect = Expect()

    for name, files, rc, lines in CASES:
        with tempfile.TemporaryDirectory(prefix="talvick-layers-") as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            expect(name, run(script, root), (rc, lines))
    expect("the project's own tree", run(script, None), (0, ["layers: ok"]))

    return expect.summary()


if __name__ == "__main__":
    sys.exit(main())
