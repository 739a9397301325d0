#!/usr/bin/env python3
"""Checks the Grafana dashboard: valid JSON, the `server` variable, every
query's metric names among the families pellor serves, every query filtered
by $server, and every query parsed by promtool (through a generated rules
file, after Grafana's variables are replaced by sample values).

usage: check_dashboard.py DASHBOARD.json PROMTOOL
"""
import json
import os
import re
import subprocess
import sys
import tempfile

# What the exporter serves (name: type); histograms add _bucket, _sum, _count.
FAMILIES = {
    "mail_deliver_success": "gauge",
    "mail_send_fails_total": "counter",
    "mail_last_send_duration_seconds": "gauge",
    "mail_send_durations_seconds": "histogram",
    "mail_last_deliver_duration_seconds": "gauge",
    "mail_deliver_durations_seconds": "histogram",
    "mail_last_deliver_time": "gauge",
    "mail_late_mails_total": "counter",
}
SERIES = set()
for name, kind in FAMILIES.items():
    SERIES.add(name)
    if kind == "histogram":
        SERIES.update(name + s for s in ("_bucket", "_sum", "_count"))

KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "offset",
            "and", "or", "unless", "inf", "nan"}
SAMPLE_VALUES = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h", "$server": ".*"}

failures = []


def fail(message):
    failures.append(message)


def metric_names(expr):
    """Identifiers that name series: no functions, label matchers, ranges or grouping lists."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    text = re.sub(r"\{[^}]*\}", "", text)
    text = re.sub(r"\[[^\]]*\]", "", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", text)
    names = []
    for m in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", text):
        word = m.group(0)
        before = text[:m.start()]
        if before and (before[-1].isdigit() or before[-1] == "."):
            continue  # part of a number such as 1e3
        if text[m.end():].lstrip().startswith("("):
            continue  # a function or aggregation
        if word.lower() in KEYWORDS:
            continue
        names.append(word)
    return names


def substitute(expr):
    for var, value in SAMPLE_VALUES.items():
        expr = expr.replace(var, value)
    if "$" in expr:
        fail(f"unknown variable in: {expr}")
    return expr


def panels_of(panels):
    for p in panels:
        yield p
        yield from panels_of(p.get("panels", []))


def main():
    path, promtool = sys.argv[1], sys.argv[2]
    try:
        with open(path, encoding="utf-8") as f:
            dash = json.load(f)
    except (OSError, ValueError) as e:
        print(f"{path}: not valid JSON: {e}")
        return 1

    variables = {v.get("name"): v for v in dash.get("templating", {}).get("list", [])}
    server = variables.get("server")
    if not server:
        fail("no template variable 'server'")
    else:
        query = server.get("query")
        query = query.get("query") if isinstance(query, dict) else query
        if query != "label_values(mail_deliver_success, server)":
            fail(f"variable 'server' queries {query!r}")
    if not isinstance(dash.get("schemaVersion"), int) or dash["schemaVersion"] < 36:
        fail(f"schemaVersion {dash.get('schemaVersion')!r} is not one of current Grafana releases")

    ids = [p.get("id") for p in panels_of(dash.get("panels", []))]
    if len(ids) != len(set(ids)):
        fail(f"panel ids repeat: {ids}")

    exprs = []
    for p in panels_of(dash.get("panels", [])):
        for t in p.get("targets", []):
            if "expr" not in t:
                fail(f"panel {p.get('title')!r}: a target without expr")
                continue
            exprs.append((p.get("title"), t["expr"]))
    if not exprs:
        fail("no queries")

    for title, expr in exprs:
        names = metric_names(expr)
        if not names:
            fail(f"panel {title!r}: no metric in {expr!r}")
        for name in names:
            if name not in SERIES:
                fail(f"panel {title!r}: {name} is not served by pellor")
        for selector in re.finditer(r"(mail_[a-z_]+)(\{[^}]*\})?", expr):
            if '$server' not in (selector.group(2) or ""):
                fail(f"panel {title!r}: {selector.group(1)} is not filtered by $server")

    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as rules:
        rules.write("groups:\n  - name: dashboard\n    rules:\n")
        for i, (title, expr) in enumerate(exprs):
            rules.write(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(substitute(expr))}\n")
    try:
        check = subprocess.run([promtool, "check", "rules", rules.name], capture_output=True, text=True)
    finally:
        os.unlink(rules.name)
    if check.returncode != 0:
        fail("promtool does not parse every query:\n" + check.stdout + check.stderr)

    for f in failures:
        print(f)
    print(f"{len(exprs)} queries checked, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
