#!/usr/bin/env bash
# The Wireshark dissector on captures written by the project's own code:
# tshark reads each one with tools/wireshark/devip.lua and prints chosen
# fields, one line per packet, which must equal the table below. Any Lua
# error fails the test, whether tshark prints it on standard error (loading)
# or puts it into a packet (dissecting; a read past the data is one too).
#
#   dissector_test.sh CAPTURE_WRITER DEVIP_LUA
#
# Without tshark: skipped (77), except with CI=true, where it fails.
set -u
writer=$1
lua=$2

if ! command -v tshark >/dev/null 2>&1; then
    if [ "${CI:-}" = "true" ]; then
        echo "dissector_test: FAILED: tshark is missing (scripts/install-deps installs it); CI=true requires it"
        exit 1
    fi
    echo "dissector_test: SKIPPED: tshark is missing (scripts/install-deps installs it)"
    exit 77
fi

work=$(mktemp -d /tmp/devip-dissector.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
# A home of its own: no personal preferences or plug-ins (another devip.lua) take part.
export HOME=$work/home
mkdir -p "$HOME"
unset XDG_CONFIG_HOME WIRESHARK_CONFIG_DIR
"$writer" "$work" || { echo "dissector_test: FAILED: $writer could not write the captures"; exit 1; }

passed=0
failed=0

fail() {
    echo "FAILED: $*"
    failed=$((failed + 1))
}

# tshark on capture $1 with the dissector and the remaining arguments; its
# standard output goes to $work/out. Returns 1 (after reporting) when tshark
# fails or prints anything on standard error but the notice that it runs as root.
run_tshark() {
    local capture=$1
    shift
    if ! timeout 60 tshark -r "$work/$capture" -X "lua_script:$lua" "$@" >"$work/out" 2>"$work/err"; then
        fail "$capture: tshark exit status $?: $(head -c 2000 "$work/err")"
        return 1
    fi
    if grep -vq '^Running as user "root" and group "root"\. This could be dangerous\.$' "$work/err"; then
        fail "$capture: tshark printed on standard error: $(head -c 2000 "$work/err")"
        return 1
    fi
}

# check CAPTURE [-2] [-Y FILTER] FIELD...: the fields of every packet of
# CAPTURE (that FILTER shows; both passes with -2), joined by "|" (several
# values of one field by ";"), must equal standard input.
check() {
    local capture=$1 fields=() field expected
    shift
    if [ "$1" = "-2" ]; then
        fields+=(-2)
        shift
    fi
    if [ "$1" = "-Y" ]; then
        fields+=(-Y "$2")
        shift 2
    fi
    for field in "$@"; do
        fields+=(-e "$field")
    done
    expected=$(cat)
    run_tshark "$capture" -T fields -E separator='|' -E occurrence=a -E aggregator=';' "${fields[@]}" || return
    if [ "$(cat "$work/out")" = "$expected" ]; then
        passed=$((passed + 1))
    else
        fail "$capture ($*): < expected, > tshark:"$'\n'"$(diff <(printf '%s\n' "$expected") "$work/out")"
    fi
}

# No packet of any capture holds a Lua error, random bytes included.
for capture in announce_valid.pcap announce_faults.pcap session.pcap orders.pcap frame_faults.pcap noise.pcap; do
    run_tshark "$capture" -Y '_ws.lua.error' -T fields -e frame.number -e _ws.expert.message || continue
    if [ -s "$work/out" ]; then
        fail "$capture: Lua errors in frames:"$'\n'"$(cat "$work/out")"
    else
        passed=$((passed + 1))
    fi
done

# Announcements: three devices, none, one with bytes after the CRC. The
# uninterpreted bytes are shown as they are (5a... in the fixture).
check announce_valid.pcap _ws.col.Info devip.announce.count devip.announce.uid devip.announce.ip \
    devip.announce.mask devip.announce.opaque12 devip.announce.opaque4 devip.announce.crc_status _ws.expert.message <<'EOF'
Announcement: 3 devices|3|0xa1b2c3d400000001;0xa1b2c3d400000002;0xa1b2c3d400000003|198.18.0.11;198.18.0.12;198.18.0.13|255.254.0.0;255.254.0.0;255.254.0.0|5a0000000000000000000000;5a0000000000000000000000;5a0000000000000000000000|000000a5;000000a5;000000a5|good|
Announcement: 0 devices|0||||||good|
Announcement: 1 device|1|0xa1b2c3d400000001|198.18.0.11|255.254.0.0|5a0000000000000000000000|000000a5|good|3 bytes after the CRC (ignored)
EOF

# Wrong announcements: one bit of the CRC flipped; 70 records (above the 64
# that devip keeps, CRC right); cut inside the third record; an empty
# datagram, which UDP hands to no dissector.
check announce_faults.pcap _ws.col.Info devip.announce.count devip.announce.ip devip.announce.crc_status \
    _ws.expert.message <<'EOF'
Announcement: 3 devices [bad CRC]|3|198.18.0.11;198.18.0.12;198.18.0.13|bad|Announcement CRC 0x7ec43c05 is wrong, 0x7fc43c05 expected
Announcement: 70 devices [count above 64]|70|198.18.0.11;198.18.0.12;198.18.0.13;198.18.0.14;198.18.0.15;198.18.0.16;198.18.0.17;198.18.0.18;198.18.0.19;198.18.0.20;198.18.0.21;198.18.0.22;198.18.0.23;198.18.0.24;198.18.0.25;198.18.0.26;198.18.0.27;198.18.0.28;198.18.0.29;198.18.0.30;198.18.0.31;198.18.0.32;198.18.0.33;198.18.0.34;198.18.0.35;198.18.0.36;198.18.0.37;198.18.0.38;198.18.0.39;198.18.0.40;198.18.0.41;198.18.0.42;198.18.0.43;198.18.0.44;198.18.0.45;198.18.0.46;198.18.0.47;198.18.0.48;198.18.0.49;198.18.0.50;198.18.0.51;198.18.0.52;198.18.0.53;198.18.0.54;198.18.0.55;198.18.0.56;198.18.0.57;198.18.0.58;198.18.0.59;198.18.0.60;198.18.0.61;198.18.0.62;198.18.0.63;198.18.0.64;198.18.0.65;198.18.0.66;198.18.0.67;198.18.0.68;198.18.0.69;198.18.0.70;198.18.0.71;198.18.0.72;198.18.0.73;198.18.0.74;198.18.0.75;198.18.0.76;198.18.0.77;198.18.0.78;198.18.0.79;198.18.0.80|good|Device count 70 above 64: devip keeps the first 64
Announcement: 3 devices [truncated]|3|198.18.0.11;198.18.0.12|bad|Announcement of 75 bytes; 3 devices need 101
40000 → 50002 Len=0||||
EOF

# A set-IP session: the order, its resend, DATA_ACK (answering the latest
# copy), FIN, FIN_ACK; the device's reply and its handshake with three FIN_ACKs.
check session.pcap _ws.col.Info devip.frame.type devip.frame.length devip.frame.uid devip.frame.crc_status \
    devip.frame.resend_of devip.frame.ack_to devip.order.role devip.order.command devip.order.status \
    devip.order.uid devip.order.ip devip.order.mask _ws.expert.message <<'EOF'
DATA set-ip 198.18.5.5/255.255.0.0 uid=fedcba9876543210|1|24|0xfedcba9876543210|good|||order|0|0|0xfedcba9876543210|198.18.5.5|255.255.0.0|
DATA set-ip 198.18.5.5/255.255.0.0 uid=fedcba9876543210 [resend of 1]|1|24|0xfedcba9876543210|good|1||order|0|0|0xfedcba9876543210|198.18.5.5|255.255.0.0|Resend of frame 1
DATA_ACK uid=fedcba9876543210|3|0|0xfedcba9876543210|good||2|||||||
FIN uid=fedcba9876543210|5|0|0xfedcba9876543210|good|||||||||
FIN_ACK uid=fedcba9876543210|7|0|0xfedcba9876543210|good||4|||||||
DATA reply set-ip status=0 uid=fedcba9876543210|1|24|0xfedcba9876543210|good|||reply|0|0|0xfedcba9876543210|198.18.5.5|255.255.0.0|
DATA_ACK uid=fedcba9876543210|3|0|0xfedcba9876543210|good||6|||||||
FIN uid=fedcba9876543210|5|0|0xfedcba9876543210|good|||||||||
FIN_ACK uid=fedcba9876543210|7|0|0xfedcba9876543210|good||8|||||||
FIN_ACK uid=fedcba9876543210 [repeat of 9]|7|0|0xfedcba9876543210|good|9|8|||||||
FIN_ACK uid=fedcba9876543210 [repeat of 9]|7|0|0xfedcba9876543210|good|9|8|||||||
EOF

# With two passes, the answered frames name their acknowledgement too.
check session.pcap -2 frame.number devip.frame.acked_in devip.frame.ack_to <<'EOF'
1||
2|3|
3||2
4|5|
5||4
6|7|
7||6
8|9|
9||8
10||8
11||8
EOF

# Orders of every command, an unknown command, statuses an order may not
# carry, and a reply whose status devip turns into 10073.
check orders.pcap _ws.col.Info devip.order.role devip.order.command devip.order.status devip.order.uid \
    devip.order.ip devip.order.mask _ws.expert.message <<'EOF'
DATA set-root-ip 198.51.100.200/255.255.255.0 uid=a1b2c3d400000001|order|6|0|0xa1b2c3d400000001|198.51.100.200|255.255.255.0|
DATA dhcp-on uid=a1b2c3d400000002|order|4|6|0xa1b2c3d400000002|0.0.0.0|0.0.0.0|
DATA dhcp-off uid=a1b2c3d400000003|order|4|0|0xa1b2c3d400000003|0.0.0.0|0.0.0.0|
DATA command-9 0.0.0.0/0.0.0.0 uid=a1b2c3d400000004|order|9|0|0xa1b2c3d400000004|0.0.0.0|0.0.0.0|Unknown command 9
DATA set-ip 198.18.9.10/255.254.0.0 status=5 uid=a1b2c3d400000006|order|0|5|0xa1b2c3d400000006|198.18.9.10|255.254.0.0|Order with status 5
DATA dhcp status=3 uid=a1b2c3d400000007|order|4|3|0xa1b2c3d400000007|0.0.0.0|0.0.0.0|DHCP order with status 3
DATA set-ip 198.18.9.9/255.254.0.0 uid=a1b2c3d400000005|order|0|0|0xa1b2c3d400000005|198.18.9.9|255.254.0.0|
DATA reply set-ip status=-3 uid=a1b2c3d400000005|reply|0|-3|0xa1b2c3d400000005|198.18.9.9|255.254.0.0|Device status -3: devip reports 10073
EOF

# Wrong frames: a CRC bit flipped, type 9, the order's UID not the frame's,
# a length beyond the datagram, 10 bytes, FIN with a payload, DATA_ACK for a
# UID that sent no DATA.
check frame_faults.pcap _ws.col.Info devip.frame.type devip.frame.length devip.frame.uid devip.frame.crc_status \
    devip.order.uid _ws.expert.message <<'EOF'
DATA_ACK uid=fedcba9876543210 [bad CRC]|3|0|0xfedcba9876543210|bad||Frame CRC 0xd7c11716 is wrong, 0xd7c11717 expected
type 9 uid=fedcba9876543210 [unknown type]|9|0|0xfedcba9876543210|good||Unknown frame type 9
DATA set-ip 198.18.5.5/255.255.0.0 order-uid=a1b2c3d400000001 uid=fedcba9876543210|1|24|0xfedcba9876543210|good|0xa1b2c3d400000001|UID a1b2c3d400000001 differs from the frame's UID fedcba9876543210
DATA uid=a1b2c3d400000002 [truncated]|1|24|0xa1b2c3d400000002|bad||Frame of 30 bytes; a length of 24 needs 41
DATA [truncated]|1|24||bad||Frame of 10 bytes; at least 17 needed
FIN uid=fedcba9876543210 [length 4]|5|4|0xfedcba9876543210|good||FIN with a length of 4
DATA_ACK uid=a1b2c3d40000000a|3|0|0xa1b2c3d40000000a|good||DATA_ACK for uid a1b2c3d40000000a answers no earlier DATA
EOF

# A count above 64 is a note, not a fault: only the bad CRC and the cut
# announcement are errors.
check announce_faults.pcap -Y '_ws.expert.severity >= 0x00800000' frame.number <<'EOF'
1
3
EOF
check announce_faults.pcap -Y 'devip.announce.too_many and _ws.expert.severity == 0x00400000' frame.number <<'EOF'
2
EOF

# Display filters on the expert items find the wrong packets by name.
check frame_faults.pcap -Y 'devip.frame.bad_crc or devip.frame.unknown_type or devip.order.uid_mismatch' frame.number <<'EOF'
1
2
3
EOF

echo "dissector_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
