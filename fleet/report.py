"""What a fleet run shows: per board and in total, documents published,
arrived, lost and duplicated, the way from publish to arrival, sessions lost
and re-established; after an outage, the time until every board had its
session back and the broker's connection rate meanwhile."""

import collections
import json


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def read_arrivals(path):
    """(topic, payload) -> list of arrival wall times."""
    arrived = collections.defaultdict(list)
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            stamp, _, text = line.partition(" ")
            try:
                m = json.loads(text)
            except ValueError:
                continue  # a line cut by the subscriber's end
            arrived[(m["topic"], m["payload"])].append(float(stamp))
    return arrived


def outbox_backlog_delivered(board, outage):
    """When the board's documents kept through the outage had all arrived.
    Boards keep no documents over a lost session yet; a store-and-forward
    outbox plugs in here (its documents name the cycle they were made in)."""
    return None


def fleet_report(fleet, arrivals_path, broker, outage, late=(), meta=None):
    arrived = read_arrivals(arrivals_path)
    by_imei = collections.defaultdict(list)
    for key in arrived:
        parts = key[0].split("/")
        by_imei[parts[1] if len(parts) > 1 else ""].append(key)
    seen = set()
    per_board = []
    latencies = []
    totals = collections.Counter()
    for b in fleet:
        sent = b.published()
        opened, lost_sessions = b.sessions()
        row = {"board": b.name, "imei": b.imei, "seed": b.seed, "exit": b.exit_code, "cycles": b.cycles(),
               "published": len(sent), "arrived": 0, "lost": 0, "duplicated": 0, "redelivered": 0,
               "sessions_lost": lost_sessions, "sessions_reestablished": max(0, opened - 1)}
        for topic, payload, wall in sent:
            key = (topic, payload)
            times = arrived.get(key, [])
            seen.add(key)
            if not times:
                row["lost"] += 1
                continue
            row["arrived"] += 1
            # A copy after a restart of the broker, of one that came before
            # its stop, is the broker keeping its promise to the subscriber
            # (QoS 1: its acknowledgement was lost with the stop); any other
            # copy is a document that went out twice.
            for t in times[1:]:
                if any(times[0] <= stop <= t for stop in broker.stops):
                    row["redelivered"] += 1
                else:
                    row["duplicated"] += 1
            if wall:
                latencies.append(times[0] - wall)
        # Documents that arrived though the board never heard the broker
        # take them (its acknowledgement lost with the connection).
        row["unconfirmed_arrived"] = sum(1 for k in by_imei.get(b.imei, ()) if k not in seen)
        per_board.append(row)
        for k in ("published", "arrived", "lost", "duplicated", "redelivered", "sessions_lost",
                  "sessions_reestablished",
                  "unconfirmed_arrived"):
            totals[k] += row[k]
        totals["cycles"] += row["cycles"] or 0
        totals["failed_runs"] += 0 if b.exit_code == 0 else 1
    total = dict(totals)
    total["strangers"] = sum(len(v) for k, v in arrived.items() if k not in seen) - total["unconfirmed_arrived"]
    ms = [x * 1000 for x in latencies]
    total["latency_ms"] = {"median": percentile(ms, 50), "p95": percentile(ms, 95), "p99": percentile(ms, 99),
                           "max": max(ms) if ms else None}
    report = {"meta": meta or {}, "total": total, "late": list(late), "boards": per_board}
    if outage:
        report["outage"] = storm(fleet, broker, outage)
    return report


def storm(fleet, broker, outage):
    """After the broker's restart: when each board had its MQTT session back
    (the broker's own log, by client identifier) and how fast they came."""
    back = outage["restarted"]
    conns = [(t, cid) for t, cid in broker.connections() if t >= int(back)]
    first = {}
    for t, cid in conns:
        first.setdefault(cid, t)
    ids = {b.imei for b in fleet}
    missing = sorted(ids - set(first))
    per_second = collections.Counter(t for t, _ in conns)
    all_back = max((first[i] for i in ids if i in first), default=None)
    window = [per_second[s] for s in range(int(back), (all_back or int(back)) + 1)]
    return {"stopped": outage["stopped"], "restarted": outage["restarted"],
            "broker_down_s": round(outage["restarted"] - outage["stopped"], 3),
            "sessions_back_s": None if missing or all_back is None else round(all_back - back, 1),
            "boards_without_session": len(missing),
            "connections": len(conns),
            "connection_rate_peak_per_s": max(window) if window else 0,
            "connection_rate_mean_per_s": round(sum(window) / len(window), 1) if window else 0,
            "backlog_delivered_s": backlog_delivered(fleet, outage)}


def backlog_delivered(fleet, outage):
    """Seconds from the restart until every board's kept documents had
    arrived; None while a board cannot say."""
    times = [outbox_backlog_delivered(b, outage) for b in fleet]
    if not times or any(t is None for t in times):
        return None
    return round(max(times) - outage["restarted"], 1)


def summary_lines(report):
    t = report["total"]
    lat = t["latency_ms"]
    fmt = lambda v: "-" if v is None else f"{v:.1f}"
    lines = [f"boards {len(report['boards'])}, cycles {t.get('cycles', 0)}, published {t['published']}, "
             f"arrived {t['arrived']}, lost {t['lost']}, duplicated {t['duplicated']}, "
             f"redelivered to the subscriber after a broker restart {t['redelivered']}, "
             f"arrived unconfirmed {t['unconfirmed_arrived']}, strangers {t['strangers']}",
             f"latency ms: median {fmt(lat['median'])}, p95 {fmt(lat['p95'])}, p99 {fmt(lat['p99'])}, "
             f"max {fmt(lat['max'])}",
             f"sessions lost {t['sessions_lost']}, re-established {t['sessions_reestablished']}, "
             f"runs failed {t['failed_runs']}, stopped late {len(report['late'])}"]
    if report.get("load"):
        ld = report["load"]
        lines.append(f"load: {ld['cpu_s']} CPU s in {ld['boards_wall_s']} s ({ld['cores_busy']} cores), "
                     f"{ld['boards_per_core_at_real_time']} boards per core at real time; "
                     f"PSS per board {ld.get('pss_kb_median')} kB "
                     f"({ld.get('pss_anon_kb_median')} kB anonymous), {ld.get('pss_mb_total')} MB in all")
    if "outage" in report:
        o = report["outage"]
        lines.append(f"outage {o['broker_down_s']} s: all sessions back after {o['sessions_back_s']} s "
                     f"({o['boards_without_session']} boards without), {o['connections']} connections, "
                     f"peak {o['connection_rate_peak_per_s']}/s, mean {o['connection_rate_mean_per_s']}/s")
    return lines
