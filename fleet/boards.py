"""The boards of a fleet: each a board-sim run of its own with its own IMEI,
seed and client certificate, against the fleet's broker."""

import json
import os
import re
import signal
import subprocess
import time

# The type allocation code of the default board's modem; a board's serial
# number is its place in the fleet.
TAC = "86683404"
BOARD_NICENESS = 10


def luhn_digit(digits):
    """The check digit that makes `digits` + it pass the Luhn check."""
    total = 0
    for i, ch in enumerate(reversed(digits)):
        d = int(ch)
        if i % 2 == 0:  # doubled: every second digit from the right of the full number
            d = d * 2 - 9 if d > 4 else d * 2
        total += d
    return str((10 - total % 10) % 10)


def imei(number):
    """The 15-digit IMEI of board `number` (0 <= number < 10**6)."""
    if not 0 <= number < 10 ** 6:
        raise ValueError(f"board number {number} out of range 0-999999")
    body = TAC + f"{number:06d}"
    return body + luhn_digit(body)


def board_name(number):
    return f"board-{number:06d}"


class Board:
    def __init__(self, number, seed, directory):
        self.number, self.seed, self.imei = number, seed, imei(number)
        self.name = board_name(number)
        self.dir = directory
        self.telemetry = os.path.join(directory, "telemetry.jsonl")
        self.log = os.path.join(directory, "log.txt")
        self.err = os.path.join(directory, "stderr.txt")
        self.scenario = os.path.join(directory, "scenario.json")
        self.proc = None
        self.exit_code = None

    def prepare(self, pki, extra_scenario=None):
        os.makedirs(self.dir, exist_ok=True)
        cert, key = pki.board(self.name)
        scenario = {"run": {"seed": self.seed},
                    "modem": {"imei": self.imei, "ufs": {"ca.pem": pki.ca, "cc.pem": cert, "ck.pem": key}}}
        for section, fields in (extra_scenario or {}).items():
            scenario.setdefault(section, {}).update(fields)
        with open(self.scenario, "w") as f:
            json.dump(scenario, f, indent=1)

    def command(self, board_sim, broker_address, duration, realtime):
        cmd = [board_sim, "--scenario", self.scenario, "--broker", broker_address, "--duration", duration,
               "--telemetry", self.telemetry, "--telemetry-wall-clock", "--quiet-sources", "LED,SLEEP,LCD,POWER"]
        if realtime:
            cmd.append(f"--realtime={realtime:g}")
        return cmd

    def start(self, cmd):
        # The boards stand in for devices elsewhere: on one machine they run
        # below the broker's priority, so a busy fleet slows itself, not the
        # broker it measures. nice(1) execs the board in its own process, and
        # without a function to run before the exec the start stays cheap.
        with open(self.log, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(["nice", "-n", str(BOARD_NICENESS), *cmd], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)

    def poll(self):
        if self.proc is not None and self.exit_code is None:
            self.exit_code = self.proc.poll()
        return self.exit_code

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.exit_code = self.proc.wait()

    def sessions(self):
        """(opened, lost) MQTT sessions as the board's modem reported them."""
        opened = lost = 0
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if " MODEM session open," in line:
                        opened += 1
                    elif " MODEM session lost," in line:
                        lost += 1
        except OSError:
            pass
        return opened, lost

    def cycles(self):
        """Measurement cycles the run reported in its summary (None without one)."""
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = re.search(r"SIM   summary: \S+ virtual, (\d+) cycles", line)
                    if m:
                        return int(m.group(1))
        except OSError:
            pass
        return None

    def published(self):
        """(topic, payload, wall time sent) of every message the broker took."""
        out = []
        try:
            with open(self.telemetry, encoding="utf-8") as f:
                for line in f:
                    m = json.loads(line)
                    out.append((m["topic"], m["payload"], m.get("wall", 0.0)))
        except OSError:
            pass
        return out


def wait_all(boards, seconds):
    """Waits for every board's run to end, at most `seconds`; the rest are
    stopped (SIGTERM, then killed). Returns the boards stopped so."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and any(b.poll() is None for b in boards):
        time.sleep(0.2)
    late = [b for b in boards if b.poll() is None]
    for b in late:
        b.stop()
    grace = time.monotonic() + 10
    while time.monotonic() < grace and any(b.poll() is None for b in late):
        time.sleep(0.1)
    for b in late:
        b.kill()
    return late
