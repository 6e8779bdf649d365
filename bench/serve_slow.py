#!/usr/bin/python3
"""devipctl serve held by slow and idle connections, on loopback.

Runs itself in a network namespace of its own (unshare -n, as root): its
loopback and one dummy interface, so that serve hears nothing and sends
nothing anywhere else. Holds CONNECTIONS connections to serve for SECONDS:
half send a header that never ends, a byte every 2 s, the others nothing;
whichever serve closes is opened again at once. Meanwhile a normal request
(GET /api/devices, a new connection each) every 100 ms, its answer time
kept. Prints one JSON line: the answer times (max, p99, median), requests
unanswered, and how long serve kept a connection that sent no whole request.

    sudo bench/serve_slow.py --devipctl build/ctl/devipctl [--connections 64 --seconds 30]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "link", "add", "bench0", "type", "veth", "peer", "name", "bench1"], check=True)
    subprocess.run(["ip", "addr", "add", "198.18.0.1/24", "dev", "bench0"], check=True)
    subprocess.run(["ip", "link", "set", "bench0", "up"], check=True)
    serve = subprocess.Popen([args.devipctl, "serve", "--port", "8350"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    try:
        url = serve.stdout.readline().strip()
        token = url.split("token=", 1)[1]
        print(json.dumps(measure(args, token)))
    finally:
        serve.terminate()
        serve.wait(timeout=10)


def measure(args, token):
    port = 8350
    stop = time.monotonic() + args.seconds
    lifetimes = []
    lock = threading.Lock()

    def hold(slow):
        # One held connection, opened again whenever serve closes it, until the end.
        while time.monotonic() < stop:
            opened = time.monotonic()
            conn = socket.create_connection(("127.0.0.1", port), timeout=5)
            conn.setblocking(False)
            if slow:
                conn.sendall(b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            next_byte = opened + 2
            closed = False
            while not closed and time.monotonic() < stop:
                try:
                    closed = conn.recv(4096) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
                if slow and not closed and time.monotonic() >= next_byte:
                    try:
                        conn.send(b"a")
                    except OSError:
                        closed = True
                    next_byte += 2
                time.sleep(0.02)
            if closed:
                with lock:
                    lifetimes.append(time.monotonic() - opened)
            conn.close()

    holders = [threading.Thread(target=hold, args=(i % 2 == 0,)) for i in range(args.connections)]
    for holder in holders:
        holder.start()
    time.sleep(1)  # every connection held before the first normal request
    times, unanswered = [], 0
    request = (f"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Devip-Token: {token}\r\n"
               "Connection: close\r\n\r\n").encode()
    while time.monotonic() < stop - 0.5:
        began = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                conn.sendall(request)
                answer = conn.recv(4096)
            if answer.startswith(b"HTTP/1.1 200"):
                times.append((time.monotonic() - began) * 1000)
            else:
                unanswered += 1
        except OSError:
            unanswered += 1
        time.sleep(max(0, 0.1 - (time.monotonic() - began)))
    for holder in holders:
        holder.join()
    times.sort()
    lifetimes.sort()
    pick = lambda values, share: round(values[min(len(values) - 1, int(share * len(values)))], 1) if values else None
    return {"kind": "serve_slow", "connections": args.connections, "seconds": args.seconds,
            "requests": len(times) + unanswered, "unanswered": unanswered,
            "answer_ms_max": pick(times, 1), "answer_ms_p99": pick(times, 0.99), "answer_ms_median": pick(times, 0.5),
            "held_connection_s_min": pick(lifetimes, 0), "held_connection_s_max": pick(lifetimes, 1),
            "held_connections_closed": len(lifetimes)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--devipctl", default="build/ctl/devipctl")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.connections = max(1, min(args.connections, 512))
    args.seconds = max(5, min(args.seconds, 120))
    if args.inside:
        inside(args)
        return 0
    return subprocess.run(["unshare", "-n", "/usr/bin/python3", os.path.abspath(__file__), "--inside",
                           "--devipctl", os.path.abspath(args.devipctl), "--connections", str(args.connections),
                           "--seconds", str(args.seconds)]).returncode


if __name__ == "__main__":
    sys.exit(main())
