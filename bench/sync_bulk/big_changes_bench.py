#!/usr/bin/python3
"""Big changes along every export road, at two sizes, side by side in one run.

The bench table of sync_bulk (identity key) holds 2N rows. Two clients of one package version
(6 pulls by generation; 3 to 5 by transaction id) sync it; then, timed request by request (the
HTTP exchange alone, not the client applying its package):
  A pushes N updates, B pulls them; B pushes N/2 deletions, A pulls them; the server changes N
  rows and A pushes updates of the same rows (every one conflicting, column merge); B pulls;
  a row filter for everybody is added and A pulls; A pushes updates of every row it holds, B
  pulls them; the server moves N rows across the filter and B pulls.
Each road's time per row at the bigger size is printed against the smaller (about 1.0 when the
road's cost grows with the rows it moves, 2.0 or more when it grows with their square).

usage: big_changes_bench.py --build BUILD_DIR [--reference BUILD_DIR] [--versions 6,5]
                            [--sizes 5000,10000]
"""
import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sync_bulk_bench as bulk  # noqa: E402
from sync_bulk_bench import demo, local, UPDATED  # noqa: E402
from tavrin_client import Client, DELETED  # noqa: E402

ROADS = ["A pushes updates", "B pulls the updates", "B pushes deletions", "A pulls the deletions",
         "A pushes conflicting updates", "B pulls after the conflicts", "A pulls after a new filter",
         "A pushes filtered updates", "B pulls them filtered", "B pulls rows crossing the filter"]


class TimedClient(Client):
    """Remembers how long its last request took."""

    def request(self, method, path, query, body=b"", headers=None):
        start = time.perf_counter()
        answer = super().request(method, path, query, body, headers)
        self.seconds = time.perf_counter() - start
        return answer


def run(build, version, n):
    """{road: seconds} of one build, one package version and N."""
    d = bulk.Demo(bulk.Programs(build), "identity", 2 * n)
    out = {}

    def client(name, fid):
        return TimedClient(os.path.join(d.directory, name), d.url, demo.DBFILE, fid=fid, timeout=3600,
                           version=version)

    def push(road, c):
        result = c.push()
        if result.status != 200:
            sys.exit("big_changes_bench: %s answered %r" % (road, result))
        out[road] = c.seconds

    def pull(road, c):
        c.pull()
        out[road] = c.seconds

    a = b = None
    try:
        a, b = client("a.sqlite", 1), client("b.sqlite", 2)
        a.pull()
        b.pull()
        local(a, "UPDATE @t SET qty = COALESCE(qty, 0) + 1, z_state = %d WHERE id BETWEEN 1 AND %d" % (UPDATED, n))
        push(ROADS[0], a)
        pull(ROADS[1], b)
        local(b, "UPDATE @t SET z_state = %d WHERE id BETWEEN %d AND %d" % (DELETED, n + 1, n + n // 2))
        push(ROADS[2], b)
        pull(ROADS[3], a)
        d.cli("set-record-rule", d.facts["data_dir"], demo.DBFILE_DB, bulk.TABLE, 3, 8)
        d.sql("UPDATE dbo.bench SET note = N'server ' + CAST(id AS nvarchar(20)) WHERE id BETWEEN 1 AND %d" % n)
        local(a, "UPDATE @t SET qty = COALESCE(qty, 0) + 1, z_state = %d WHERE id BETWEEN 1 AND %d" % (UPDATED, n))
        push(ROADS[4], a)
        pull(ROADS[5], b)
        d.cli("add-filter", d.facts["data_dir"], demo.DBFILE_DB, demo.DBFILE, 3,
              json.dumps({"tbls": {d.table_id: {"where": "qty IS NULL OR qty % 2 = 0"}}}))
        d.cli("assign-filter", d.facts["data_dir"], demo.DBFILE_DB, demo.DBFILE, "", "anyone", 3, 1)
        pull(ROADS[6], a)
        b.pull()
        local(a, "UPDATE @t SET note = 'client ' || id, z_state = %d" % UPDATED)
        push(ROADS[7], a)
        pull(ROADS[8], b)
        d.sql("UPDATE dbo.bench SET qty = COALESCE(qty, 0) + 1 WHERE id BETWEEN 1 AND %d" % n)
        pull(ROADS[9], b)
    finally:
        for c in (a, b):
            if c is not None:
                c.close()
        d.stop(False)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--reference")
    parser.add_argument("--versions", type=lambda t: [int(v) for v in t.split(",")], default=[6, 5])
    parser.add_argument("--sizes", type=lambda t: [int(v) for v in t.split(",")], default=[5000, 10000])
    args = parser.parse_args()
    if len(args.sizes) != 2 or args.sizes[0] >= args.sizes[1]:
        sys.exit("big_changes_bench: --sizes takes two sizes, the smaller first")
    builds = [("build", args.build)] + ([("reference", args.reference)] if args.reference else [])
    small, big = args.sizes
    for version in args.versions:
        results = {}
        for n in args.sizes:
            for name, path in builds:
                results[name, n] = run(path, version, n)
                print("  %s version %d N=%d done" % (name, version, n), file=sys.stderr)
        print("\npackage version %d, N = %d and %d (seconds; per-row time at N=%d against N=%d)" %
              (version, small, big, big, small))
        head = "| road |" + "".join(" %s N=%d | %s N=%d | %s per row |" % (b, small, b, big, b) for b, _ in builds)
        print(head)
        print("|---|" + "---|---|---|" * len(builds))
        for road in ROADS:
            cells = ""
            for name, _ in builds:
                s, l = results[name, small][road], results[name, big][road]
                cells += " %.2f | %.2f | %.2fx |" % (s, l, (l / big) / (s / small) if s > 0 else float("nan"))
            print("| %s |%s" % (road, cells))


if __name__ == "__main__":
    sys.exit(main())
