#!/usr/bin/env python3
"""scripts/check-diagnostics over one-file trees, then over the real src/.
Run by ctest; exits non-zero when a case is judged wrongly."""
import importlib.machinery, importlib.util, pathlib, subprocess, sys, tempfile, unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-diagnostics"

# (file under src/, its text, True when allowed)
CASES = [
    # the environment is read in one place
    ("base/env_tunables.cc", 'const char* v = std::getenv("phmm");\n', True),
    ("base/error_format.cc", 'long top = std::strtol(std::getenv("x"), nullptr, 10);\n', False),
    ("readdata/cram/c.cc", 'if (getenv("cram_x")) on = true;\n', False),
    ("driver/d.cc", 'const char* tag = ::getenv("KORVANTA_JOB_TAG");\n', False),
    ("algo/a.cc", '// getenv is not read here: see base/env_tunables\n', True),
    # algos write to stderr through print_message and loggers only
    ("algo/a.cc", 'print_message("max reads per step %d\\n", n);\n', True),
    ("algo/a.cc", 'std::fprintf(stderr, "max reads per step %d\\n", n);\n', False),
    ("algo/a.cc", 'if (t) std::fputs(line.c_str(), stderr);\n', False),
    ("algo/a.cc", 'writeGraphviz(g, stderr, 0, true);\n', False),
    ("algo/a.cc", 'std::cerr << "x";\n', False),
    # ... and so does the rest of the program: the logger is the one road,
    # the shuffler's reporting function the one road of that program
    ("readdata/bam/b.cc", 'std::fprintf(stderr, "Failed to read %s\\n", p);\n', False),
    ("readdata/bam/b.cc", 'print_message("Failed to read %s\\n", p);\n', True),
    ("driver/d.cc", 'report_error(e, stderr);\n', False),
    ("driver/d.cc", 'report_error(e, message_stream());\n', True),
    ("base/profile.cc", 'std::fputs(buf, stderr);\n', False),
    ("base/message.cc", 'std::vfprintf(stderr, format, ap);\n', False),
    ("base/logging.cc", 'std::vfprintf(stderr, format, ap);\n', True),
    ("shuffler/report.cc", 'void report(const std::string& text) {\n  std::cerr << text << std::endl;\n}\n', True),
    ("shuffler/run_state.cc", 'void report_line(const std::string& l) { std::cerr << l << std::endl; }\n', True),
    ("shuffler/inputs.cc", 'std::cerr << "input ended" << std::endl;\n', False),
    ("shuffler/run.cc", 'void run() {\n  std::cerr << "x";\n}\n', False),
    ("shuffler/run.cc", 'std::fprintf(stderr, "group %d\\n", g);\n', False),
    ("readdata/r.cc", '// stderr gets one line per file\n', True),
    # perror writes stderr past the logger, in any file, the logger's too
    ("readdata/featidx/l.cc", 'if (stat(path, &st) != 0) perror(path);\n', False),
    ("algo/varcal/r.cc", 'std::perror("/dev/urandom");\n', False),
    ("driver/d.cc", '::perror("fork");\n', False),
    ("base/logging.cc", 'perror(path);\n', False),
    ("shuffler/report.cc", 'void report(const std::string& text) {\n  perror(text.c_str());\n}\n', False),
    ("readdata/r.cc", '// a failed stat is no perror line any more\n', True),
    ("algo/a.cc", 'log.perror_count(n);\n', True),
    ("algo/a.cc", 'noperror(x);\n', True),
    # the other names of standard error
    ("algo/a.cc", 'std::clog << "x";\n', False),
    ("readdata/r.cc", '::write(STDERR_FILENO, text, n);\n', False),
    ("base/crash.cc", 'write(STDERR_FILENO, kHeader, sizeof kHeader - 1);\n', True),
    # ... but for the listed usage texts
    ("algo/a.cc", 'std::fprintf(stderr, "Usage for %s:\\n", n);\n', True),
    ("algo/a.cc", 'std::fprintf(stderr,\n    "Usage for %s:\\n  driver -r ref.fa", n);\n', True),
    ("algo/a.cc", 'fprintf(stderr, "Options for %s:\\n", n);\nparser.usage(stderr, nullptr);\n', True),
    ("algo/a.cc", 'std::fprintf(stderr, "Usage: hand-made\\n");\n', False),
    # no library ends the process
    ("readdata/cram/c.cc", 'std::abort();\n', False),
    ("algo/a.cc", 'if (bad) exit(1);\n', False),
    ("readdata/reads/m.cc", 'mdb_txn_abort(txn);\n', True),
    ("driver/d.cc", '_exit(status);\n', True),
]


def run(tree):
    return subprocess.run([sys.executable, str(SCRIPT), str(tree)], capture_output=True, text=True)


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_diagnostics", str(SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class CheckDiagnostics(unittest.TestCase):
    def test_cases(self):
        check = load_script().check
        for path, text, allowed in CASES:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as d:
                f = pathlib.Path(d) / path
                f.parent.mkdir(parents=True)
                f.write_text(text)
                faults = check(d)
                self.assertEqual(faults == [], allowed, faults)
                if not allowed:
                    self.assertIn(path, faults[0])

    def test_source_tree(self):
        # Through the command line, as a developer runs it.
        r = run(ROOT / "src")
        self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == "__main__":
    unittest.main()
