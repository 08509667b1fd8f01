#!/usr/bin/python3
"""Checks a panel-of-normals file independently of the code that wrote it:

    panel_check.py PON.h5 [OTHER.h5]

- `h5dump -H` lists exactly the 13 groups and 18 datasets of the layout,
  each with its shape and element type (64-bit float, or variable-length
  string);
- version 6 and 3 strings per target;
- numerics with numpy: P+ P is the identity, L+ and the singular values are
  numpy's pseudo-inverse and singular values of L, P' P = diag(s^2) over the
  first k, all to 1e-9 relative; every number finite;
- with OTHER.h5, every dataset of both files is bit-identical.
Prints the largest errors; exits 1 with the faults on standard error.
"""
import re
import subprocess
import sys

import h5py
import numpy as np

TOL = 1e-9
faults = []


def fault(text):
    faults.append(text)


def h5dump_listing(path):
    """The groups and {dataset path: (type, dims)} from h5dump -H."""
    text = subprocess.run(["h5dump", "-H", path], check=True, capture_output=True, text=True).stdout
    groups, datasets, stack, current = set(), {}, [], None
    for line in text.splitlines():
        s = line.strip()
        names = [name for kind, name in stack if kind == "group" and name != "/"]
        m = re.match(r'(GROUP|DATASET) "(.*)" \{$', s)
        if m:
            path = "/" + "/".join(names + [m.group(2)])
            if m.group(1) == "GROUP":
                stack.append(("group", m.group(2)))
                if m.group(2) != "/":
                    groups.add(path)
            else:
                stack.append(("dataset", m.group(2)))
                current = path
                datasets[current] = [None, None]
            continue
        # A dataset's own type and space, not those of its attributes.
        own = bool(stack) and stack[-1][0] == "dataset"
        if current and own and s.startswith("DATATYPE"):
            datasets[current][0] = "double" if "H5T_IEEE_F64LE" in s else "string" if "H5T_STRING" in s else s
        if current and s.startswith("STRSIZE") and "H5T_VARIABLE" not in s:
            datasets[current][0] = "fixed string"
        if current and own and s.startswith("DATASPACE"):
            m = re.search(r"SIMPLE \{ \( ([^)]*) \)", s)
            datasets[current][1] = tuple(int(x) for x in m.group(1).split(",")) if m else s
        if s.endswith("{"):
            stack.append(("other", None))
        elif s == "}" and stack:
            if stack.pop()[0] == "dataset":
                current = None
    return groups, {k: tuple(v) for k, v in datasets.items()}


def main():
    path = sys.argv[1]
    with h5py.File(path, "r") as f:
        F = f["/fnt_control_matrix/block0_values"][()]
        L = f["/log_normals/block0_values"][()].T
        Lp = f["/log_normals_pinv/block0_values"][()]
        P = f["/reduced_pon/block0_values"][()].T
        Pp = f["/reduced_pon_pinv/block0_values"][()]
        s = f["/log_normals_singular_values/block0_values"][()]
        R = len(f["/raw_targets/index"])
        version = f["/version/values"][()]
        cols = f["/num_target_cols/values"][()]
    nF, T = F.shape
    m, n = L.shape
    k = P.shape[1]
    expected = {
        "/version/values": ("double", (1,)),
        "/num_target_cols/values": ("double", (1,)),
        "/targets/block0_values": ("string", (3 * T,)),
        "/raw_targets/block0_values": ("string", (3 * R,)),
        "/log_normals_targets/block0_values": ("string", (3 * m,)),
        "/target_factors/values": ("double", (T,)),
        "/target_variances/block0_values": ("double", (m,)),
        "/fnt_control_matrix/block0_values": ("double", (nF, T)),
        "/log_normals/block0_values": ("double", (n, m)),
        "/log_normals_pinv/block0_values": ("double", (n, m)),
        "/reduced_pon/block0_values": ("double", (k, m)),
        "/reduced_pon_pinv/block0_values": ("double", (k, m)),
        "/target_factors/index": ("string", (T,)),
        "/raw_targets/index": ("string", (R,)),
        "/reduced_pon/axis1": ("string", (m,)),
        "/fnt_control_matrix/axis0": ("string", (nF,)),
        "/log_normals/block0_items": ("string", (n,)),
        "/log_normals_singular_values/block0_values": ("double", (min(m, n),)),
    }
    groups, datasets = h5dump_listing(path)
    if len(groups) != 13 or groups != {"/" + d.split("/")[1] for d in expected}:
        fault(f"groups: {sorted(groups)}")
    for name in sorted(set(expected) | set(datasets)):
        if expected.get(name) != datasets.get(name):
            fault(f"{name}: h5dump shows {datasets.get(name)}, the layout says {expected.get(name)}")
    if list(version) != [6.0] or list(cols) != [3.0]:
        fault(f"version {version}, strings per target {cols}")

    def rel(a, b):
        return float(np.linalg.norm(a - b) / max(np.linalg.norm(b), 1e-300))

    errors = {
        "P+ P - I": rel(Pp @ P, np.eye(k)),
        "L+ - pinv(L)": rel(Lp, np.linalg.pinv(L)),
        "L+ L - I": rel(Lp @ L, np.eye(n)),
        "s - svd(L)": rel(s, np.linalg.svd(L, compute_uv=False)),
        "P'P - diag(s^2)": rel(P.T @ P, np.diag(s[:k] ** 2)),
    }
    for name, e in errors.items():
        print(f"{name}: {e:.3g}")
        if not e <= TOL:
            fault(f"{name} relative error {e:.3g} above {TOL}")
    for name, a in (("F", F), ("L", L), ("L+", Lp), ("P", P), ("P+", Pp), ("s", s)):
        if not np.all(np.isfinite(a)):
            fault(f"{name} holds a value that is not finite")
    print(f"targets {T}, panel targets {m}, samples {nF}, panel samples {n}, rank {k}")

    if len(sys.argv) > 2:
        identical = True
        with h5py.File(path, "r") as a, h5py.File(sys.argv[2], "r") as b:
            for name in expected:
                x, y = a[name][()], b[name][()]
                same = x.shape == y.shape and (x.tobytes() == y.tobytes() if x.dtype.kind == "f" else list(x) == list(y))
                if not same:
                    identical = False
                    fault(f"{name} differs between {path} and {sys.argv[2]}")
        print("datasets identical" if identical else "datasets differ")

    for text in faults:
        print(text, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
