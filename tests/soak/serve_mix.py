#!/usr/bin/python3
"""devipctl serve under a mixed load, for the soak: REQUESTS requests over
CONNECTIONS threads, each request on a connection of its own, drawn in turn
from valid polls and checks and from what a hostile neighbour sends (no or a
wrong token, a foreign Host, malformed, oversized and chunked bodies, and
connections that trickle bytes). Every request must get its own answer: 200
for the valid ones, the refusal's status for the others; a trickling
connection is closed by serve. Prints one line of figures; exit 1 on a miss.

  serve_mix.py URL PID [REQUESTS] [CONNECTIONS]"""

import socket
import sys
import threading
import time
import urllib.parse


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    url, pid = sys.argv[1], int(sys.argv[2])
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    connections = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    port = parts.port
    host = f"127.0.0.1:{port}"
    check = b'{"uid":"f1ee000100000040","action":"set-ip","address":"198.19.1.99","mask":"255.254.0.0"}'

    def post(body, extra=b"", length=True, kind=b"application/json"):
        head = (b"POST /api/check HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Devip-Token: " + token.encode() +
                b"\r\nContent-Type: " + kind + b"\r\n" + extra)
        if length:
            head += b"Content-Length: " + str(len(body)).encode() + b"\r\n"
        return head + b"Connection: close\r\n\r\n" + body

    def get(path, token_value=token, host_value=host):
        return (f"GET {path} HTTP/1.1\r\nHost: {host_value}\r\nX-Devip-Token: {token_value}\r\n"
                "Connection: close\r\n\r\n").encode()

    chunk = b"1000\r\n" + b"x" * 4096 + b"\r\n"
    kinds = [
        ("poll", get("/api/devices"), 200),
        ("check", post(check), 200),
        ("no token", b"GET /api/devices HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\n\r\n", 403),
        ("wrong token", get("/api/devices", token_value="0" * 32), 403),
        ("foreign host", get("/api/devices", host_value=f"rebound.example:{port}"), 421),
        ("malformed", post(b'{"uid":'), 400),
        ("oversized", post(b"x" * 5000), 413),
        ("chunked", post(chunk * 4 + b"0\r\n\r\n", b"Transfer-Encoding: chunked\r\n", length=False), 413),
        ("wrong type", post(check, kind=b"text/plain"), 415),
        ("two hosts", get("/api/devices").replace(b"Connection", b"Host: " + host.encode() + b"\r\nConnection"), 400),
    ]
    counts = {name: 0 for name, _, _ in kinds}
    misses = []
    lock = threading.Lock()
    latencies = []
    next_request = [0]
    trickles = [0, 0]  # started, closed by serve

    def status_of(data):
        with socket.create_connection(("127.0.0.1", port), timeout=15) as conn:
            conn.sendall(data)
            answer = b""
            while b"\r\n" not in answer:
                piece = conn.recv(4096)
                if not piece:
                    break
                answer += piece
            line = answer.split(b"\r\n", 1)[0].split()
            return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0

    def trickle():
        # A header byte every second: serve must close it at its deadline, not wait.
        with socket.create_connection(("127.0.0.1", port), timeout=15) as conn:
            with lock:
                trickles[0] += 1
            try:
                for byte in b"GET /api/devices HTTP/1.1\r\nHost: ":
                    conn.sendall(bytes([byte]))
                    time.sleep(1)
            except OSError:
                with lock:
                    trickles[1] += 1

    def worker():
        while True:
            with lock:
                index = next_request[0]
                if index >= requests:
                    return
                next_request[0] += 1
            name, data, wanted = kinds[index % len(kinds)]
            started = time.monotonic()
            try:
                status = status_of(data)
            except OSError as error:
                status = f"error {error}"
            elapsed = time.monotonic() - started
            with lock:
                counts[name] += 1
                if wanted == 200:
                    latencies.append(elapsed)
                if status != wanted:
                    misses.append(f"{name}: {status}, not {wanted}")

    rss_before = rss_kib(pid)
    threads = [threading.Thread(target=trickle) for _ in range(4)]
    threads += [threading.Thread(target=worker) for _ in range(connections)]
    begun = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
    seconds = time.monotonic() - begun
    rss_after = rss_kib(pid)
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99) - 1] * 1000 if latencies else 0
    print(f"serve mix: {requests} requests over {connections} connections in {seconds:.1f} s, "
          f"{len(latencies)} valid ones answered (p99 {p99:.1f} ms), {len(misses)} missed; "
          f"{trickles[1]}/{trickles[0]} trickling connections closed by serve; "
          f"RSS {rss_before} -> {rss_after} KiB")
    if misses:
        print("missed: " + "; ".join(misses[:10]))
    return 1 if misses or trickles[1] != trickles[0] else 0


if __name__ == "__main__":
    sys.exit(main())
