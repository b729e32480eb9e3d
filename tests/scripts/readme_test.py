"""The README as a newcomer reads it: every relative link of it and of the
pages under docs/ resolves, every script and program it names exists, and
the tour runs as written against simulated units of this build.

The tour's blocks run as one shell script in a scratch folder, with the
build's own programs for build/release/bin, the scripts of this source tree,
free ports for the tour's fixed ones and a state folder of its own for
scripts/demo-units, so the suite can run it beside anything else. A Python
block runs with /usr/bin/python3. A window runs offscreen for a few seconds:
it must still be running then.

Usage: readme_test.py SOURCE_DIR BINARY_DIR
"""

import os
import re
import socket
import subprocess
import sys
import tempfile

SOURCE, BINARY = sys.argv[1], sys.argv[2]
BIN = os.path.join(BINARY, "bin")
WINDOWS = ("zyl-gui", "zyl-laptop")
failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def pages():
    docs = os.path.join(SOURCE, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md"))
    return [os.path.join(SOURCE, "README.md")] + [os.path.join(docs, n) for n in names]


def anchors(text):
    # GitHub's heading anchors: lower case, punctuation dropped, spaces to '-'.
    found = set()
    for heading in re.findall(r"(?m)^#+ (.*)$", text):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        found.add(slug)
    return found


def check_links():
    for page in pages():
        text = read(page)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            name = os.path.relpath(page, SOURCE)
            if not os.path.exists(resolved):
                fail(f"{name}: link to {target}: no such file")
            elif anchor and resolved.endswith(".md") and anchor not in anchors(read(resolved)):
                fail(f"{name}: link to {target}: no such heading")


def check_names():
    text = read(os.path.join(SOURCE, "README.md"))
    for script in sorted(set(re.findall(r"\./scripts/([\w-]+)", text))):
        if not os.access(os.path.join(SOURCE, "scripts", script), os.X_OK):
            fail(f"README names ./scripts/{script}, which is not an executable script")
    for program in sorted(set(re.findall(r"build/release/bin/([\w-]+)", text))):
        if not os.access(os.path.join(BIN, program), os.X_OK):
            fail(f"README names build/release/bin/{program}, which this build does not make")
    for program in sorted(set(re.findall(r"`(zyl[\w-]*)", text))):
        if not os.access(os.path.join(BIN, program), os.X_OK):
            fail(f"README names `{program}`, which this build does not make")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tour_blocks():
    text = read(os.path.join(SOURCE, "README.md"))
    tour = re.search(r"(?ms)^## A ten-minute tour\n(.*?)^## ", text)
    if not tour:
        fail("README has no section '## A ten-minute tour'")
        return []
    blocks = re.findall(r"(?ms)^```(sh|python)\n(.*?)^```", tour.group(1))
    # The tour is typed into a shell of the reader's: the guard must come
    # first, as the harness cannot take its place there.
    if not blocks or blocks[0][0] != "sh" or not blocks[0][1].startswith("export ZYL_LOOPBACK_ONLY=1\n"):
        fail("the tour does not begin with export ZYL_LOOPBACK_ONLY=1")
    return blocks


def tour_script(blocks, ports, state):
    lines = ["set -euo pipefail", "export ZYL_LOOPBACK_ONLY=1",
             "trap 'for job in $(jobs -p); do kill $job 2>/dev/null || true; done; "
             f"{SOURCE}/scripts/demo-units stop --state {state} >/dev/null' EXIT"]

    def local(text):
        for fixed, port in ports.items():
            text = re.sub(rf"\b{fixed}\b", str(port), text)
        return text.replace("build/release/bin/", BIN + "/").replace("./scripts/", SOURCE + "/scripts/")

    for kind, body in blocks:
        if kind == "python":
            lines.append("echo '+ (the Python block)'")
            lines.append("/usr/bin/python3 - <<'PYTHON'\n" + local(body) + "PYTHON")
            continue
        for line in body.splitlines():
            if not line.strip():
                continue
            command = local(line)
            words = line.split()
            lines.append("echo " + shlex_quote("+ " + line))
            if "scripts/demo-units" in line:
                command += f" --state {state}"
                if " start" in line:
                    command += f" --bin {BIN} --port {ports['8765']}"
            if any(os.path.basename(w) in WINDOWS for w in words):
                # A window: still up after a few seconds, offscreen.
                lines.append(f"status=0; QT_QPA_PLATFORM=offscreen timeout 4 env {command} >/dev/null 2>&1 || status=$?")
                lines.append(f"[ $status = 124 ] || {{ echo 'the window ended with status '$status; exit 1; }}")
            else:
                lines.append(command)
    return "\n".join(lines) + "\n"


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def run_tour():
    blocks = tour_blocks()
    if not blocks:
        fail("the tour has no command blocks")
        return
    ports = {"8765": free_port(), "8766": free_port(), "5025": free_port()}
    with tempfile.TemporaryDirectory() as scratch:
        state = os.path.join(scratch, "units")
        script = tour_script(blocks, ports, state)
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        run = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True, text=True, timeout=240)
        print(run.stdout)
        if run.returncode != 0:
            print(run.stderr)
            fail(f"the tour failed with status {run.returncode} (the last '+' line above is the command)")
        else:
            # What the README says the tour shows.
            for expected in ('"unit_name": "Demo unit 1"', "1000000000,2000000000,100000000,20",
                             "127.0.0.2 Busy", "127.0.0.3 Available", "Oltrana,ZYL-7220", 'RF cannot be enabled: internal temperature is 75 C (limit 70 C)"',
                             "1500000001;-7.25", "sweep index 1"):
                if expected not in run.stdout and expected not in read_if(os.path.join(work, "my-sweep.csv")):
                    fail(f"the tour's output lacks {expected!r}")


def read_if(path):
    return read(path) if os.path.exists(path) else ""


check_links()
check_names()
run_tour()
if failures:
    sys.exit(1)
print("README: links, names and the tour hold")
