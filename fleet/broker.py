"""One real mosquitto on the loopback address: the boards' listener with
mutual TLS and a plain one for the fleet's subscriber, which counts every
message that arrives with its wall time (mosquitto_sub)."""

import os
import re
import signal
import socket
import subprocess
import time

from . import bounded

SUBSCRIBER_ID = "fleet-subscriber"
TOPICS = "veltor/#"


def free_ports(count):
    """Ports free on 127.0.0.1 now (the loopback only, ever)."""
    socks = [socket.socket() for _ in range(count)]
    try:
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def tool(name):
    for d in (os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/usr/bin"]):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


class Broker:
    """mosquitto in `directory` (its configuration, log and persistence file).
    The persistence keeps the subscriber's session and queue over a stop, so
    an outage of the broker loses nothing the broker had taken."""

    def __init__(self, directory, pki, tls_port=None, plain_port=None):
        self.dir = os.path.abspath(directory)
        os.makedirs(self.dir, exist_ok=True)
        if tls_port is None or plain_port is None:
            tls_port, plain_port = free_ports(2)
        self.tls_port, self.plain_port = tls_port, plain_port
        self.address = f"127.0.0.1:{tls_port}"
        self.log_path = os.path.join(self.dir, "broker.log")
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        self.proc = None
        self.starts = []  # wall times the broker was (re)started
        self.stops = []
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        with open(self.conf, "w") as f:
            f.write(f"""per_listener_settings true
user {user}
persistence true
persistence_location {self.dir}/
autosave_interval 0
max_queued_messages 0
max_inflight_messages 0
set_tcp_nodelay true
listener {tls_port} 127.0.0.1
cafile {pki.ca}
certfile {pki.server}
keyfile {pki.server_key}
require_certificate true
tls_version tlsv1.2
allow_anonymous true
listener {plain_port} 127.0.0.1
allow_anonymous true
log_dest stderr
log_type error
log_type warning
log_type notice
log_type information
log_type subscribe
connection_messages true
""")

    def start(self, wait=10.0):
        exe = tool("mosquitto")
        if not exe:
            raise RuntimeError("mosquitto is not installed (scripts/deps)")
        mark = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([exe, "-c", self.conf], stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        ok = bounded.wait_for(lambda: self.log_since(mark).find(" running") >= 0 or self.proc.poll() is not None,
                              wait)
        if not ok or self.proc.poll() is not None:
            raise RuntimeError("mosquitto did not start: see " + self.log_path)
        self.starts.append(time.time())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
            self.stops.append(time.time())
        self.proc = None

    def log_since(self, mark):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(mark)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def connections(self):
        """(unix second, client id) of every MQTT session the broker accepted."""
        pat = re.compile(r"^(\d+): New client connected from \S+ as (\S+) ")
        out = []
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = pat.match(line)
                if m and m.group(2) != SUBSCRIBER_ID:
                    out.append((int(m.group(1)), m.group(2)))
        return out


class Subscriber:
    """mosquitto_sub at QoS 1 with a lasting session: one line per message,
    its arrival time (Unix, ns) and the message as JSON."""

    def __init__(self, broker, path):
        self.broker, self.path, self.proc = broker, path, None

    def start(self, wait=10.0):
        exe = tool("mosquitto_sub")
        if not exe:
            raise RuntimeError("mosquitto_sub is not installed (scripts/deps)")
        mark = os.path.getsize(self.broker.log_path)
        out = open(self.path, "ab")
        self.proc = subprocess.Popen([exe, "-h", "127.0.0.1", "-p", str(self.broker.plain_port), "-q", "1", "-c",
                                      "-i", SUBSCRIBER_ID, "-t", TOPICS, "-F", "%U %j"],
                                     stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        out.close()
        if not bounded.wait_for(lambda: f"{SUBSCRIBER_ID} 1 {TOPICS}" in self.broker.log_since(mark), wait):
            raise RuntimeError("the subscriber did not subscribe: see " + self.broker.log_path)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def lines(self):
        return sum(1 for _ in open(self.path, "rb"))
