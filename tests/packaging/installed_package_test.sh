#!/usr/bin/env bash
# Unpacks the built Debian package into a scratch root and runs the installed
# programs from there, on 127.0.0.1 only:
#   - the programs with options answer --help without a display;
#   - the installed server answers the installed zylctl, which saves a sweep file;
#   - the installed windows start offscreen and load their images from the
#     package's share folder (not from the source tree the build came from);
#   - the installed zyl-gui connects by itself to the installed server;
#   - the installed zyl-laptop, run by an ordinary user, keeps its saved sweeps
#     in the per-user data folder (not beside the program);
#   - the laptop window, run from the package's bin folder, finds the installed
#     server on 127.0.0.1 from its Device page, connects and saves a sweep
#     into that folder (LAPTOP_CHECK, see installed_laptop_check.cpp: the
#     installed program itself has no command line to drive it with).
#   installed_package_test.sh PACKAGE_DIR LAPTOP_CHECK
# Exits 77 (skipped) when PACKAGE_DIR holds no package for this machine.
set -euo pipefail

package_dir="${1:?package folder}"
name=zyl-signal-generator
# A package built for another machine (ZYL_PACKAGE_ARCH) runs its programs
# under the emulator ZYL_TEST_EMULATOR names.
arch=${ZYL_PACKAGE_ARCH:-$(dpkg --print-architecture)}
read -r -a run <<<"${ZYL_TEST_EMULATOR:-}"
deb=$(ls -t "$package_dir"/${name}_*_"$arch".deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  echo "no $name package for $arch in $package_dir (./scripts/package builds it)"
  exit 77
fi
echo "package: $deb"
laptop_check="${2:?the laptop check program (zyl-installed-laptop-check)}"
[ -x "$laptop_check" ] || { echo "FAIL: no laptop check program at $laptop_check" >&2; exit 1; }

export ZYL_LOOPBACK_ONLY=1
work=$(mktemp -d)
pids=()
# descendants PID: the process ids below PID, deepest first.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    descendants "$child"
    echo "$child"
  done
}
# running PID...: those of the PIDs still running (an ended one waiting to be
# reaped does not count).
running() { ps -o pid=,stat= -p "$(IFS=,; echo "$*")" 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }' || true; }
cleanup() {
  local pid tree left deadline
  for pid in "${pids[@]}"; do
    # strace leaves its program running when it is ended, and an emulated
    # program sits one process further down: end the whole tree, the
    # programs first, and kill what is still there after a short grace.
    tree=$(echo $(descendants "$pid") "$pid")
    kill $tree 2>/dev/null || true
    deadline=$(( $(date +%s) + 5 ))
    while left=$(running $tree) && [ -n "$left" ] && [ "$(date +%s)" -lt "$deadline" ]; do
      sleep 0.1
    done
    [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

root="$work/root"
dpkg -x "$deb" "$root"
bin="$root/usr/bin"
share="$root/usr/share/$name"

for file in bin/zyl-gui bin/zyl-laptop bin/zylctl bin/zyl-server bin/zyl-sim-server bin/zyl-keypad-diag \
            share/$name/assets/app_icon.png share/$name/assets/hvk_logo.png \
            share/applications/zyl-laptop.desktop share/icons/hicolor/64x64/apps/zyl-laptop.png \
            share/man/man1/zyl-laptop.1.gz share/doc/$name/copyright \
            lib/systemd/system/zyl-server.service lib/systemd/system/zyl-touch-screen.service; do
  [ -e "$root/usr/$file" ] || [ -e "$root/$file" ] || fail "missing from the package: $file"
done
[ ! -e "$root/etc/systemd" ] || fail "the package enables a systemd unit by itself"

# A user's session: the window's per-user files land in the scratch folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_RUNTIME_DIR="$work/runtime"
out="$work/out"  # what the user's programs write
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$out" && chmod 700 "$XDG_RUNTIME_DIR"
# The windows run as an ordinary user, who cannot write beside the installed
# programs; root could, and would get a saved-sweeps folder there.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  chown -R 65534:65534 "$HOME" "$XDG_RUNTIME_DIR" "$out"
  as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
else
  as_user() { "$@"; }
fi

for program in zyl-gui zylctl zyl-server zyl-sim-server zyl-keypad-diag; do
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${run[@]}" "$bin/$program" --help >"$work/help.txt" 2>&1 ||
    fail "$program --help failed: $(cat "$work/help.txt")"
  grep -qi "usage" "$work/help.txt" || fail "$program --help printed no usage: $(cat "$work/help.txt")"
done

# The installed server with a simulated unit.
"${run[@]}" "$bin/zyl-sim-server" --host 127.0.0.1 --port 0 --no-discovery >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
server_pid=$!
server_port() { sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/server.out"; }
server_up() { [ -n "$(server_port)" ] || { kill -0 "$server_pid" 2>/dev/null || fail "server ended: $(cat "$work/server.log")"; false; }; }
wait_for 30 server_up || fail "server did not start: $(cat "$work/server.log")"
port=$(server_port)

z() { "${run[@]}" "$bin/zylctl" --host 127.0.0.1 --port "$port" "$@"; }
z state | grep -q '"frequency_hz"' || fail "zylctl state: no state"
z set-frequency 2.4e9 | grep -q '"frequency_hz": 2400000000' || fail "zylctl set-frequency"
# A list sent from a file becomes the sweep every window shows; saving that
# writes it back out.
mkdir -p "$work/sweeps"
printf 'mode,list\r\nfrequency_hz\r\n2450123456\r\n2450500000\r\n2451000000\r\n' >"$work/sweeps/list.csv"
z sweep-file send "$work/sweeps/list.csv" >/dev/null || fail "zylctl sweep-file send"
z sweep-file save "$work/sweeps/saved.csv" >/dev/null || fail "zylctl sweep-file save"
grep -q "2450123456" "$work/sweeps/saved.csv" || fail "saved sweep lacks the list sent: $(cat "$work/sweeps/saved.csv")"
z sweep-file show "$work/sweeps/saved.csv" | grep -q '2451000000' || fail "the saved sweep does not read back"

# The windows, offscreen, traced for the images they open.
command -v strace >/dev/null || fail "strace is needed to see which images the windows open (./scripts/setup-packaging)"
assets_opened() { grep -q "\"$share/assets/app_icon.png\", O_RDONLY[^)]*) = [0-9]" "$1" 2>/dev/null; }
alive_and() { kill -0 "$1" 2>/dev/null || fail "$2 ended: $(cat "$work/$2.log")"; shift 2; "$@"; }

QT_QPA_PLATFORM=offscreen as_user strace -f -qq -e trace=openat -o "$out/laptop.trace" "${run[@]}" "$bin/zyl-laptop" \
  >"$work/zyl-laptop.log" 2>&1 &
pids+=($!)
laptop_pid=$!
wait_for 60 alive_and $laptop_pid zyl-laptop assets_opened "$out/laptop.trace" ||
  fail "zyl-laptop did not open $share/assets/app_icon.png: $(grep app_icon "$out/laptop.trace" || true)"
user_sweeps="$XDG_DATA_HOME/zyl-signal-generator/saved_sweeps"
wait_for 30 alive_and $laptop_pid zyl-laptop test -d "$user_sweeps" ||
  fail "zyl-laptop made no saved-sweeps folder in $XDG_DATA_HOME: $(find "$HOME" | head)"
[ ! -e "$bin/saved_sweeps" ] || fail "zyl-laptop made a saved-sweeps folder beside the program"

before=$(grep -c "Client .* connected" "$work/server.log" || true)
gui_connected() { [ "$(grep -c "Client .* connected" "$work/server.log" || true)" -gt "$before" ]; }
QT_QPA_PLATFORM=offscreen strace -f -qq -e trace=openat -o "$work/gui.trace" \
  "${run[@]}" "$bin/zyl-gui" --host 127.0.0.1 --port "$port" >"$work/zyl-gui.log" 2>&1 &
pids+=($!)
gui_pid=$!
wait_for 60 alive_and $gui_pid zyl-gui assets_opened "$work/gui.trace" || fail "zyl-gui did not open its images from $share"
wait_for 60 alive_and $gui_pid zyl-gui gui_connected || fail "zyl-gui did not connect: $(cat "$work/server.log")"
if grep -E "openat\(.*\"[^\"]*/assets/[a-z_]+\.png\"" "$out/laptop.trace" "$work/gui.trace" | grep -v "\"$share/assets/"; then
  fail "an installed window looked for images outside its package"
fi

# The laptop's search and connection, against a unit of its own that answers
# discovery (the first one is zyl-gui's now).
"${run[@]}" "$bin/zyl-sim-server" --host 127.0.0.1 --port 0 >"$work/unit.out" 2>"$work/unit.log" &
pids+=($!)
unit_pid=$!
unit_port() { sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/unit.out"; }
unit_up() { [ -n "$(unit_port)" ] || { kill -0 "$unit_pid" 2>/dev/null || fail "unit ended: $(cat "$work/unit.log")"; false; }; }
wait_for 30 unit_up || fail "the laptop's unit did not start: $(cat "$work/unit.log")"
cp "$laptop_check" "$bin/zyl-installed-laptop-check"
QT_QPA_PLATFORM=offscreen as_user timeout 120 "${run[@]}" "$bin/zyl-installed-laptop-check" "$(unit_port)" \
  >"$work/laptop-check.log" 2>&1 || fail "laptop window: $(cat "$work/laptop-check.log")"
grep -q "^mode," "$user_sweeps/installed_check.csv" ||
  fail "the laptop's saved sweep: $(cat "$user_sweeps/installed_check.csv")"
[ ! -e "$bin/saved_sweeps/installed_check.csv" ] || fail "the laptop window saved beside the program"
cat "$work/laptop-check.log"

echo "installed package OK: programs, server on 127.0.0.1:$port, zylctl, sweep file, windows' images, zyl-gui connected, zyl-laptop found, connected and saved into $user_sweeps"
