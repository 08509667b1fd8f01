#!/usr/bin/env python3
"""scripts/demo builds every program it runs. Read from the script itself:
the targets of its own build (KORV_BUILD_DIR unset) against every program
it runs from the build tree, and the scripts it calls, which must not reach
into a build tree behind its back. Then run: given a build tree that lacks
one of its programs, the demo stops before its first step, naming it.
Run by ctest; exits non-zero on a failure."""
import os, pathlib, re, subprocess, sys, tempfile, unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / "scripts" / "demo"


def arrays(text):
    """Shell arrays assigned in `text`: name -> words."""
    return {m.group(1): m.group(2).split() for m in re.finditer(r"^\s*(\w+)=\(([^)]*)\)", text, re.M)}


def expand(words, known):
    out = []
    for w in words:
        m = re.fullmatch(r'"?\$\{(\w+)\[@\]\}"?', w)
        out.extend(known[m.group(1)] if m else [w.strip('"')])
    return out


def executables():
    """Programs of src/ and the harnesses the tests build (sv_call, which
    the SV page runs)."""
    names = set()
    for cm in list((ROOT / "src").rglob("CMakeLists.txt")) + [ROOT / "tests" / "CMakeLists.txt"]:
        names.update(re.findall(r"add_executable\((\w+)", cm.read_text()))
    return names


class DemoBuild(unittest.TestCase):
    def setUp(self):
        self.text = DEMO.read_text()
        self.known = arrays(self.text)

    def own_build_targets(self):
        lines = [l for l in self.text.splitlines() if re.search(r"cmake --build\b", l)]
        self.assertEqual(len(lines), 1, "one build command in the demo")
        words = lines[0].split()
        self.assertIn("--target", words)
        targets = []
        for w in words[words.index("--target") + 1:]:
            if w.startswith("-"):
                break
            targets.append(w)
        return set(expand(targets, self.known)), lines[0]

    def test_runs_only_what_it_builds(self):
        built, command = self.own_build_targets()
        self.assertTrue(built, "the demo builds named targets")
        self.assertLessEqual(built, executables(), "every target is a program of the project")
        used = set()
        for m in re.finditer(r"\$\{?build\}?/([^\s\"'`)]*)", self.text):
            path = m.group(1)
            if path.rstrip("/") == "src":  # the folder, named in a message
                continue
            loop = re.fullmatch(r"src/\$\{?(\w+)\}?", path)
            if loop:
                # The check over an array of programs: all of them are used.
                loop_var = loop.group(1)
                arr = re.search(r"for " + loop_var + r' in "\$\{(\w+)\[@\]\}"', self.text)
                self.assertIsNotNone(arr, f"$build/{path}: no loop over an array gives ${loop_var}")
                used.update(self.known[arr.group(1)])
                continue
            name = re.fullmatch(r"src/(\w+)", path)
            self.assertIsNotNone(name, f"the demo uses $build/{path}, which is no program of src/")
            used.add(name.group(1))
        self.assertIn("driver", used)
        self.assertIn("shuffler", used)
        self.assertLessEqual(used, built, f"run but not built by the demo: {sorted(used - built)}")
        self.assertIn("KORV_JOBS", command, "the demo's build takes KORV_JOBS")

    def test_called_scripts_use_no_build_tree(self):
        called = set(re.findall(r"(?<![\w/.$-])((?:scripts|bench)/[\w.-]+)", self.text))
        self.assertIn("scripts/make-example-data", called)
        for rel in sorted(called):
            path = ROOT / rel
            if not path.is_file():
                continue
            text = path.read_text(errors="replace")
            for pattern in (r"build[\w-]*/src/", r"KORV_BUILD_DIR", r"KORV_DRIVER_BIN"):
                self.assertIsNone(re.search(pattern, text), f"{rel} finds a program in a build tree ({pattern})")

    def test_missing_program_stops_the_demo_first(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = pathlib.Path(tmp, "build", "src")
            src.mkdir(parents=True)
            ran = pathlib.Path(tmp, "ran")
            stub = src / "driver"
            stub.write_text(f"#!/bin/sh\ntouch {ran}\n")
            stub.chmod(0o755)
            env = dict(os.environ, KORV_BUILD_DIR=str(src.parent), KORV_DEMO_OUT=str(pathlib.Path(tmp, "out")))
            r = subprocess.run(["bash", str(DEMO)], capture_output=True, text=True, env=env, timeout=120)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(f"demo: no shuffler in {src}", r.stderr)
            self.assertFalse(ran.exists(), "the demo ran a step before finding its programs")
            self.assertFalse(pathlib.Path(tmp, "out").exists(), "the demo made its output before the check")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
