"""Checks one soak step: a devipctl log against what the simulators applied.

  check_log.py round   LOG APPLIED OUT          a whole apply
  check_log.py stopped LOG APPLIED OUT          an apply ended by SIGINT or SIGTERM
  check_log.py killed  LOG APPLIED CHECK STATUS an apply ended by SIGKILL, and log-check's answer
  check_log.py samples FILE                     serve's "seconds rss_kib descriptors" samples

Prints the step's figures on one line; exits 1 with the fault instead.
"""
import json
import sys


def fail(text):
    print(text)
    sys.exit(1)


def read_lines(path, whole):
    lines = []
    with open(path, "rb") as file:
        raw = file.read().split(b"\n")
    if raw and raw[-1] == b"":
        raw.pop()
    for number, line in enumerate(raw, 1):
        try:
            lines.append(json.loads(line))
        except ValueError:
            # A kill may cut the last line short; nothing else may be cut.
            if whole or number != len(raw):
                fail(f"{path}: line {number} is not whole JSON: {line[:200]!r}")
    return lines


def order_key(line):
    after = line.get("after")
    if line.get("action") != "set-ip" or not isinstance(after, dict):
        return None
    return (line.get("uid"), after.get("ip"))


def applied_orders(path):
    orders = set()
    for event in read_lines(path, True):
        if event.get("command") == "CMD_SET_IP":
            orders.add((event.get("uid"), event.get("address")))
    return orders


def compare(log_path, applied_path, whole):
    lines = read_lines(log_path, whole) if log_path_exists(log_path) else []
    applied = applied_orders(applied_path)
    sent = {order_key(line) for line in lines if line.get("phase", "sending") == "sending"} - {None}
    done = [line for line in lines if line.get("phase", "done") == "done"]
    missing = applied - sent
    if missing:
        fail(f"{len(missing)} applied order(s) without a log line, e.g. {sorted(missing)[:3]}")
    phantom = {order_key(line) for line in done if line.get("result") == 0} - {None} - applied
    if phantom:
        fail(f"{len(phantom)} order(s) logged as done that no device applied, e.g. {sorted(phantom)[:3]}")
    return lines, applied, sent, done


def log_path_exists(path):
    try:
        open(path, "rb").close()
        return True
    except OSError:
        return False


def summary_of(out_path):
    with open(out_path, encoding="utf-8", errors="replace") as file:
        for line in reversed(file.read().splitlines()):
            if line.startswith('{"type":"summary"'):
                return json.loads(line)
    return None


def outcome_words(out_path):
    summary = summary_of(out_path)
    if summary is None:
        return "no summary"
    outcomes = summary["outcomes"]
    changed = sum(outcomes[k] for k in ("done", "refused", "no_answer", "not_verified", "local"))
    rate = 100.0 * outcomes["done"] / changed if changed else 100.0
    return (f"done {outcomes['done']}, no_answer {outcomes['no_answer']}, refused {outcomes['refused']}, "
            f"not_verified {outcomes['not_verified']}, not_started {outcomes['not_started']}, "
            f"stopped {outcomes.get('stopped', 0)} "
            f"({rate:.1f} % done)")


def main(argv):
    mode = argv[1]
    if mode in ("round", "stopped"):
        lines, applied, sent, done = compare(argv[2], argv[3], True)
        words = outcome_words(argv[4])
        if mode == "round" and words == "no summary":
            fail("the apply printed no summary")
        print(f"{len(applied)} applied, {len(sent)} sent, {len(done)} done lines; {words}")
    elif mode == "killed":
        if not log_path_exists(argv[2]):
            # Killed before the log was opened: nothing may have been applied.
            if applied_orders(argv[3]):
                fail("orders applied, and no log at all")
            print("killed before the log was opened; nothing applied")
            return
        lines, applied, sent, done = compare(argv[2], argv[3], False)
        ids_sent = {line.get("order_id") for line in lines if line.get("phase") == "sending"}
        ids_done = {line.get("order_id") for line in lines if line.get("phase") == "done"}
        unknown = ids_sent - ids_done
        named = set()
        with open(argv[4], encoding="utf-8") as file:
            for line in file:
                record = json.loads(line)
                if record.get("type") == "log_check":
                    named |= {entry["sending"]["order_id"] for entry in record["unknown"]}
        if named != unknown:
            fail(f"log-check named {sorted(named)[:5]}, the unknown orders are {sorted(unknown)[:5]}")
        status = int(argv[5])
        if status != (1 if unknown else 0):
            fail(f"log-check exited {status} with {len(unknown)} unknown order(s)")
        print(f"{len(applied)} applied, {len(sent)} sent, {len(unknown)} unknown and named by log-check")
    elif mode == "samples":
        samples = [tuple(int(x) for x in line.split()) for line in open(argv[2]) if line.strip()]
        settled = [s for s in samples if s[0] >= 60] or samples[-1:]
        # A poll's connection may be open at one sample and not at another:
        # the fewest descriptors of the first and the last three samples.
        first, last = settled[:3], settled[-3:]
        rss_growth = last[-1][1] - first[0][1]
        fd_growth = min(s[2] for s in last) - min(s[2] for s in first)
        print(f"serve: {len(samples)} samples; after the first minute RSS {first[0][1]} -> {last[-1][1]} KiB, "
              f"descriptors {min(s[2] for s in first)} -> {min(s[2] for s in last)}")
        if rss_growth > 1024 or fd_growth > 0:
            sys.exit(1)
    else:
        fail(f"unknown mode {mode}")


if __name__ == "__main__":
    main(sys.argv)
