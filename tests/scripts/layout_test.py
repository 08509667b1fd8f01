#!/usr/bin/env python3
"""README's Layout section against the tree and scripts/check-layers: one
row per folder the script knows, each with the arrows the script enforces,
and every folder under src/ placed. Run by ctest."""
import importlib.machinery, importlib.util, pathlib, re, tempfile, unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers"
CODE = (".cc", ".h", ".inc")


def load_rules():
    loader = importlib.machinery.SourceFileLoader("check_layers", str(SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module.ALLOWED, module.PUBLIC


def direct_arrows(allowed):
    """The arrows a reader follows: a folder's allowed set without what it
    reaches through another allowed folder whose whole reach it shares."""
    reach = {k: set(v) - {k} for k, v in allowed.items()}
    return {k: {d for d in r if not any(d in reach[e] and reach[e] <= r for e in r if e != d)}
            for k, r in reach.items()}


def layout_rows(readme):
    """folder -> (what it holds, arrows) from the table of '## Layout'."""
    m = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    if not m:
        raise AssertionError("README has no '## Layout' section")
    rows = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        folder = cells[0].strip("`")
        if folder in rows:
            raise AssertionError(f"{folder}: two rows")
        rows[folder] = (cells[1], set(re.findall(r"`([^`]+)`", cells[2])))
    return rows


def layout_faults(readme, src, allowed, public):
    rows = layout_rows(readme)
    want = direct_arrows(allowed)
    faults = []
    for folder in sorted(set(want) - set(rows)):
        faults.append(f"{folder}: no row")
    for folder in sorted(set(rows) - set(want)):
        faults.append(f"{folder}: a row, but scripts/check-layers does not know it")
    for folder in sorted(set(rows) & set(want)):
        if rows[folder][1] != want[folder]:
            faults.append(f"{folder}: arrows {sorted(rows[folder][1])}, "
                          f"scripts/check-layers: {sorted(want[folder])}")
        if not (src / folder).is_dir():
            faults.append(f"{folder}: no such folder under src/")
        for dst, headers in public.get(folder, {}).items():
            for h in sorted(headers):
                if f"`{h}`" not in rows[folder][0]:
                    faults.append(f"{folder}: the public header {h} of {dst} is not named")
    # Every folder that holds code is a row, or is named by the row it belongs to.
    for d in sorted(p for p in src.rglob("*") if p.is_dir()):
        if not any(f.suffix in CODE for f in d.iterdir()):
            continue
        rel = d.relative_to(src).as_posix()
        if rel in rows:
            continue
        owner = max((r for r in rows if rel.startswith(r + "/")), key=len, default=None)
        if owner is None or f"`{rel[len(owner) + 1:]}/`" not in rows[owner][0]:
            faults.append(f"{rel}: not placed in the Layout section")
    return faults


ALLOWED = {"base": [], "lib": ["base"], "lib/part": ["base", "lib"], "tool": ["base"]}
TABLE = """| Folder | What it holds | Includes |
|---|---|---|
| `base` | pool | — |
| `lib` | readers; `sub/` | `base` |
| `lib/part` | writers, only `w.h` of `lib` | `lib` |
| `tool` | the program | `base` |
"""


class Layout(unittest.TestCase):
    def test_readme_matches_tree_and_rules(self):
        allowed, public = load_rules()
        readme = (ROOT / "README.md").read_text()
        self.assertEqual(layout_faults(readme, ROOT / "src", allowed, public), [])

    def test_faults_found(self):
        # (what the README says instead, the fault expected)
        cases = [
            (TABLE, None),
            (TABLE.replace("| `tool` | the program | `base` |\n", ""), "tool: no row"),
            (TABLE + "| `gone` | old | `base` |\n", "gone: a row, but"),
            # an arrow the script does not give, one it gives left out, one
            # the reader reaches anyway through another
            (TABLE.replace("| writers, only `w.h` of `lib` | `lib` |",
                           "| writers, only `w.h` of `lib` | `lib`, `tool` |"), "lib/part: arrows"),
            (TABLE.replace("| the program | `base` |", "| the program | — |"), "tool: arrows"),
            (TABLE.replace("of `lib` | `lib` |", "of `lib` | `base`, `lib` |"), "lib/part: arrows"),
            (TABLE.replace("only `w.h` of", "only w.h of"), "public header w.h"),
            (TABLE.replace("readers; `sub/`", "readers"), "lib/sub: not placed"),
        ]
        public = {"lib/part": {"lib": {"w.h"}}}
        for table, fault in cases:
            with self.subTest(fault=fault), tempfile.TemporaryDirectory() as d:
                src = pathlib.Path(d)
                for folder in ("base", "lib", "lib/sub", "lib/part", "tool"):
                    (src / folder).mkdir(parents=True, exist_ok=True)
                    (src / folder / "f.cc").write_text("")
                faults = layout_faults("## Layout\n\n" + table + "\n## Next\n", src, ALLOWED, public)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(fault in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main()
