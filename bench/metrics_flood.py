#!/usr/bin/env python3
"""A scraper beside a hostile client, against a metrics endpoint on loopback.

    metrics_flood.py PORT MODE SECONDS

MODE is "nonreaders" (connections that send a request and never read,
opened at 200 a second, or NONREADERS_RATE, and closed a second later),
"resets" (connect and reset in a loop, at most 300 a second) or "quiet" (the
scraper alone). The scraper asks once a second and reads at full speed; every answer is checked
against its Content-Length. Prints one line of figures. Everything stops by
itself after SECONDS.
"""
import os
import socket
import struct
import sys
import threading
import time

port = int(sys.argv[1])
mode = sys.argv[2]
seconds = float(sys.argv[3])
addr = ("127.0.0.1", port)
stop = time.monotonic() + seconds
opened = 0
flood_errors = 0


lock = threading.Lock()


def nonreaders(rate):
    """One of the four threads that open the non-readers."""
    global opened, flood_errors
    held = []
    next_at = time.monotonic()
    while time.monotonic() < stop:
        now = time.monotonic()
        while held and held[0][0] <= now:
            held.pop(0)[1].close()
        if now < next_at:
            time.sleep(min(next_at - now, 0.005))
            continue
        next_at += 1 / rate
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(2)
            s.connect(addr)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append((now + 1.0, s))
            with lock:
                opened += 1
        except OSError:
            s.close()
            with lock:
                flood_errors += 1
    for _, s in held:
        s.close()


def resets():
    global opened, flood_errors
    next_at = time.monotonic()
    while time.monotonic() < stop:
        now = time.monotonic()
        if now < next_at:
            time.sleep(next_at - now)
        next_at = max(next_at + 1 / 300, time.monotonic() - 0.1)
        try:
            s = socket.create_connection(addr, timeout=2)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            opened += 1
        except OSError:
            flood_errors += 1


def scrape():
    t0 = time.monotonic()
    s = socket.create_connection(addr, timeout=30)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    data = bytearray()
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    took = time.monotonic() - t0
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return length is not None and len(body) == length, took, len(body), length


# NONREADERS_RATE sets another rate of non-readers a second.
rate = float(os.environ.get("NONREADERS_RATE", "200"))
flooders = {"nonreaders": [lambda: nonreaders(rate / 4)] * 4, "resets": [resets]}.get(mode, [])
threads = [threading.Thread(target=f, daemon=True) for f in flooders]
for t in threads:
    t.start()
results = []
failures = []
next_scrape = time.monotonic() + 0.5
while next_scrape < stop:
    time.sleep(max(0, next_scrape - time.monotonic()))
    next_scrape += 1
    try:
        whole, took, got, length = scrape()
        results.append((whole, took))
        if not whole:
            failures.append(f"{got} of {length}")
    except OSError as e:
        failures.append(str(e))
        results.append((False, 0))
for t in threads:
    t.join()
times = sorted(t for ok, t in results if ok)
whole = sum(1 for ok, _ in results if ok)
within2 = sum(1 for ok, t in results if ok and t <= 2.0)
print(f"{mode}: {len(results)} scrapes, {whole} whole, {within2} whole within 2 s, "
      f"median {times[len(times) // 2] if times else 0:.2f} s, "
      f"max {times[-1] if times else 0:.2f} s; flood connections {opened} "
      f"({opened / seconds:.0f}/s), {flood_errors} refused"
      + (f"; failed: {failures[:3]}" if failures else ""))
sys.exit(0 if whole == len(results) else 1)
