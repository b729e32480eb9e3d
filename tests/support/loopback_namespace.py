"""Runs a test script again inside a user and network namespace of its own
with only loopback up (`unshare -rn`): there a test may bind port 111 (the
portmapper VXI-11 clients ask) without privilege, and nothing it starts can
reach beyond the machine. Where the system allows no such namespace the
script exits 77, which CTest reports as skipped."""

import os
import shutil
import subprocess
import sys

SKIP = 77


def run_inside(marker, name):
    """Returns at once inside the namespace; outside, runs the script there and exits with its status."""
    if os.environ.get(marker) == "1":
        return
    ip = shutil.which("ip") or next((p for p in ("/usr/sbin/ip", "/sbin/ip", "/bin/ip") if os.path.exists(p)), None)
    if ip is None or subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        print("%s: no user and network namespace here; skipped" % name)
        sys.exit(SKIP)
    command = '%s link set lo up && exec "$0" "$@"' % ip
    env = dict(os.environ, **{marker: "1"}, ZYL_LOOPBACK_ONLY="1")
    sys.exit(subprocess.run(["unshare", "-rn", "sh", "-c", command, sys.executable, *sys.argv], env=env).returncode)
