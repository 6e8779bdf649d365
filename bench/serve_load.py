#!/usr/bin/python3
"""Load on devipctl serve, run in the lab's PC namespace by bench/run.sh.

64 changes posted at once (one per device), then rounds of 64 until CHANGES
have ended, each device moving between two addresses; all the while
/api/devices is polled every 50 ms and its answer time kept. Prints one JSON
line: the time the first 64 took, the poll times (max, p99) while they ran
and overall, the outcomes, and serve's RSS after 100 and after CHANGES
changes (from /proc/PID/status)."""

import argparse
import http.client
import json
import threading
import time
import urllib.parse


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Api:
    def __init__(self, url, token):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.headers = {"X-Devip-Token": token, "Host": f"127.0.0.1:{parts.port}"}

    def connection(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=30)

    def call(self, conn, method, path, body=None):
        headers = dict(self.headers)
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, json.loads(response.read() or b"null")


def poller(api, stop, samples):
    conn = api.connection()
    deadline = time.monotonic() + 600
    while not stop.is_set() and time.monotonic() < deadline:
        start = time.monotonic()
        status, _ = api.call(conn, "GET", "/api/devices")
        samples.append(((time.monotonic() - start) * 1000, status))
        stop.wait(0.05)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))] if ordered else 0


def run_round(api, conn, uids, round_number):
    jobs = []
    for i, uid in enumerate(uids):
        address = f"198.19.1.{i + 1 + 100 * (round_number % 2)}/15"
        status, answer = api.call(conn, "POST", "/api/change", {"uid": uid, "action": "set-ip", "address": address})
        if status != 202:
            raise RuntimeError(f"change of {uid} refused: {status} {answer}")
        jobs.append(answer["job"])
    outcomes = {}
    deadline = time.monotonic() + 300
    pending = list(jobs)
    while pending and time.monotonic() < deadline:
        still = []
        for job in pending:
            status, answer = api.call(conn, "GET", f"/api/jobs/{job}")
            if status == 200 and answer["state"] in ("done", "failed"):  # failed: since 1.4.0
                outcome = answer["change"]["outcome"]
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
            else:
                still.append(job)
        pending = still
        if pending:
            time.sleep(0.05)
    if pending:
        raise RuntimeError(f"{len(pending)} jobs never ended")
    return outcomes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--uids", required=True, help="comma-separated")
    parser.add_argument("--changes", type=int, default=1000)
    args = parser.parse_args()
    api = Api(args.url, args.token)
    uids = args.uids.split(",")
    conn = api.connection()

    stop = threading.Event()
    samples = []
    polling = threading.Thread(target=poller, args=(api, stop, samples))
    polling.start()
    outcomes = {}
    rss_100 = None
    try:
        start = time.monotonic()
        first = run_round(api, conn, uids, 0)
        first_ms = (time.monotonic() - start) * 1000
        first_polls = [ms for ms, _ in samples]
        for outcome, count in first.items():
            outcomes[outcome] = outcomes.get(outcome, 0) + count
        done = len(uids)
        round_number = 1
        while done < args.changes:
            for outcome, count in run_round(api, conn, uids, round_number).items():
                outcomes[outcome] = outcomes.get(outcome, 0) + count
            done += len(uids)
            round_number += 1
            if rss_100 is None and done >= 100:
                rss_100 = rss_kib(args.pid)
        rss_end = rss_kib(args.pid)
    finally:
        stop.set()
        polling.join()
    polls = [ms for ms, _ in samples]
    print(json.dumps({
        "kind": "serve_load",
        "first64_ms": round(first_ms),
        "first64_poll_max_ms": round(max(first_polls, default=0), 1),
        "poll_max_ms": round(max(polls, default=0), 1),
        "poll_p99_ms": round(percentile(polls, 0.99), 1),
        "polls": len(polls),
        "polls_failed": sum(1 for _, status in samples if status != 200),
        "changes": done,
        "outcomes": outcomes,
        "rss_100_kib": rss_100,
        "rss_end_kib": rss_end,
    }))


if __name__ == "__main__":
    main()
