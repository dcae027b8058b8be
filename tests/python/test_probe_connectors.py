import os
import subprocess
import threading


def run(probe, *args, stdin=None, env=None):
    return subprocess.run([probe, *args], capture_output=True, text=True, input=stdin, env=env)


def project(tmp_path, store=None):
    root = tmp_path / "proj"
    root.mkdir()
    text = "name: demo\n"
    if store:
        text += "store: " + store + "\n"
    (root / "project.yml").write_text(text)
    return root


def test_cron_next_in_local_time(probe):
    berlin = dict(os.environ, TZ="Europe/Berlin")
    out = run(probe, "cron-next", "30 2 * * *", "2025-03-29T12:00:00+01:00", "3", env=berlin)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "2025-03-30T03:00:00+02:00",
        "2025-03-31T02:30:00+02:00",
        "2025-04-01T02:30:00+02:00",
    ]
    out = run(probe, "cron-next", "30 2 * * *", "2025-10-26T01:59:00+02:00", "2", env=berlin)
    assert out.stdout.splitlines() == ["2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"]

    utc = dict(os.environ, TZ="UTC")
    out = run(probe, "cron-next", "*/2 * * * * *", "2025-01-01T00:00:01Z", "2", env=utc)
    assert out.stdout.splitlines() == ["2025-01-01T00:00:02+00:00", "2025-01-01T00:00:04+00:00"]
    out = run(probe, "cron-next", "0 0 30 2 *", "2025-01-01T00:00:00Z", "2", env=utc)
    assert out.stdout == "none\n"

    out = run(probe, "cron-next", "0 0 * * 5#3", "2025-01-01T00:00:00Z")
    assert out.returncode == 1
    assert out.stderr == "cron: invalid expression '0 0 * * 5#3': invalid value '5#3' in the day of week field\n"


def test_cursor_get_set_and_a_row_written_by_sqlite3(probe, tmp_path):
    root = project(tmp_path)
    assert run(probe, "cursor", str(root), "get", "telegram").stdout == "absent\n"
    assert run(probe, "cursor", str(root), "set", "telegram", "42").stdout == "ok\n"
    assert run(probe, "cursor", str(root), "get", "telegram").stdout == "cursor 42\n"
    assert run(probe, "cursor", str(root), "get", "Telegram").stdout == "absent\n"
    assert run(probe, "cursor", str(root), "set", "empty", "").stdout == "ok\n"
    assert run(probe, "cursor", str(root), "get", "empty").stdout == "cursor \n"

    db = str(root / ".kavo" / "connectors.db")
    subprocess.run(
        ["sqlite3", db,
         "INSERT INTO connector_cursors(name, cursor, updated_at) "
         "VALUES ('poller', 'page=7', '2025-03-01T08:15:02+00:00');"],
        check=True)
    assert run(probe, "cursor", str(root), "get", "poller").stdout == "cursor page=7\n"
    stamp = subprocess.run(["sqlite3", db, "SELECT updated_at FROM connector_cursors WHERE name='telegram'"],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert stamp.endswith("+00:00") and "T" in stamp


def test_two_processes_setting_one_name(probe, tmp_path):
    root = project(tmp_path)
    failures = []

    def writer(tag):
        for i in range(50):
            out = run(probe, "cursor", str(root), "set", "shared", f"{tag}-{i}")
            if out.returncode != 0 or out.stdout != "ok\n":
                failures.append(out.stderr)

    threads = [threading.Thread(target=writer, args=(tag,)) for tag in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    last = run(probe, "cursor", str(root), "get", "shared").stdout
    assert last in ("cursor a-49\n", "cursor b-49\n")


def test_cursor_store_open_failures(probe, tmp_path):
    root = project(tmp_path, store='"postgres://localhost/kavo"')
    out = run(probe, "cursor", str(root), "get", "x")
    assert out.returncode == 1
    assert out.stderr.startswith(
        "failed to open cursor store: cursor store connection: Postgres cursor store not compiled in")

    other = tmp_path / "other"
    other.mkdir()
    (other / "project.yml").write_text("name: demo\n")
    (other / ".kavo").write_text("a plain file")
    out = run(probe, "cursor", str(other), "set", "x", "1")
    assert out.returncode == 1
    assert out.stderr.startswith("failed to open cursor store: cursor I/O: ")


def test_jsonpath_nodes_and_text(probe):
    out = run(probe, "jsonpath", "$.*", stdin='{"b":1,"a":2,"\u00e9":3,"Z":4}')
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["node 4", "node 2", "node 1", "node 3", "text 4"]

    out = run(probe, "jsonpath", "$.a", "--label", "extract.content", stdin='{"a": null}')
    assert out.stdout.splitlines() == ["node null", "error extract.content: value is null"]

    out = run(probe, "jsonpath", "$.a[?@.n > 1].n", stdin='{"a": [{"n": 1}, {"n": 2.5}, {"n": 3}]}')
    assert out.stdout.splitlines() == ["node 2.5", "node 3", "text 2.5"]

    out = run(probe, "jsonpath", "result[*]", "--label", "extract.items", stdin="{}")
    assert out.returncode == 1
    assert out.stderr.startswith("invalid configuration: extract.items: invalid JSONPath 'result[*]': ")

    out = run(probe, "jsonpath", "$.a", stdin='{"a": 1} x')
    assert out.returncode == 1
    assert out.stderr == "trailing characters at line 1 column 10\n"


def test_filters_accept_and_reject(probe):
    rules = "{'$.message.from.username': {one_of: [alice, bob]}, '$.n': {equals: 42}}"
    items = "\n".join([
        '{"message": {"from": {"username": "bob"}}, "n": 42}',
        '{"message": {"from": {"username": "bob"}}, "n": "42"}',
        '{"message": {"from": {"username": "bob"}}, "n": 42.0}',
        '{"message": {}, "n": 42}',
    ])
    out = run(probe, "filters", rules, stdin=items + "\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["accept", "accept", "reject", "reject"]

    out = run(probe, "filters", "{'$.a': plain}", stdin="{}\n")
    assert out.returncode == 1
    assert out.stderr == "data did not match any variant of untagged enum FilterRule\n"
