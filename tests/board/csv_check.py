#!/usr/bin/env python3
"""Checks the card's TData.csv against the world the scenario made and the
documents the board published.

usage: csv_check.py TData.csv scenario.json telemetry.jsonl cycles

Each record's fields must equal, within the column's printed precision, what
the scenario's sensors gave between the previous record and this one (the
scenario's values may change linearly over time), and the published document
captured at the same time must carry the same readings. A record per cycle,
none missing: a swapped column, a wrong value or a lost record fails.
"""
import datetime
import json
import sys

HEADER = "IMEI,DATE,TIME,VBAT,LAT,LONG,BME-T,BME-H,BME-P,MLX-T,MLX-O,TOF,DS18B20,ALS,WHITE,"
COLUMNS = HEADER.rstrip(",").split(",")
# The VEML6030 at gain 1 and 100 ms integration: lux per count.
ALS_LUX_PER_COUNT = 0.0576


def duration(text):
    for unit, scale in (("ms", 1e-3), ("s", 1.0), ("m", 60.0), ("h", 3600.0)):
        if text.endswith(unit) and text[: -len(unit)].replace(".", "", 1).isdigit():
            return float(text[: -len(unit)]) * scale
    raise ValueError(f"not a duration: {text!r}")


def profile(points, key):
    """The value over time, linear between the points, held after the last."""
    pts = sorted((duration(p["at"]), p[key]) for p in points)

    def at(t):
        if t <= pts[0][0]:
            return pts[0][1]
        for (t0, v0), (t1, v1) in zip(pts, pts[1:]):
            if t <= t1:
                return v0 + (v1 - v0) * (t - t0) / (t1 - t0)
        return pts[-1][1]

    return at


def span(fn, t0, t1):
    """Lowest and highest value of a piecewise linear profile on [t0, t1]."""
    samples = [fn(t0 + (t1 - t0) * i / 50) for i in range(51)]
    return min(samples), max(samples)


def main():
    csv_path, scenario_path, telemetry_path, cycles = sys.argv[1:5]
    cycles = int(cycles)
    sc = json.load(open(scenario_path))
    data = open(csv_path, "rb").read().decode("ascii")
    assert data.startswith(HEADER + "\r\n"), f"header: {data[:100]!r}"
    body = data[len(HEADER) + 2 :]
    assert body.endswith("\r\n"), "the file does not end with a whole record"
    records = [r.split(",") for r in body[:-2].split("\r\n")]
    # A run stops early in the cycle after the last one asked for.
    assert len(records) in (cycles, cycles + 1), f"{len(records)} records for {cycles} cycles"

    start = datetime.datetime.strptime(sc["modem"]["network_time"], "%Y-%m-%d %H:%M:%S")
    period = None
    expect = {
        "BME-T": (profile(sc["bme680"]["values"], "temperature_c"), 0.01),
        "BME-H": (profile(sc["bme680"]["values"], "humidity_pct"), 0.05),
        "BME-P": (lambda t: profile(sc["bme680"]["values"], "pressure_pa")(t) / 1000, 0.1),
        "MLX-T": (profile(sc["mlx90632"]["values"], "object_c"), 0.03),
        "MLX-O": (profile(sc["mlx90632"]["values"], "ambient_c"), 0.03),
        "DS18B20": (profile(sc["ds18b20"]["temperature"], "c"), 0.0625),
        "VBAT": (lambda t: sc["supply"]["battery_volts"], 0.05),
        "TOF": (lambda t: sc["vl53l0x"]["mm"], 1),
        "ALS": (lambda t: sc["veml6030"]["lux"] / ALS_LUX_PER_COUNT, 1),
    }
    stamps = []
    by_time = {}
    for n, f in enumerate(records):
        where = f"record {n + 1} {','.join(f)!r}"
        assert len(f) == len(COLUMNS), f"{where}: {len(f)} fields"
        row = dict(zip(COLUMNS, f))
        assert row["IMEI"] == sc["modem"]["imei"], where
        # The modem reports the position to 1e-5 degrees.
        for col, key in (("LAT", "latitude"), ("LONG", "longitude")):
            assert len(row[col]) == 10, f"{where}: {col} not 10 bytes"
            assert abs(float(row[col]) - sc["modem"]["gnss"][key]) <= 1e-5, f"{where}: {col}"
        stamp = datetime.datetime.strptime(row["DATE"] + " " + row["TIME"], "%d-%m-%Y %H:%M:%S")
        t = (stamp - start).total_seconds()
        stamps.append(t)
        by_time[row["DATE"] + "," + row["TIME"]] = row
        # A reading is taken after the previous record (the BME680's is the
        # conversion started by the read before: up to a cycle older; the
        # first record's from the start-up).
        since = stamps[-2] - 7 if len(stamps) > 1 else 0
        for col, (fn, tol) in expect.items():
            lo, hi = span(fn, since, t + 1)
            v = float(row[col])
            assert lo - tol <= v <= hi + tol, f"{where}: {col} {v}, the scenario gave {lo:.3f}..{hi:.3f}"
        white = sc["veml6030"]["white_ratio"] * float(row["ALS"])
        assert abs(float(row["WHITE"]) - white) <= 1.5, f"{where}: WHITE {row['WHITE']}, expected {white:.0f}"
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert all(g > 0 for g in gaps), f"time stamps do not increase: {stamps}"
    assert not gaps or max(gaps) <= 1.5 * min(gaps), f"a record is missing: {stamps}"

    docs = [json.loads(json.loads(line)["payload"]) for line in open(telemetry_path, encoding="utf-8")]
    assert len(docs) >= len(records) - 1, f"{len(docs)} documents for {len(records)} records"
    for doc in docs:
        row = by_time.get(doc["CapturedTime"])
        assert row is not None, f"no record for the document captured at {doc['CapturedTime']}"
        for key, value in doc["Parameters"].items():
            col = key.rstrip(":")
            got = float(row[col])
            # The record prints fewer digits than the document, and a field
            # too long for its width is cut, not rounded.
            text = row[col].strip()
            decimals = len(text) - text.index(".") - 1 if "." in text else 0
            tol = 10.0**-decimals + 1e-9
            assert abs(float(value) - got) <= tol, f"{doc['CapturedTime']}: {col} record {got}, document {value}"
    print(f"TData.csv: {len(records)} records match the scenario and {len(docs)} documents")


if __name__ == "__main__":
    main()
