#!/usr/bin/env bash
# The README's session is what devip prints on a terminal: devip on a pseudo
# terminal in the lab's PC namespace, two simulated devices, typed as the
# README says (1, the address, the mask, n, then a key for the pause); what
# the terminal shows, typed echo included, must be the README's block.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
readme="$(dirname "$0")/../../README.md"
lab_setup 1 || exit 1
lab_sim 1 --devices 2 --announce-ms 100 || exit 1

# The block after "A short session", without its fences.
awk '/^A short session with two devices/ { found = 1 } found && /^```$/ { if (inside) exit; inside = 1; next }
     inside' "$readme" >"$LAB_DIR/readme"
[ -s "$LAB_DIR/readme" ] || lab_fail "no session found in $readme"

# Each answer waits for the end of its prompt, so the echo lands where a person's would.
timeout -k 5 60 /usr/bin/python3 - "$(lab_pc)" "$LAB_DEVIP" >"$LAB_DIR/tty" 2>"$LAB_DIR/tty.err" <<'EOF'
import os, pty, select, sys, time

namespace, devip = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("ip", ["ip", "netns", "exec", namespace, devip])
shown = b""


def read_until(text, seconds):
    global shown
    end = time.monotonic() + seconds
    while text not in shown and time.monotonic() < end:
        if select.select([fd], [], [], 0.1)[0]:
            try:
                shown += os.read(fd, 4096)
            except OSError:  # the program has ended
                return False
    return text in shown


for prompt, answer in [(b"configured : ", b"1\r"), (b"IP address : ", b"198.18.5.5\r"),
                       (b"subnet mask : ", b"255.255.0.0\r"), (b"enter any key to exit)", b"n\r")]:
    if not read_until(prompt, 20):
        sys.exit("no prompt " + prompt.decode())
    os.write(fd, answer)
read_until(b"continue . . . ", 20)
# The pause drops keys typed before it waits: a key each half second until it ends.
for _ in range(20):
    time.sleep(0.5)
    if os.waitpid(pid, os.WNOHANG) != (0, 0):
        break
    os.write(fd, b"x")
read_until(b"\xff", 1)
sys.stdout.write(shown.decode(errors="replace").replace("\r\n", "\n"))
EOF
status=$?
[ "$status" -eq 0 ] || lab_fail "the terminal session: status $status: $(cat "$LAB_DIR/tty.err")"$'\n'"$(cat "$LAB_DIR/tty")"
# Markdown keeps no blanks at a line's end; the prompts end in one.
sed 's/ *$//' "$LAB_DIR/tty" >"$LAB_DIR/shown"
diff "$LAB_DIR/readme" "$LAB_DIR/shown" >"$LAB_DIR/diff" ||
    lab_fail "README's session differs from devip on a terminal (< README, > devip):"$'\n'"$(cat "$LAB_DIR/diff")"
lab_expect_events 1 '"event":"order_applied"' '"address":"198.18.5.5","mask":"255.255.0.0"'
echo "readme_session: the README's session, $(grep -c . "$LAB_DIR/readme") lines, is devip's on a terminal"
echo "readme_session: ok"
