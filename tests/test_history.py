"""The run history on real SQLite files, and the commands that read it."""
import json
import sqlite3
import os
import stat
import subprocess
import sys
import time
from datetime import datetime, timezone

import pytest

from history_records import emulated_report, wrap
from quorvane import analysis
from quorvane.cli import main
from quorvane.history import History, HistoryError, since_text

DAY = "2026-12-0{}T10:00:00+00:00"


@pytest.fixture(scope="module")
def report():
    return emulated_report()


@pytest.fixture
def db(tmp_path, monkeypatch):
    path = tmp_path / "h.sqlite3"
    monkeypatch.setenv("QUORVANE_DB", str(path))
    return path


def fill(path, report, scales, **kw):
    with History(path) as h:
        return [h.add(wrap(report, scale=s, started_at=DAY.format(i + 1), **kw)) for i, s in enumerate(scales)]


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("argv, expected", [
    ([], [4, 3, 2, 1]),
    (["--host", "b"], [4, 2]),
    (["--host", "c"], [4]),
    (["--gpu-type", "H200"], [4]),
    (["--since", "2026-12-03"], [4, 3]),
    (["--since", "2026-12-03T11:00+01:00"], [4, 3]),
    (["--limit", "1"], [4]),
])
def test_history_filters(store, report, capsys, argv, expected):
    with History(store) as h:
        for day, hosts, gpu in [(1, ["a"], None), (2, ["a", "b"], None), (3, ["a"], None), (4, ["b", "c"], "H200")]:
            h.add(wrap(report, started_at=DAY.format(day), hosts=hosts, gpu_type=gpu))
    status, out, _ = run(capsys, "history", "--json", "-", *argv)
    assert status == 0 and [r["id"] for r in json.loads(out)["runs"]] == expected
    status, out, _ = run(capsys, "history", *argv)
    lines = out.splitlines()[1:]
    more = 4 - len(expected) if "--limit" in argv else 0      # a limited listing says how many it left out
    assert [int(line.split()[0]) for line in lines[:len(expected)]] == expected
    assert lines[len(expected):] == ([f"... and {more} older runs (--all lists them, --limit N shows N)"]
                                     if more else [])


@pytest.mark.parametrize("limit, said", [("1", "... and more than 2 older runs"), ("2", "... and 2 older runs")])
def test_a_listing_counts_older_runs_only_so_far(store, report, capsys, monkeypatch, limit, said):
    import quorvane.cli.history as listing
    monkeypatch.setattr(listing, "OLDER_COUNTED", 2)
    with History(store) as h:
        for day in range(1, 5):
            h.add(wrap(report, started_at=DAY.format(day)))
        assert h.count(up_to=3) == 3 and h.count(up_to=9) == h.count() == 4
    status, out, _ = run(capsys, "history", "--limit", limit)
    assert status == 0 and out.splitlines()[-1] == said + " (--all lists them, --limit N shows N)"


# Processes that all open one history that does not exist yet, together, round
# after round (each round a new history): every record must land.
# A few milliseconds of jitter spread them over each other's steps.
FIRST_WRITER = """
import json, random, sys, time
from quorvane.history import History
locations, start, record = json.loads(sys.argv[1]), float(sys.argv[2]), json.loads(sys.argv[3])
for r, location in enumerate(locations):
    time.sleep(max(0.0, start + 0.08 * r + random.uniform(0, 0.01) - time.time()))
    with History(location) as h:
        h.add(record)
"""


@pytest.fixture
def fresh_locations(store, tmp_path, request):
    """New, empty histories in the store under test."""
    if not store.startswith("postgresql"):
        yield [str(tmp_path / f"h{r}.sqlite3") for r in range(40)]
        return
    import psycopg
    from conftest import pg_schema_url

    server = request.getfixturevalue("pg_server")
    schemas = [f"fw_{os.getpid()}_{time.monotonic_ns()}_{r}" for r in range(8)]
    with psycopg.connect(server, autocommit=True) as conn:
        for schema in schemas:
            conn.execute(f"CREATE SCHEMA {schema}")
    yield [pg_schema_url(server, schema) for schema in schemas]
    with psycopg.connect(server, autocommit=True) as conn:
        for schema in schemas:
            conn.execute(f"DROP SCHEMA {schema} CASCADE")


def test_first_writers_at_once_lose_nothing(fresh_locations, report):
    writers = 8
    start = time.time() + 1.5           # after every child has started
    procs = [subprocess.Popen([sys.executable, "-c", FIRST_WRITER, json.dumps(fresh_locations), str(start),
                               json.dumps(wrap(report))], stderr=subprocess.PIPE, text=True)
             for _ in range(writers)]
    errors = [p.communicate(timeout=60)[1] for p in procs]
    assert [p.returncode for p in procs] == [0] * writers, errors
    for location in fresh_locations:
        with History(location) as h:
            assert h.count() == writers
    if not fresh_locations[0].startswith("postgresql"):
        assert sqlite3.connect(fresh_locations[0]).execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_busy_history_gives_up_with_one_line(db, report):
    fill(db, report, [1])
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    with History(db, busy_timeout_s=0.2) as h, pytest.raises(HistoryError, match="busy"):
        h.add(wrap(report))
    holder.execute("ROLLBACK")


def _garbage(path, report):
    path.write_bytes(b"a,b,c\n1,2,3\n")


def _foreign(path, report):
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE notes (text TEXT)")
    conn.commit()
    conn.close()


def _damaged(path, report):
    with History(path) as h:
        for _ in range(30):
            h.add(wrap(report))
    data = bytearray(path.read_bytes())
    data[100:4096 * 3] = b"\xff" * (4096 * 3 - 100)   # the schema pages
    path.write_bytes(bytes(data))


def _newer(path, report):
    with History(path):
        pass
    conn = sqlite3.connect(path)
    conn.execute("UPDATE schema_version SET version = 99")
    conn.commit()
    conn.close()


@pytest.mark.parametrize("make, message", [
    (_garbage, "not an SQLite database"),
    (_foreign, "another program"),
    (_damaged, "damaged"),
    (_newer, "newer quorvane"),
])
def test_refused_files_are_left_as_they_are(db, report, capsys, make, message):
    make(db, report)
    before = db.read_bytes()
    for argv in (["history"], ["report", "--html", str(db.parent / "r.html")]):
        status, out, err = run(capsys, *argv)
        assert status == 4 and message in err and len(err.strip().splitlines()) == 1, err
    with pytest.raises(HistoryError, match=message):
        History(db).add(wrap(report))
    assert db.read_bytes() == before


# The first schema as shipped: files written by it must still open.
FIRST_SCHEMA = """
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, started_at TEXT NOT NULL,
    hosts TEXT NOT NULL, gpu_type TEXT, scope TEXT, verdict TEXT, headline_gbps REAL, headline_size INTEGER,
    tool_version TEXT, record TEXT NOT NULL);
CREATE INDEX runs_started ON runs (started_at);
PRAGMA application_id = 1364610632;
"""


def _first_schema_history(path, report, bad_row=False):
    conn = sqlite3.connect(path)
    conn.executescript(FIRST_SCHEMA)
    for i, host in enumerate(["x", "y", "z", "w"]):
        rec = wrap(report, host=host, started_at=DAY.format(i + 1), versions={"nccl_library": "22902"})
        text = json.dumps(rec) if not (bad_row and i == 1) else '{"kind": "sweep", "hosts": ['
        conn.execute("INSERT INTO runs (kind, started_at, hosts, gpu_type, scope, verdict, headline_gbps, "
                     "headline_size, tool_version, record) VALUES (?,?,?,?,?,?,?,?,?,?)",
                     ("sweep", rec["started_at"], json.dumps(rec["hosts"]), "H100_SXM", "intra", "pass",
                      348.07, 33554432, "0.1.0", text))
    conn.commit()
    conn.close()


@pytest.mark.parametrize("bad_row", [False, True])
def test_migration_from_the_first_schema(db, report, capsys, bad_row):
    _first_schema_history(db, report, bad_row)
    status, out, _ = run(capsys, "history", "--host", "y", "--json", "-")
    assert status == 0
    [row] = json.loads(out)["runs"]
    assert (row["id"], row["nccl_version"]) == (2, None if bad_row else "22902")
    with History(db) as h:
        assert h.add(wrap(report, versions={"nccl_library": "22902"}, emulated=False)) == 5
        # the points of the runs recorded before are there for the site band
        runs, band, damaged = h.site_band(gpu_type="H100_SXM", scope="intra", nccl_version="22902",
                                          emulated=True, exclude=None, min_runs=3)
        assert (runs, damaged) == ((4, 0) if not bad_row else (3, 0)) and band


def test_a_failed_migration_leaves_the_file_as_it_was(db, report, monkeypatch):
    from quorvane.history import sqlite as store

    _first_schema_history(db, report)
    before = db.read_bytes()

    def broken(tx, damaged):
        tx.run("CREATE TABLE half_done (x)")
        raise sqlite3.OperationalError("disk I/O error")
    monkeypatch.setattr(store, "MIGRATIONS", (*store.MIGRATIONS[:-1], broken))
    with pytest.raises(HistoryError, match="disk I/O error"):
        History(db)
    after = db.read_bytes()
    assert after == before and after[18:20] == b"\x01\x01"     # not switched to WAL either


@pytest.mark.parametrize("scale, argv, status", [
    (0.96, [], 0),
    (0.94, [], 1),
    (0.94, ["--tolerance", "7"], 0),
    (1.20, [], 0),
])
def test_compare_exit_status(store, report, capsys, tmp_path, scale, argv, status):
    fill(store, report, [1.0])
    later = tmp_path / "later.json"
    later.write_text(json.dumps(wrap(report, scale=scale)))
    got, out, _ = run(capsys, "compare", "1", str(later), *argv)
    assert got == status and ("REGRESSED" in out) == bool(status)


@pytest.mark.parametrize("argv, message", [
    (["compare", "7", "1"], "no run 7"),
    (["compare", "1", "missing.json"], "cannot read"),
    (["compare", "1", "bad.json"], "not a quorvane record"),
    (["compare", "1", "1", "--tolerance", "100"], "tolerance"),
    (["history", "--since", "last week"], "--since"),
])
def test_bad_input_is_one_usage_line(store, report, capsys, monkeypatch, tmp_path, argv, message):
    fill(store, report, [1.0])
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.json").write_text('{"collectives": [{"collective": "x", "rows": [{"busbw_gbps": "fast"}]}]}')
    status, _, err = run(capsys, *argv)
    assert status == 64 and message in err and len(err.strip().splitlines()) == 1


def test_site_baseline_rests_on_real_runs_that_measured(db, report):
    with History(db) as h:
        kept = h.add(wrap(report, started_at=DAY.format(1), emulated=False))
        for verdict in ("error", "fail"):
            failed = wrap(report, started_at=DAY.format(2), emulated=False)
            failed["verdict"] = verdict
            h.add(failed)
        h.add(wrap(report, started_at=DAY.format(3), emulated=True))
        h.add(wrap(report, started_at=DAY.format(4), emulated=False, kind="fleet"))
        groups, damaged = h.site_headlines(emulated=False)
        assert [(headlines, latest) for headlines, latest in groups.values()] == [
            ([h.get(kept)["headline"]["busbw_gbps"]], DAY.format(1))] and damaged == []


def test_the_nccl_that_ran_is_the_library_not_the_headers(db, report):
    with History(db) as h:
        h.add(wrap(report, versions={"nccl_headers": "22907", "nccl_library": "22803"}))
        assert h.runs()[0]["nccl_version"] == "22803"


@pytest.mark.parametrize("age, since", [("2d", "2026-12-03T10:00:00+00:00"), ("36h", "2026-12-03T22:00:00+00:00")])
def test_since_an_age(age, since):
    assert since_text(age, now=datetime(2026, 12, 5, 10, tzinfo=timezone.utc)) == since


def test_compare_points():
    a = [("all_reduce", 8, 10.0), ("all_reduce", 16, 100.0), ("all_reduce", 16, 90.0), ("broadcast", 8, 5.0)]
    b = [("all_reduce", 8, 9.4), ("all_reduce", 16, 96.0), ("all_gather", 8, 1.0)]
    got = analysis.compare_busbw(a, b, 5.0)
    changes = {(c.collective, c.size_bytes): (c.change_pct, c.regressed) for c in got.changes}
    assert changes[("all_reduce", 8)] == (pytest.approx(-6.0), True)
    assert changes[("all_reduce", 16)] == (pytest.approx(-4.0), False)   # the best of a run counts
    assert changes[("broadcast", 8)] == (None, False) and changes[("all_gather", 8)] == (None, False)
    assert got.regressed and got.worst_change_pct == pytest.approx(-6.0)


def test_site_profile_of_points_seen_often_enough():
    runs = [[("all_reduce", 8, v), ("all_gather", 8, 1.0)] for v in (10.0, 20.0, 30.0, 40.0)]
    runs[0].append(("all_reduce", 8, 5.0))                  # a repeat in one run: its best counts
    runs[1].pop()                                            # all_gather seen in three runs of four
    got = {(p.collective, p.size_bytes): p for p in analysis.site_profile(runs, 4)}
    assert list(got) == [("all_reduce", 8)]
    p = got[("all_reduce", 8)]
    assert (p.runs, p.median_gbps, p.p25_gbps, p.p75_gbps) == (4, 25.0, 17.5, 32.5)
    assert [p.collective for p in analysis.site_profile(runs, 3)] == ["all_reduce", "all_gather"]


@pytest.mark.parametrize("headlines, cutoffs", [
    ([300, 298, 302], (285.0, 240.0)),                       # tight: 5 % below the median
    ([300, 292, 308, 300, 300, 292, 308], (264.4, 240.0)),  # spread 11.86: 3 spreads widen the margin
    ([300, 200, 400, 300, 100], (255.0, 240.0)),             # wild: never more than 15 % below
    ([300, 301, 299, 30], (284.5, 239.6)),                   # one sick host moves little
    ([300, 300], None),                             # too few
])
def test_baseline_rule(headlines, cutoffs):
    got = analysis.baseline_cutoffs(headlines, 3)
    assert (got if got is None else (got.pass_min_gbps, got.warn_min_gbps)) == cutoffs


def test_baseline_overrides_are_accepted_as_they_are(store, report, capsys, monkeypatch, cs):
    db = store
    fill(db, report, [0.80, 0.82, 0.84], versions={"nccl_library": "21805"})
    fill(db, report, [0.85, 0.86], versions={"nccl_library": "22902"})
    with History(db) as h:
        h.add(wrap(report, scale=0.86, started_at=DAY.format(7), versions={"nccl_library": "22902"}))
    status, out, err = run(capsys, "baseline", "--emit-overrides")   # nothing real: emulated, said so
    assert status == 0 and "NCCL 2.18.5" in err and "come from emulated runs" in err   # older NCCL named, not emitted
    assert run(capsys, "baseline", "--emulated", "--emit-overrides")[1] == out
    doc = json.loads(out)
    median = 0.86 * 348.07
    assert doc == {"H100_SXM:intra": {"pass_min_gbps": pytest.approx(median * 0.95, abs=0.1),
                                      "warn_min_gbps": pytest.approx(median * 0.80, abs=0.1)}}
    monkeypatch.setenv("QUORVANE_NCCL_THRESHOLD_OVERRIDES", out)
    thr = cs.threshold_for("H100_SXM", "intra")
    assert (thr.pass_min_gbps, thr.warn_min_gbps) == tuple(doc["H100_SXM:intra"].values())
    assert main(["thresholds"]) == 0
    capsys.readouterr()
    fill(db, report, [0.75, 0.75, 0.75], emulated=False, versions={"nccl_library": "22902"})
    status, out, err = run(capsys, "baseline", "--emit-overrides")   # real runs, once there, rule alone
    assert status == 0 and "emulated" not in err
    assert json.loads(out)["H100_SXM:intra"]["pass_min_gbps"] == pytest.approx(0.75 * 348.07 * 0.95, abs=0.1)


def test_baseline_learns_only_from_runs_that_did_not_fail(store, report, capsys):
    fill(store, report, [0.90, 0.91, 0.92], emulated=False, versions={"nccl_library": "22907"})   # warn
    fill(store, report, [0.30, 0.31, 0.32, 0.33], emulated=False, versions={"nccl_library": "22907"})  # fail
    status, out, err = run(capsys, "baseline")
    assert status == 0, err
    [row] = [line for line in out.splitlines() if line.strip().startswith("H100_SXM")]
    assert row.split()[:4] == ["H100_SXM", "intra", "2.29.7", "3"]          # the four failed runs left out
    assert float(row.split()[4]) == pytest.approx(0.91 * 348.07, abs=0.1)
    status, out, _ = run(capsys, "baseline", "--nccl-version", "2.29.7", "--emit-overrides")
    assert status == 0 and json.loads(out)["H100_SXM:intra"]["pass_min_gbps"] < 0.91 * 348.07


@pytest.mark.parametrize("code, text", [("22907", "2.29.7"), ("21805", "2.18.5"), ("2708", "2.7.8"),
                                        ("2.29.7", "2.29.7"), (None, None), ("weird", "weird")])
def test_nccl_versions_as_people_write_them(code, text):
    from quorvane.record import nccl_version_text
    assert nccl_version_text(code) == text


@pytest.mark.skipif(not hasattr(analysis, "read_output"), reason="the sweep needs the field reader")
@pytest.mark.parametrize("extra, recorded", [([], 1), (["--no-record"], 0)])
def test_sweep_records_itself(store, tmp_path, extra, recorded):
    db = store
    done = subprocess.run([sys.executable, "-m", "quorvane", "sweep", "--emulate", "--gpus", "8", "--gpu-type",
                           "H100_SXM", "--json", str(tmp_path / "r.json"), *extra],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    with History(db) as h:
        runs = h.runs()
        assert len(runs) == recorded
        if recorded:
            assert f"recorded as run {runs[0]['id']}" in done.stderr
            assert h.get(runs[0]["id"]) == json.loads((tmp_path / "r.json").read_text())


def test_non_finite_numbers_are_stored_as_null(store, report):
    db = store
    record = wrap(report)
    record["collectives"][0]["rows"][0]["busbw_gbps"] = float("inf")
    record["report"]["results"][0]["busbw_gbps"] = float("nan")
    with History(db) as h:
        got = h.get(h.add(record))
    assert got["collectives"][0]["rows"][0]["busbw_gbps"] is None is got["report"]["results"][0]["busbw_gbps"]


# ---- hostile values and damaged histories --------------------------------------------------------

@pytest.mark.parametrize("argv, message", [
    (["history", "--limit", "99999999999999999999"], "--limit"),
    (["history", "--limit", "٣"], "--limit"),
    (["compare", "²", "1"], "not a run id"),
    (["compare", "١", "1"], "not a run id"),          # never read as run 1
    (["compare", str(2**64), "1"], "below 2**63"),
    (["report", str(2**64), "--html", "r.html"], "below 2**63"),
    (["report", "١", "--html", "r.html"], "not a run id"),
])
def test_run_ids_and_limits_out_of_range_are_usage_errors(store, report, capsys, monkeypatch, tmp_path,
                                                         argv, message):
    fill(store, report, [1.0])
    monkeypatch.chdir(tmp_path)
    status, _, err = run(capsys, *argv)
    assert status == 64 and message in err and len(err.strip().splitlines()) == 1, err


@pytest.mark.parametrize("value", ["mysql://db/quorvane", "postgres:x", "sqlite:///tmp/h.db", "file:h.sqlite3",
                                   "https://example.invalid/h"])
@pytest.mark.parametrize("how", ["--db", "env"])
def test_urls_of_other_schemes_are_refused(tmp_path, monkeypatch, capsys, value, how):
    monkeypatch.chdir(tmp_path)
    argv = ["history"] + (["--db", value] if how == "--db" else [])
    if how == "env":
        monkeypatch.setenv("QUORVANE_DB", value)
    status, _, err = run(capsys, *argv)
    assert status == 64 and "not a history location" in err and len(err.strip().splitlines()) == 1, err
    done = subprocess.run([sys.executable, "-m", "quorvane", "sweep", "--emulate", "--gpus", "2", "--gpu-type",
                           "H100_SXM", "--collectives", "all_reduce", *argv[1:]],
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 64 and "not a history location" in done.stderr, done.stderr
    assert list(tmp_path.iterdir()) == []          # never taken for a file name


@pytest.mark.parametrize("make", [lambda p: os.mkfifo(p), lambda p: p.symlink_to("/dev/null")],
                         ids=["fifo", "device"])
def test_a_history_that_is_not_a_regular_file_is_refused_at_once(tmp_path, make):
    target = tmp_path / "h"
    make(target)
    for argv in (["history"], ["baseline"], ["sweep", "--emulate", "--gpus", "2", "--gpu-type", "H100_SXM",
                                            "--collectives", "all_reduce"]):
        done = subprocess.run([sys.executable, "-m", "quorvane", *argv, "--db", str(target)],
                              capture_output=True, text=True, timeout=30)
        assert "not a regular file" in done.stderr and done.returncode == 64, done.stderr
    assert stat.S_ISFIFO(target.lstat().st_mode) or target.is_symlink()


def _bad_row(location, headline="fast"):
    """A stored run whose record is not JSON and whose headline is not a number,
    written around the store (an older tool, a hand edit, a damaged page)."""
    sql = ("INSERT INTO runs (kind, started_at, hosts, gpu_type, scope, verdict, headline_gbps, emulated) "
           "VALUES ('sweep', '2026-12-05T10:00:00+00:00', 'not json', 'H100_SXM', 'intra', 'pass', {}, 1)")
    if location.startswith("postgresql"):
        import psycopg

        with psycopg.connect(location, autocommit=True) as conn:
            run_id = conn.execute(sql.format("348.0") + " RETURNING id").fetchone()[0]
            conn.execute("INSERT INTO run_records VALUES (%s, '{\"kind\": ')", (run_id,))
    else:
        with sqlite3.connect(location) as conn:
            run_id = conn.execute(sql.format(f"'{headline}'")).lastrowid
            conn.execute("INSERT INTO run_records VALUES (?, '{\"kind\": ')", (run_id,))
    return run_id


def test_one_bad_row_breaks_no_other_run(store, report, capsys, tmp_path):
    fill(store, report, [0.9, 1.0, 1.1, 1.0])
    bad = _bad_row(store)
    with History(store) as h:
        h.add(wrap(report, started_at=DAY.format(6)))
    status, out, err = run(capsys, "history")
    assert status == 0 and len(out.splitlines()) == 7
    status, out, err = run(capsys, "baseline")
    assert status == 0 and "H100_SXM" in out
    if not store.startswith("postgresql"):      # its headline is text: left out, and said once
        assert err.count(f"left out run {bad}") == 1
    status, out, err = run(capsys, "report", "--html", str(tmp_path / "r.html"))
    assert status == 0 and err.count("without readable all_reduce points") == 1, err
    assert "middle half of 4 recorded runs" in (tmp_path / "r.html").read_text()
    status, _, err = run(capsys, "report", str(bad), "--html", str(tmp_path / "bad.html"))
    assert status == 4 and f"run {bad}" in err and "damaged" in err


@pytest.mark.parametrize("newest, used", [(None, [1, 2, 4, 5, 6, 7]), (4, [4, 5, 6, 7]), (3, [5, 6, 7])])
def test_site_band_matches_the_analysis(store, report, newest, used):
    """The quartiles picked in SQL are the ones the analysis module computes
    from the records themselves (over the newest runs, when asked)."""
    scales = [0.75, 1.3, 0.9, 1.0, 1.05, 0.95, 1.2]
    fill(store, report, scales)
    with History(store) as h:
        records = {i: h.get(i) for i in range(1, 8)}
        runs, band, damaged = h.site_band(gpu_type="H100_SXM", scope="intra", nccl_version=None, emulated=True,
                                          exclude=3, min_runs=3, newest=newest)
    from quorvane.record_data import busbw_points
    expected = [(p.size_bytes, p.p25_gbps, p.p75_gbps)
                for p in analysis.site_profile([busbw_points(records[i]) for i in used], 3)
                if p.collective == "all_reduce"]
    assert (runs, damaged) == (len(used), 0) and len(band) == len(expected) >= 3
    assert band == [pytest.approx(e) for e in expected]


def test_full_disk_reports_the_real_error(db, report):
    fill(db, report, [1.0])
    with History(db) as h:
        pages = h.conn.execute("PRAGMA page_count").fetchone()[0]
        h.conn.execute(f"PRAGMA max_page_count = {pages}")
        with pytest.raises(HistoryError) as caught:
            h.add_many([wrap(report)] * 50)
        assert "full" in str(caught.value) and "rollback" not in str(caught.value)
        h.conn.execute("PRAGMA max_page_count = 1000000")
        assert h.add(wrap(report)) and h.count() == 2       # all or none, and the file still works


def _read_only_mount(folder):
    """argv prefix that runs a command with folder mounted read-only (a user
    and mount namespace of its own), or None where that cannot be done."""
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    return ["unshare", "-rm", "sh", "-c", f'mount --bind "{folder}" "{folder}" && '
            f'mount -o remount,bind,ro "{folder}" && exec "$@"', "-"]


def test_a_read_only_history_can_be_read(report, tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    path = folder / "h.sqlite3"
    fill(path, report, [1.0, 0.9])
    assert not (folder / "h.sqlite3-shm").exists()      # WAL, shared memory gone with the last writer
    prefix = _read_only_mount(folder)
    if prefix is None:
        if os.getuid() == 0:
            pytest.skip("cannot make read-only storage here")
        path.chmod(0o444)
        folder.chmod(0o555)
        prefix = []
    try:
        for argv in (["history", "--json", "-"], ["baseline", "--emulated"]):
            done = subprocess.run([*prefix, sys.executable, "-m", "quorvane", *argv, "--db", str(path)],
                                  capture_output=True, text=True, timeout=30)
            assert done.returncode in (0, 4), done.stderr
            assert "history" not in done.stderr and "Traceback" not in done.stderr, done.stderr
        done = subprocess.run([*prefix, sys.executable, "-m", "quorvane", "history", "--json", "-", "--db",
                               str(path)], capture_output=True, text=True, timeout=30)
        assert [r["id"] for r in json.loads(done.stdout)["runs"]] == [2, 1]
    finally:
        folder.chmod(0o755)


def test_64_sweeps_record_into_one_server_at_once(pg_location, tmp_path):
    """A prolog wave: 64 emulated sweeps, each its own process, record into a
    PostgreSQL history that does not exist yet; all 64 are listed."""
    env = {**os.environ, "QUORVANE_DB": pg_location}
    procs = [subprocess.Popen([sys.executable, "-m", "quorvane", "sweep", "--emulate", "--gpus", "2",
                               "--gpu-type", "H100_SXM", "--collectives", "all_reduce"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
             for _ in range(64)]
    errors = [p.communicate(timeout=300)[1] for p in procs]
    assert all("recorded as run" in e for e in errors), [e for e in errors if "recorded as run" not in e][:3]
    assert all(p.returncode in (0, 1) for p in procs)
    done = subprocess.run([sys.executable, "-m", "quorvane", "history", "--json", "-"], env=env,
                          capture_output=True, text=True, timeout=60)
    runs = json.loads(done.stdout)["runs"]
    assert len(runs) == 64 and len({r["id"] for r in runs}) == 64


def test_a_server_that_does_not_answer_is_one_line_and_hides_the_password(capsys, monkeypatch, tmp_path):
    pytest.importorskip("psycopg")
    monkeypatch.chdir(tmp_path)
    url = "postgresql://qa:hunter2@127.0.0.1:9/quorvane?connect_timeout=1"
    status, _, err = run(capsys, "history", "--db", url)
    assert status == 4 and "cannot connect" in err and "hunter2" not in err and "qa:***@" in err
    assert len(err.strip().splitlines()) == 1 and list(tmp_path.iterdir()) == []
