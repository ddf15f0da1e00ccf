#!/usr/bin/env python3
"""Probe latency of the metrics and health endpoint while idle connections are held.

    bench/endpoint/idle_probe.py HOST:PORT [--idle 1000] [--seconds 30]
                                 [--interval 0.5] [--timeout 1]

Opens --idle connections that each send "GET /metrics HTTP/1.1\\r\\n" and
nothing more, and opens a new one for each the server closes, so that the
count stays held; meanwhile probes /healthz, /readyz and /metrics in turn every
--interval seconds, each on a new connection with a --timeout, and prints per
path the answers, the failures (no full answer within the time-out) and the
latency (min, median, 99th percentile, max), and how many idle connections
were held and reopened.
"""
import argparse
import resource
import selectors
import socket
import statistics
import time

ap = argparse.ArgumentParser()
ap.add_argument("addr")
ap.add_argument("--idle", type=int, default=1000)
ap.add_argument("--seconds", type=float, default=30)
ap.add_argument("--interval", type=float, default=0.5)
ap.add_argument("--timeout", type=float, default=1.0)
args = ap.parse_args()
host, port = args.addr.rsplit(":", 1)
port = int(port)

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = args.idle + 64
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

sel = selectors.DefaultSelector()
idle = set()
stats = {"opened": 0, "closed_by_server": 0, "refused": 0}


def open_idle():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    except OSError:
        stats["refused"] += 1
        s.close()
        return
    sel.register(s, selectors.EVENT_WRITE, "connecting")
    idle.add(s)
    stats["opened"] += 1


def service_idle(timeout):
    for key, ev in sel.select(timeout):
        s = key.fileobj
        if key.data == "connecting":
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                drop(s)
                stats["refused"] += 1
                continue
            try:
                s.send(b"GET /metrics HTTP/1.1\r\n")
            except OSError:
                drop(s)
                continue
            sel.modify(s, selectors.EVENT_READ, "held")
        else:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                drop(s)
                stats["closed_by_server"] += 1


def drop(s):
    sel.unregister(s)
    idle.discard(s)
    s.close()


def probe(path):
    start = time.monotonic()
    deadline = start + args.timeout
    try:
        s = socket.create_connection((host, port), timeout=args.timeout)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n".encode())
        buf = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            s.settimeout(left)
            d = s.recv(65536)
            if not d:
                break
            buf += d
        s.close()
        head, _, body = buf.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
        length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        if status == 0 or (length and len(body) != length[0]):
            return None, time.monotonic() - start
        return status, time.monotonic() - start
    except (OSError, TimeoutError):
        return None, time.monotonic() - start


# Hold the idle connections first.
t0 = time.monotonic()
while len(idle) < args.idle and time.monotonic() - t0 < 30:
    for _ in range(min(100, args.idle - len(idle))):
        open_idle()
    service_idle(0.01)
held_at_start = len(idle)

paths = ["/healthz", "/readyz", "/metrics"]
results = {p: [] for p in paths}
end = time.monotonic() + args.seconds
next_probe = time.monotonic()
i = 0
held_min = len(idle)
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_probe:
        p = paths[i % len(paths)]
        i += 1
        results[p].append(probe(p))
        next_probe = now + args.interval
    while len(idle) < args.idle:
        before = len(idle)
        open_idle()
        if len(idle) == before:
            break
    held_min = min(held_min, len(idle))
    service_idle(max(0.0, min(0.05, next_probe - time.monotonic())))

print(f"idle connections: wanted {args.idle}, held at start {held_at_start}, fewest held {held_min}, "
      f"opened {stats['opened']}, closed by the server {stats['closed_by_server']}, refused {stats['refused']}")
for p in paths:
    r = results[p]
    lat = sorted(t for st, t in r if st is not None)
    failed = sum(1 for st, _ in r if st is None)
    codes = sorted({st for st, _ in r if st is not None})
    if lat:
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        print(f"{p}: {len(r)} probes, {failed} failed, status {codes}, latency ms min {lat[0]*1e3:.1f} "
              f"median {statistics.median(lat)*1e3:.1f} p99 {p99*1e3:.1f} max {lat[-1]*1e3:.1f}")
    else:
        print(f"{p}: {len(r)} probes, {failed} failed (time-out {args.timeout} s)")
