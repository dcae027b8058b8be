"""`kavo schema`, `init`, `pipelines` and `fetch` as a user runs them: the
build folder's `kavo` program in a temporary folder."""

import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_DIR, run_on_terminal

KAVO = str(BUILD_DIR / "kavo")
BOLD, DIM, RESET = "\x1b[1m", "\x1b[2m", "\x1b[0m"


def kavo(*args, cwd, env=None):
    """On a terminal, where `pipelines` carries its styles."""
    full_env = dict(os.environ)
    for name in ("KAVO_VENV_REEXEC", "NO_COLOR", "TERM"):
        full_env.pop(name, None)
    full_env.update(env or {})
    return run_on_terminal([KAVO, *args], cwd=cwd, env=full_env, timeout=60, text=False)


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def error_of(result):
    assert result.returncode == 1
    assert result.stdout == b""
    text = result.stderr.decode()
    assert text.startswith("error: ") and text.endswith("\n")
    return text[len("error: "):-1]


def tree(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*"))


# ---- schema ------------------------------------------------------------------

@pytest.fixture(scope="module")
def schemas(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("schema")
    first = kavo("schema", "--all", cwd=cwd)
    second = kavo("schema", "--all", "tool", cwd=cwd)
    assert ok(first) == ok(second)
    return json.loads(first.stdout)


@pytest.mark.parametrize(
    "kind, document, valid",
    [
        ("project", {"name": "p"}, True),
        ("project", {}, False),
        ("project", {"name": "p", "connectors": ["s", 1]}, True),
        ("project", {"name": "p", "defaults": {"timeout_secs": -1}}, False),
        ("project", {"name": "p", "runtime": {"context_window": 3}}, True),
        ("pipeline", {"name": "x", "steps": []}, True),
        ("pipeline", {"name": "x"}, False),
        ("pipeline", {"name": "x", "steps": [{"id": "a"}], "expose": {"mcp": {"mode": "async"}}}, True),
        ("pipeline", {"name": "x", "steps": [], "expose": {"mcp": {"mode": "later"}}}, False),
        ("pipeline", {"name": "x", "steps": [], "inputs": [{"name": "n", "type": "null"}]}, False),
        ("tool", {"name": "t", "description": "d", "parameters": {},
                  "implementation": {"kind": "http", "method": "GET", "url": "u"}}, True),
        ("tool", {"name": "t", "description": "d", "parameters": {},
                  "implementation": {"method": "GET", "url": "u"}}, False),
        ("agent", {"name": "a", "policy": None, "max_iterations": 3}, True),
        ("agent", {"name": "a", "policy": {"enabled": "yes"}}, False),
    ],
)
def test_schema_documents_validate_as_draft7(schemas, kind, document, valid):
    import jsonschema
    schema = schemas[kind]
    jsonschema.Draft7Validator.check_schema(schema)
    errors = list(jsonschema.Draft7Validator(schema).iter_errors(document))
    assert (not errors) == valid, errors


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "specify a config kind (project, agent, pipeline, tool), or use --all"),
        (["Project"], "unknown config kind 'Project'; expected one of: project, agent, pipeline, tool"),
        ([""], "unknown config kind ''; expected one of: project, agent, pipeline, tool"),
    ],
)
def test_schema_errors(tmp_path, args, message):
    assert error_of(kavo("schema", *args, cwd=tmp_path)) == message


def test_schema_of_one_kind(tmp_path):
    text = ok(kavo("schema", "agent", cwd=tmp_path))
    assert text.startswith('{\n  "$schema": "http://json-schema.org/draft-07/schema#",\n')
    assert text.endswith("\n}\n")
    assert '"minimum": 0.0' in text
    assert list(json.loads(text)["definitions"]) == ["PolicyConfig"]


# ---- init --------------------------------------------------------------------

DEFAULT_LISTING = """Initialized kavo project 'my bot'

  project.yml              — project configuration
  agents/default.yml       — default agent
  pipelines/main.yml       — main pipeline
  tools/web_search.yml     — web search tool (configure your provider)
  tools/web_scrape.yml     — web scrape tool (configure your provider)
  AGENTS.md                — guide for AI assistants editing this project
  pyproject.toml           — Python deps (kavo-core + your @tool deps)
  .python-version          — pinned Python minor for uv (3.12)
  .kavo/                   — runtime data (events.db)

Next:
  1. Configure your LLM provider in project.yml.
  2. kavo fetch                # builds ./.venv from pyproject.toml (uv sync)
  3. kavo run main             # or `kavo serve main` for long-lived service

If `kavo` is not on PATH yet:  uv tool install kavo-core
"""

TELEGRAM_LISTING_HEAD = """Initialized kavo project 'tg' with telegram example

  project.yml              — Telegram chat I/O + ops_tg approval channel + commented mcp_servers: block
  agents/assistant.yml     — drafts the reply (declarative + Python tools, broadcast w/ approval)
  agents/reviewer.yml      — verifies the draft, polishes if needed
  pipelines/chat.yml       — DAG: respond → polish
  tools/web_search.yml     — declarative search tool (configure a provider)
  tools/web_scrape.yml     — declarative scrape tool (configure a provider)
  tools/broadcast.yml      — gated `requires_approval: true` tool (ADR-0022)
  tools/get_weather.py     — sync @tool (auto-discovered, runs in project .venv)
  tools/translate.py       — async @tool (auto-discovered, runs in project .venv)
  AGENTS.md                — guide for AI assistants editing this project
  pyproject.toml           — Python deps (kavo-core + your @tool deps)
  .python-version          — pinned Python minor for uv (3.12)
  .env.example             — token placeholders
  .kavo/                   — runtime data (events.db, connectors.db)

Next:
  1. Message @BotFather in Telegram and create a bot; copy the token.
  2. cp .env.example .env  &&  fill TELEGRAM_BOT_TOKEN + OPENAI_API_KEY
     + TELEGRAM_ADMIN_CHAT_ID + TELEGRAM_WEBHOOK_SECRET (see comments).
  3. Edit project.yml → connectors[0].filter: replace '<your-telegram-username>'
     with your actual Telegram username (no @). This is what keeps
     strangers who somehow found your token out of the bot.
  4. Expose the approval callback so Telegram can reach it:
"""

TELEGRAM_LISTING_TAIL = """  5. (optional) Open tools/web_search.yml and uncomment a provider block
     (Brave / Tavily / SerpAPI / Google) + set its API key in .env.
     Without this the bot still works — it just answers from its own
     knowledge instead of searching the web.
  6. kavo fetch                # builds ./.venv from pyproject.toml (uv sync)
     kavo serve chat           # launches the bot

If `kavo` is not on PATH yet:  uv tool install kavo-core

Tip: once running, message the bot on Telegram — you should see an agent
     reply within a couple of seconds. The DAG (respond → polish) is
     visible live in `kavo observe`; outbound POSTs to Telegram show as
     `outbound_dispatched` events in `kavo events`.

"""

TELEGRAM_LISTING_END = """     The agent calls `broadcast`, which DMs the admin chat with ✅ / ❌
     buttons. Click one and watch `Approval`/`Approved`/`Denied` events
     stream into `kavo observe` and `kavo events`.
"""


def test_init_default_listing_and_project(tmp_path):
    root = tmp_path / "my bot"
    root.mkdir()
    assert ok(kavo("init", cwd=root)) == DEFAULT_LISTING
    assert 'name: "my bot"' in (root / "project.yml").read_text()
    listed = ok(kavo("pipelines", cwd=root))
    assert listed.startswith(f"{BOLD}Pipelines{RESET}: 1 found in ")
    assert f"{BOLD}main{RESET}\n" in listed


def test_init_telegram_listing(tmp_path):
    root = tmp_path / "tg"
    root.mkdir()
    text = ok(kavo("init", "--example", "telegram", cwd=root))
    assert text.startswith(TELEGRAM_LISTING_HEAD)
    assert TELEGRAM_LISTING_TAIL in text
    assert text.endswith(TELEGRAM_LISTING_END)
    assert (root / ".env.example").exists() and not (root / "agents" / "default.yml").exists()


def test_init_named_and_refusals(tmp_path):
    assert ok(kavo("init", "-n", "x\"y", cwd=tmp_path)).startswith("Initialized kavo project 'x\"y'\n")
    before = tree(tmp_path)
    # An unknown example is refused before the folder is looked at, even in a project.
    assert error_of(kavo("init", "--example", "Telegram", cwd=tmp_path)) == \
        "unknown example 'Telegram'. Available: telegram"
    assert error_of(kavo("init", cwd=tmp_path)) == \
        "project.yml already exists — this directory is already a kavo project"
    assert tree(tmp_path) == before

    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "AGENTS.md").write_bytes(b"mine\r\n")
    (mine / "pyproject.toml").write_bytes(b"[project]\nname='mine'\n")
    assert error_of(kavo("init", cwd=mine)) == (
        "refusing to overwrite existing files: AGENTS.md, pyproject.toml. "
        "Move them aside or run `kavo init` in an empty directory.")
    assert tree(mine) == ["AGENTS.md", "pyproject.toml"]
    assert (mine / "AGENTS.md").read_bytes() == b"mine\r\n"


# ---- pipelines -----------------------------------------------------------------

def test_pipelines_listing_and_skips(tmp_path):
    pipelines = tmp_path / "pipelines"
    pipelines.mkdir()
    (pipelines / "b.yml").write_text("name: b\nsteps:\n  - id: q\n    ask: why\n")
    (pipelines / "a.yaml").write_text("name: a\nsteps:\n  - id: s\n    agent: w\n    task: t\n")
    (pipelines / "notes.txt").write_text("x")
    (pipelines / "PIPE.YML").write_text("name: upper\nsteps: []\n")
    (pipelines / ".yml").write_text("name: hidden\nsteps: []\n")
    (pipelines / "c.yml").write_text("name: ${project.name}\nsteps: []\n")
    (pipelines / "d.yml").write_text("name: d\nsteps:\n  - id: s\n    tol: shout\n")
    result = kavo("pipelines", "-d", str(tmp_path), cwd="/")
    out = ok(result)
    assert out.startswith(f"{BOLD}Pipelines{RESET}: 4 found in {pipelines}\n\n{BOLD}a{RESET}\n")
    assert out.index(f"{BOLD}a{RESET}") < out.index(f"{BOLD}b{RESET}")
    assert f"    {DIM}·{RESET} q {DIM}(ask:caller){RESET}\n" in out
    # The line after a skip says where the reader stopped and why, as `kavo run` does.
    assert result.stderr.decode().splitlines() == [
        f"[skip] {pipelines}/c.yml: failed to parse (unresolved template variable "
        f"`${{project.name}}` in {pipelines}/c.yml)",
        f"[skip] {pipelines}/d.yml: failed to parse (invalid YAML in {pipelines}/d.yml)",
        "steps[0]: step `s`: must specify one of `agent:` + `task:`, `tool:`, or `ask:` "
        "(ADR-0024, ADR-0042) at line 3 column 5",
    ]


def test_pipelines_empty_and_missing(tmp_path):
    assert error_of(kavo("pipelines", cwd=tmp_path)) == \
        f"no pipelines/ directory in {tmp_path}. Run `kavo init` first."
    (tmp_path / "pipelines").mkdir()
    assert ok(kavo("pipelines", "-d", str(tmp_path), cwd="/")) == \
        f"No pipelines found in {tmp_path / 'pipelines'}.\n"


# ---- fetch -----------------------------------------------------------------------

def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)


@pytest.fixture
def fetch_project(tmp_path):
    project = tmp_path / "proj"
    (project / ".venv" / "bin").mkdir(parents=True)
    (project / "pyproject.toml").write_text("[project]\n")
    # A project venv program that would tell if the command hopped into it.
    executable(project / ".venv" / "bin" / "kavo", f"#!/bin/sh\ntouch {tmp_path}/hopped\n")
    bins = tmp_path / "bin"
    bins.mkdir()
    executable(bins / "uv", f"#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(pwd)\" > {tmp_path}/uv-args\n"
                            "exit ${UV_EXIT:-0}\n")
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "uv").write_text("#!/bin/sh\nexit 9\n")
    path = f"{blocked}:{bins}:/usr/bin:/bin"
    return tmp_path, project, path


def test_fetch_runs_uv_sync_in_the_project(fetch_project):
    base, project, path = fetch_project
    out = ok(kavo("fetch", "-d", str(project), cwd=base, env={"PATH": path}))
    assert out == (f"kavo fetch: syncing project venv via `uv sync` ({project})\n\n"
                   f"Ready. Project .venv is at {project}/.venv\n"
                   "Next:  kavo run <pipeline>   # or `kavo serve <pipeline>`\n")
    assert (base / "uv-args").read_text() == f"sync|{project}\n"
    assert not (base / "hopped").exists()


def test_fetch_failures(fetch_project):
    base, project, path = fetch_project
    failed = kavo("fetch", "-d", str(project), cwd=base, env={"PATH": path, "UV_EXIT": "2"})
    assert failed.returncode == 1
    assert failed.stderr.decode() == "error: `uv sync` exited with status 2\n"
    assert b"Ready." not in failed.stdout
    assert error_of(kavo("fetch", cwd=base, env={"PATH": path})) == \
        f"no pyproject.toml in {base} — run `kavo init` first, or cd into a kavo project"
    missing = kavo("fetch", "-d", str(project), cwd=base, env={"PATH": str(base / "blocked")})
    assert missing.returncode == 1
    assert missing.stderr.decode().startswith(
        "error: `uv` not found on PATH. kavo fetch wraps `uv sync` — install uv first:\n")
    assert not (base / "hopped").exists()
