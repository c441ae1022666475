#!/usr/bin/python3
"""docs/testing.md holds the one list of CTest labels; this check fails when
the CMake files, a build's tests or scripts/test.sh use a label it does not
list, or it lists one that no CMake file gives.

    /usr/bin/python3 check_labels.py SOURCE_DIR BUILD_DIR CTEST
"""
import os
import re
import subprocess
import sys
import unittest

SOURCE, BUILD, CTEST = sys.argv[1:4]
LABEL = re.compile(r"^[a-z][a-z0-9]*$")


def documented():
    """The first column of the table under docs/testing.md's header row
    `| label | ...`."""
    labels, in_table = [], False
    with open(os.path.join(SOURCE, "docs", "testing.md")) as doc:
        for line in doc:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if not line.startswith("|"):
                in_table = False
            elif cells[0] == "label":
                in_table = True
            elif in_table and not set(cells[0]) <= set("-: "):
                labels.append(cells[0].strip("`"))
    return labels


def in_cmake_files():
    """{label: [file, ...]} for every label a CMake file of the sources gives
    (LABELS followed by names or a quoted list, up to the next keyword)."""
    found = {}
    for folder, dirs, files in os.walk(SOURCE):
        dirs[:] = [d for d in dirs if d not in ("build", ".git")]
        for name in files:
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            path = os.path.join(folder, name)
            with open(path) as cmake:
                for line in cmake:
                    for rest in line.split("LABELS")[1:]:
                        rest = re.split(r"\)|\b[A-Z_]{2,}\b", rest)[0]
                        for word in re.split(r"[;\s]+", rest.replace("\\", "").replace('"', "")):
                            if LABEL.match(word):
                                found.setdefault(word, []).append(os.path.relpath(path, SOURCE))
    return found


def in_build():
    listed = subprocess.run([CTEST, "--test-dir", BUILD, "--print-labels"], capture_output=True,
                            text=True, check=True).stdout
    return {line.strip() for line in listed.split("All Labels:", 1)[-1].splitlines()
            if LABEL.match(line.strip())}


def in_test_script():
    with open(os.path.join(SOURCE, "scripts", "test.sh")) as script:
        return set(re.findall(r"\s-LE?\s+([a-z0-9]+)\b", script.read()))


class Labels(unittest.TestCase):
    def setUp(self):
        self.documented = documented()

    def test_the_table_lists_each_label_once(self):
        self.assertTrue(self.documented, "no label table in docs/testing.md")
        self.assertEqual(len(self.documented), len(set(self.documented)), self.documented)

    def test_every_label_of_the_cmake_files_is_listed(self):
        unlisted = {label: files for label, files in in_cmake_files().items()
                    if label not in self.documented}
        self.assertFalse(unlisted, "labels given in CMake files but not in docs/testing.md")

    def test_every_listed_label_is_given_by_a_cmake_file(self):
        given = in_cmake_files()
        self.assertEqual([label for label in self.documented if label not in given], [],
                         "labels in docs/testing.md that no CMake file gives")

    def test_every_label_of_this_build_is_listed(self):
        self.assertEqual(sorted(in_build() - set(self.documented)), [])

    def test_every_label_the_test_script_picks_is_listed(self):
        self.assertEqual(sorted(in_test_script() - set(self.documented)), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
