"""kavo-probe project FILE: project.yml read into its record, or the configuration error."""
import json
import subprocess


def run_probe(probe, tmp_path, text):
    path = tmp_path / "project.yml"
    path.write_bytes(text.encode("utf-8"))
    result = subprocess.run([probe, "project", str(path)], capture_output=True, text=True)
    return path, result


def test_record_in_field_order_with_secrets_redacted(probe, tmp_path):
    _, result = run_probe(
        probe,
        tmp_path,
        "name: demo\n"
        "version: 0.10\n"
        "llm: {provider: openai, model: m, api_key: sk-live-123}\n"
        "services:\n  langfuse: {public_key: pk, secret_key: sk-lf-456}\n"
        "mcp_servers:\n  - {name: fs, command: [srv], env: {TOKEN: tok-789}}\n"
        "connectors:\n  - {type: cron, z: 010, a: yes}\n"
        "store: postgres://user:pw@db/kavo\n",
    )
    assert result.returncode == 0, result.stderr
    for secret in ("sk-live-123", "sk-lf-456", "tok-789", "user:pw"):
        assert secret not in result.stdout
    record = json.loads(result.stdout)
    assert list(record) == [
        "name", "schema_version", "version", "variables", "llm", "defaults", "policy",
        "contracts", "runtime", "services", "mcp_servers", "connectors", "outputs",
        "approvals", "default_approval_channel", "store",
    ]
    assert record["version"] == "0.10"
    assert record["schema_version"] is None
    assert record["llm"] == {"provider": "openai", "base_url": None, "model": "m",
                             "api_key": "<redacted>"}
    assert record["services"]["langfuse"]["secret_key"] == "<redacted>"
    assert record["services"]["langfuse"]["public_key"] == "pk"
    assert record["mcp_servers"][0]["env"] == {"TOKEN": "<redacted>"}
    assert record["store"] == "<redacted>"
    # YAML values keep the typing table and list their keys sorted.
    assert result.stdout.count('{"a":"yes","type":"cron","z":10}') == 1
    assert record["defaults"] == {"timeout_secs": 30, "max_iterations": 10}


def test_invalid_yaml_reports_message_and_span(probe, tmp_path):
    path, result = run_probe(probe, tmp_path, "name: a\r\ndefaults: ~\r\n")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        f"invalid YAML in {path}",
        "message: defaults: invalid type: unit value, expected struct DefaultsConfig "
        "at line 2 column 11",
        "span: 18 1",
    ]


def test_missing_file_is_a_read_error(probe, tmp_path):
    missing = tmp_path / "nope.yml"
    result = subprocess.run([probe, "project", str(missing)], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.strip() == f"failed to read config file: {missing}"
