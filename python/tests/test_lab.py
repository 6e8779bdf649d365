"""The module against devip-sim in the lab: run by lab_python.sh inside the
lab's PC namespace, which passes the LAN namespaces in the environment. The
tests start the simulators there (ip netns exec), never in this namespace."""

import os
import signal
import subprocess
import threading
import time

import pytest

import devip

pytestmark = pytest.mark.skipif(
    not os.environ.get("LAB_LAN1"),
    reason="runs in the lab's PC namespace, started by python/tests/lab_python.sh (root)")

UID1, UID2, UID3 = "a1b2c3d400000001", "a1b2c3d400000002", "fedcba9876543210"
LAN1_DEVICES = [f"{UID1},198.18.0.11,255.254.0.0", f"{UID2},198.18.0.12,255.254.0.0"]
LAN2_DEVICES = [f"{UID3},198.19.0.20,255.255.255.0"]


class Sims:
    """devip-sim in each LAN namespace, restarted with other options as a test needs."""

    def __init__(self):
        self.running = {}
        self.logs = {}

    def start(self, lan, devices, *options):
        self.stop(lan)
        log = os.path.join(os.environ["LAB_DIR"], f"py-sim{lan}-{time.monotonic_ns()}.jsonl")
        args = ["timeout", "-s", "TERM", "-k", "5", "200", "ip", "netns", "exec", os.environ[f"LAB_LAN{lan}"],
                os.environ["LAB_SIM"], "--address", os.environ[f"LAB_LAN{lan}_ADDRESS"], "--announce-ms", "100"]
        for device in devices:
            args += ["--device", device]
        with open(log, "w") as out:
            self.running[lan] = subprocess.Popen([*args, *options], stdout=out, stderr=subprocess.STDOUT,
                                                 stdin=subprocess.DEVNULL)
        self.logs[lan] = log
        deadline = time.monotonic() + 5
        while '"event":"started"' not in open(log).read():
            assert time.monotonic() < deadline, f"devip-sim in LAN {lan} did not start: {open(log).read()}"
            time.sleep(0.05)

    def stop(self, lan):
        sim = self.running.pop(lan, None)
        if sim is not None:
            sim.terminate()
            sim.wait(timeout=10)

    def received(self, lan):
        """The frames the simulator of LAN `lan` has received so far."""
        return open(self.logs[lan]).read().count('"event":"frame_received"')


@pytest.fixture
def sims():
    lab = Sims()
    lab.start(1, LAN1_DEVICES)
    lab.start(2, LAN2_DEVICES)
    yield lab
    for lan in list(lab.running):
        lab.stop(lan)


def interface(k):
    return f"{os.environ['LAB_PREFIX']}p{k}"


def test_scan_finds_the_devices_of_two_lans(sims):
    devices = devip.scan(window_ms=1500)
    assert devices == [
        devip.Device(UID1, "198.18.0.11", "255.254.0.0", interface(1), os.environ["LAB_PC1_ADDRESS"],
                     "255.255.255.0", ("no_local_subnet",)),
        devip.Device(UID2, "198.18.0.12", "255.254.0.0", interface(1), os.environ["LAB_PC1_ADDRESS"],
                     "255.255.255.0", ("no_local_subnet",)),
        devip.Device(UID3, "198.19.0.20", "255.255.255.0", interface(2), os.environ["LAB_PC2_ADDRESS"],
                     "255.255.255.128", ("no_local_subnet",)),
    ]
    assert [d.uid for d in devip.scan(window_ms=1500, interfaces=[interface(2)])] == [UID3]
    sims.stop(1)
    sims.stop(2)
    assert devip.scan(window_ms=300) == []


def test_set_ip_by_uid_and_by_address_verified(sims):
    change = devip.set_ip(UID2, "198.18.7.7/16", verify_ms=5000)
    assert (change.ok, change.verified, change.outcome, change.result) == (True, True, "done", 0)
    assert (change.before, change.after, change.interface) == (
        ("198.18.0.12", "255.254.0.0"), ("198.18.7.7", "255.255.0.0"), interface(1))
    by_address = devip.set_ip("198.18.7.7", "198.18.0.12", "255.254.0.0", verify_ms=5000)
    assert (by_address.uid, by_address.verified, by_address.after) == (UID2, True, ("198.18.0.12", "255.254.0.0"))
    # An int UID, a prefix as the mask; a root address is not announced, so not verified.
    root = devip.set_root_ip(int(UID1, 16), "198.51.100.200", 24)
    assert (root.ok, root.verified, root.action) == (True, None, "set-root-ip")
    assert {d.uid: d.ip for d in devip.scan(window_ms=1000)}[UID2] == "198.18.0.12"


def test_a_refusal_and_silence_raise_their_exceptions(sims):
    sims.start(2, LAN2_DEVICES, "--reply-status", "3")
    with pytest.raises(devip.Refused) as refused:
        devip.set_ip(UID3, "198.19.0.21/24")
    assert (refused.value.result, refused.value.status) == (10066, 3)
    assert "device answered status 3 (10066)" in str(refused.value)
    assert refused.value.change.outcome == "refused"
    unchecked = devip.set_ip(UID3, "198.19.0.21/24", check=False)
    assert (unchecked.ok, unchecked.outcome, unchecked.result) == (False, "refused", 10066)
    assert unchecked.advice == unchecked.record["advice"] and unchecked.advice.startswith("the device refused")

    sims.start(2, LAN2_DEVICES, "--silent")
    with pytest.raises(devip.NoAnswer) as silent:
        devip.set_ip(UID3, "198.19.0.21/24")
    assert isinstance(silent.value, TimeoutError)
    assert silent.value.change.result == 10065 and "no answer from the device (10065)" in str(silent.value)
    # What to do next, in devipctl's words: the message's last line and its own attribute.
    assert silent.value.advice.startswith("check the cable and interface ")
    assert str(silent.value).splitlines()[-1] == silent.value.advice == silent.value.change.advice
    # An apply's exception names each row that failed, typed, with its advice.
    with pytest.raises(devip.NoAnswer) as plan_silent:
        devip.apply([(UID3, "198.19.0.21/24")], verify_ms=1000)
    failed = plan_silent.value.plan_result.failed
    assert [(row.uid, row.outcome, row.result) for row in failed] == [(UID3, "no_answer", 10065)]
    assert str(plan_silent.value).startswith(f"line 2 {UID3}: no_answer (")
    assert failed[0].advice in str(plan_silent.value) and failed[0]["advice"] == failed[0].advice

    with pytest.raises(devip.NotFound, match="not heard") as missing:
        devip.set_ip("a1b2c3d4000000ff", "198.18.9.9/16", window_ms=500)
    assert "--window" in missing.value.advice


def test_a_change_not_tried_says_why(sims):
    # UID2 announces the address: refused before anything is sent, and with check=False the Change says so.
    with pytest.raises(devip.BadInput) as taken:
        devip.set_ip(UID1, "198.18.0.12/15")
    unchecked = devip.set_ip(UID1, "198.18.0.12/15", check=False)
    assert (unchecked.outcome, unchecked.ok, unchecked.uid) == ("not_started", False, UID1)
    assert unchecked.reason == str(taken.value) and "198.18.0.12" in unchecked.reason
    assert "nothing sent" in unchecked.reason
    with pytest.raises(devip.NotFound) as missing:
        devip.set_ip("a1b2c3d4000000ff", "198.18.9.9/16", window_ms=300)
    assert missing.value.uid == "a1b2c3d4000000ff" and missing.value.change.outcome == "not_found"
    by_address = devip.set_ip("198.18.9.8", "198.18.9.9/16", window_ms=300, check=False)
    assert by_address.outcome == "not_found" and "not heard" in by_address.reason


def test_apply_twice_sends_nothing_the_second_time(sims, tmp_path):
    plan = [(UID1, "198.18.1.1/16"), {"uid": UID2, "ip": "198.18.1.2", "mask": 16}]
    log = tmp_path / "orders.jsonl"
    first = devip.apply(plan, jobs=2, log=log)
    assert first.ok and first.summary["summary"]["applied"] == 2
    assert sorted((row.uid, row.state, row.verified) for row in first.rows) == [
        (UID1, "applied", True), (UID2, "applied", True)]
    # The rows read as devipctl's records too, as they did when they were dicts.
    assert sorted((row["uid"], row["state"]) for row in first.rows) == [(UID1, "applied"), (UID2, "applied")]
    assert first.failed == () and all(isinstance(row, (devip.PlanRow, dict)) for row in first.rows)
    assert log.read_text().count('"sending"') == 2
    received = sims.received(1)
    second = devip.apply(plan)
    assert second.summary["summary"]["unchanged"] == 2 and second.summary["summary"]["applied"] == 0
    assert sims.received(1) == received
    dry = devip.apply([(UID1, "198.18.1.9/16")], dry_run=True)
    assert [row["plan"] for row in dry.rows] == ["change"] and sims.received(1) == received
    # Plan text (a string with a newline) is the plan itself, not a path.
    text = devip.apply(f"uid,ip,mask\n{UID1},198.18.1.9/16,\n", dry_run=True)
    assert [(row.line, row.plan, row.after) for row in text.rows] == [(2, "change", ("198.18.1.9", "255.255.0.0"))]


def test_watch_sees_a_change_made_by_devipctl(sims):
    events = devip.watch(window_ms=1000)
    seen = []
    # Should the change never show, the devices are silenced and vanish, which ends the loop below.
    watchdog = threading.Timer(30, lambda: (sims.stop(1), sims.stop(2)))
    watchdog.start()
    try:
        for event in events:
            seen.append((event.kind, event.uid))
            if (event.kind, event.uid) == ("appeared", UID2):
                subprocess.run([os.environ["LAB_CTL"], "set-ip", UID2, "198.18.4.4/16", "--no-verify"],
                               check=True, timeout=30, capture_output=True)
            if event.kind == "changed" or event.kind == "vanished":
                break
    finally:
        watchdog.cancel()
    assert event.kind == "changed", seen
    assert (event.uid, event.ip, event.mask, event.previous) == (
        UID2, "198.18.4.4", "255.255.0.0", ("198.18.0.12", "255.254.0.0"))
    assert event.interface == interface(1)
    # Leaving the loop stopped the listening: the port is free for a scan at once, and the iterator is done.
    events.close()
    assert len(devip.scan(window_ms=500)) == 3


def test_ctrl_c_stops_a_scan_within_half_a_second(sims):
    main = threading.main_thread().ident
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)

    timer = threading.Timer(0.5, interrupt)
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        devip.scan(window_ms=20000)
    stopped = time.monotonic()
    timer.join()
    # The signal went out on time (the timer's thread ran during the scan) and the scan ended soon after.
    assert sent[0] - started < 1.5 and stopped - sent[0] < 0.5
    # The run was stopped, not abandoned: its port is free again.
    assert len(devip.scan(window_ms=500)) == 3


@pytest.mark.parametrize("signals, verify_ms, ends", [
    ((0.7,), 3000, (2.5, 8.0)),         # one: the verification in flight runs to its end
    ((0.7, 1.2), 60000, (1.0, 8.0)),    # two: it is abandoned at once, as devipctl's second signal does
])
def test_ctrl_c_twice_aborts_a_verification_wait(sims, signals, verify_ms, ends):
    sims.start(2, LAN2_DEVICES, "--stale-announce")  # confirms the order, never announces it
    main = threading.main_thread().ident
    timers = [threading.Timer(delay, signal.pthread_kill, (main, signal.SIGINT)) for delay in signals]
    started = time.monotonic()
    for timer in timers:
        timer.start()
    with pytest.raises(KeyboardInterrupt):
        devip.set_ip(UID3, "198.19.0.21/24", verify_ms=verify_ms)
    elapsed = time.monotonic() - started
    for timer in timers:
        timer.join()
    assert ends[0] <= elapsed < ends[1]
    assert len(devip.scan(window_ms=500)) == 3  # the run let go of its ports


def test_threads_scan_while_another_sets_an_address(sims):
    results = {}

    def scanning(name):
        results[name] = devip.scan(window_ms=3000)

    def setting():
        time.sleep(0.5)
        results["set"] = devip.set_ip(UID1, "198.18.2.2/16", verify_ms=5000)

    ticks = []
    done = threading.Event()

    def ticking():  # runs only while the others wait with the GIL released
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.01)

    workers = [threading.Thread(target=scanning, args=(n,)) for n in ("a", "b")]
    workers += [threading.Thread(target=setting), threading.Thread(target=ticking)]
    for worker in workers:
        worker.start()
    for worker in workers[:3]:
        worker.join(timeout=60)
    done.set()
    workers[3].join()
    assert len(results["a"]) == 3 and len(results["b"]) == 3
    assert results["set"].verified is True
    assert len(ticks) > 100


def own_udp_sockets(port):
    """The sockets of this process bound to UDP `port`, from /proc."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    with open("/proc/self/net/udp", encoding="ascii") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(1 for row in rows if int(row[1].split(":")[1], 16) == port and row[9] in inodes)


def test_eight_threads_change_eight_devices_at_once(sims):
    """Every thread's exchanges share the process's one engine: none finds the
    command port held by its own process. Their listening shares the process's
    one socket per interface of the announcement port."""
    uids = [f"c0ffee00000000{n:02x}" for n in range(1, 9)]
    sims.start(1, [f"{uid},198.18.1.{n},255.254.0.0" for n, uid in enumerate(uids, start=1)])
    results = {}
    errors = {}

    def setting(n, uid):
        try:
            results[uid] = devip.set_ip(uid, f"198.18.9.{n}/16", verify_ms=5000)
        except devip.Error as error:
            errors[uid] = error

    workers = [threading.Thread(target=setting, args=(n, uid)) for n, uid in enumerate(uids, start=1)]
    for worker in workers:
        worker.start()
    most_listening = 0
    deadline = time.monotonic() + 60
    while any(worker.is_alive() for worker in workers) and time.monotonic() < deadline:
        most_listening = max(most_listening, own_udp_sockets(50002))
        time.sleep(0.01)
    for worker in workers:
        worker.join(timeout=60)
    assert errors == {}
    addresses = subprocess.run(["ip", "-4", "-o", "addr", "show", "up"], capture_output=True, text=True,
                               check=True).stdout.splitlines()
    assert 0 < most_listening <= len(addresses)
    assert sorted(results) == uids
    assert all(change.ok and change.verified for change in results.values())
    assert {d.uid: d.ip for d in devip.scan(window_ms=1000) if d.uid in uids} == {
        uid: f"198.18.9.{n}" for n, uid in enumerate(uids, start=1)}
