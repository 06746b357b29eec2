#!/usr/bin/env python3
# What it costs the server to close kept connections that their peers end: N kept connections,
# one 1 KiB GET each, then the client closes them all. Prints the server's CPU time per close
# (user and system, from /proc) and the worst wait of a kept client's request meanwhile.
#
#   bench/close-cost.py BINARY [N]      N defaults to 10000; the server runs on core 8, this
#                                       script wherever it is started (taskset -c 9 ...)
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
request = b"GET /1k.bin HTTP/1.1\r\nHost: x\r\n\r\n"
answerSize = 1024


def readAnswer(sock):
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + answerSize:
        piece = sock.recv(65536)
        if not piece:
            raise SystemExit("the server closed a kept connection")
        got += piece


def cpuSeconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


with tempfile.TemporaryDirectory() as root:
    with open(os.path.join(root, "1k.bin"), "wb") as file:
        file.write(os.urandom(answerSize))
    server = subprocess.Popen(["taskset", "-c", "8", binary, "-a:127.0.0.1", "-p:0", root],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = None
        deadline = time.time() + 10
        while port is None and time.time() < deadline:
            line = server.stdout.readline()
            if "http://" in line:
                port = int(re.findall(r":(\d+)", line)[-1])
        kept = []
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(request)
            kept.append(sock)
        for sock in kept:
            readAnswer(sock)
        probe = socket.create_connection(("127.0.0.1", port))
        time.sleep(0.5)
        before = cpuSeconds(server.pid)
        worst = 0.0
        for index, sock in enumerate(kept):
            sock.close()
            if index % 500 == 0:
                start = time.perf_counter()
                probe.sendall(request)
                readAnswer(probe)
                worst = max(worst, time.perf_counter() - start)
        time.sleep(1.0)
        spent = cpuSeconds(server.pid) - before
        print(f"{binary}: {count} closes, server CPU {1e6 * spent / count:.1f} us a close, "
              f"worst kept request meanwhile {1e3 * worst:.2f} ms")
    finally:
        server.kill()
        server.wait()
