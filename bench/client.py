#!/usr/bin/env python3
"""Small loopback helpers for the benchmark scripts.

  client.py ports N                      print N distinct free TCP ports, one a line
  client.py wait PORT SECONDS            exit 0 once 127.0.0.1:PORT accepts, 1 after SECONDS
  client.py requests PORT PATH COUNT     COUNT GETs on one keep-alive connection
  client.py closing PORT PATH COUNT      COUNT GETs with Connection: close, a connection each
  client.py hold PORT COUNT              open COUNT idle connections and keep them open

Only 127.0.0.1 is ever contacted.
"""

import socket
import sys
import time

HOST = "127.0.0.1"


def freePorts(count):
    # Every probe socket stays bound until all are taken, so the ports are distinct. Binding
    # 0.0.0.0 finds ports that are free on every interface, the way a server's own probe sees them.
    probes = []
    try:
        for _ in range(count):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.bind(("0.0.0.0", 0))
            probes.append(probe)
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def waitForPort(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((HOST, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def readAnswer(connection, pending):
    """Reads one answer framed by Content-Length; returns (status, body size, leftover bytes)."""
    while b"\r\n\r\n" not in pending:
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the end of the header")
        pending += chunk
    head, _, pending = pending.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise ValueError("answer without Content-Length")
    while len(pending) < length:
        chunk = connection.recv(max(65536, length - len(pending)))
        if not chunk:
            raise ConnectionError("connection closed inside the body")
        pending += chunk
    return status, length, pending[length:]


def sendRequests(port, path, count):
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    with socket.create_connection((HOST, port), timeout=120) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        for number in range(count):
            connection.sendall(request)
            status, _, pending = readAnswer(connection, pending)
            if status != 200:
                raise ValueError(f"request {number + 1} of {path} answered {status}")


def sendClosingRequests(port, path, count):
    request = f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nConnection: close\r\n\r\n".encode()
    for number in range(count):
        with socket.create_connection((HOST, port), timeout=120) as connection:
            connection.sendall(request)
            status, _, rest = readAnswer(connection, b"")
            if status != 200:
                raise ValueError(f"request {number + 1} of {path} answered {status}")
            # The server closes after the answer; wait for that, so connections never pile up.
            while rest or connection.recv(65536):
                rest = b""


def holdConnections(port, count):
    connections = []
    for _ in range(count):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.settimeout(10)
        connection.connect((HOST, port))
        connections.append(connection)
    print(f"ready {len(connections)}", flush=True)
    # Held until the script stops us by pid; the kernel closes the sockets with the process.
    while True:
        time.sleep(3600)


def main(arguments):
    if len(arguments) < 2:
        sys.exit(__doc__)
    command = arguments[1]
    if command == "ports" and len(arguments) == 3:
        print("\n".join(str(port) for port in freePorts(int(arguments[2]))))
    elif command == "wait" and len(arguments) == 4:
        sys.exit(0 if waitForPort(int(arguments[2]), float(arguments[3])) else 1)
    elif command == "requests" and len(arguments) == 5:
        sendRequests(int(arguments[2]), arguments[3], int(arguments[4]))
    elif command == "closing" and len(arguments) == 5:
        sendClosingRequests(int(arguments[2]), arguments[3], int(arguments[4]))
    elif command == "hold" and len(arguments) == 4:
        holdConnections(int(arguments[2]), int(arguments[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
