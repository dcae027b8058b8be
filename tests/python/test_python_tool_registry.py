"""ToolRegistry as a Python program uses it: schemas from signatures, calls
with JSON arguments (async tools included), intentions, the borrow rule and
garbage collection of registries that their own tools refer to."""
import asyncio
import gc
import inspect
import json
import typing
import weakref
from typing import Any, Dict, List, Literal, Optional, Union

import pytest

from kavo import ToolRegistry, tool


def schema_of(annotation=inspect.Parameter.empty):
    def f(x):
        pass

    if annotation is not inspect.Parameter.empty:
        f.__annotations__ = {"x": annotation}
    registry = ToolRegistry()
    registry.tool(f)
    return registry.get("f")["parameters"]["properties"]["x"]


STRING, INTEGER = {"type": "string"}, {"type": "integer"}
UNION_OPERATOR = INTEGER if typing.get_origin(int | None) is typing.Union else STRING


@pytest.mark.parametrize(
    "annotation, schema",
    [
        (str, STRING),
        (int, INTEGER),
        (float, {"type": "number"}),
        (bool, {"type": "boolean"}),
        (Optional[str], STRING),
        (Union[None, int], INTEGER),
        (Union[int, str], INTEGER),
        (List, {"items": {}, "type": "array"}),
        (List[int], {"items": INTEGER, "type": "array"}),
        (list[str], {"items": STRING, "type": "array"}),
        (List[Optional[bool]], {"items": {"type": "boolean"}, "type": "array"}),
        (dict[str, int], {"type": "object"}),
        (Dict, {"type": "object"}),
        (list, {"type": "array"}),
        (dict, {"type": "object"}),
        (Any, STRING),
        (Literal["a"], STRING),
        (tuple[int, int], STRING),
        (None, STRING),
        (int | None, UNION_OPERATOR),
        (inspect.Parameter.empty, STRING),
    ],
)
def test_annotation_schemas(annotation, schema):
    assert schema_of(annotation) == schema


def test_a_deeply_nested_annotation_fails_instead_of_crashing():
    annotation = int
    for _ in range(100_000):
        annotation = list[annotation]
    with pytest.raises(RecursionError):
        schema_of(annotation)


def test_schema_key_order_and_required_parameters():
    registry = ToolRegistry()

    @registry.tool
    def f(a: str, b: int = 3, c: Optional[str] = None, d: list[str] = []):
        pass

    @registry.tool
    def g(zeta: int, alpha, *args, self_=None, **kwargs):
        pass

    assert json.dumps(registry.get("f")["parameters"]) == (
        '{"properties": {"a": {"type": "string"}, "b": {"type": "integer"}, "c": {"type": "string"}, '
        '"d": {"items": {"type": "string"}, "type": "array"}}, "required": ["a"], "type": "object"}'
    )
    g_schema = registry.get("g")["parameters"]
    assert list(g_schema["properties"]) == ["alpha", "args", "kwargs", "self_", "zeta"]
    assert g_schema["required"] == ["zeta", "alpha", "args", "kwargs"]


@pytest.mark.parametrize(
    "doc, description",
    [
        ("  Add two numbers.  \r\nMore text.", "Add two numbers."),
        ("\n    Starts on the second line.", ""),
        (None, ""),
        ("One line", "One line"),
    ],
)
def test_description_is_the_first_docstring_line(doc, description):
    def f():
        pass

    f.__doc__ = doc
    registry = ToolRegistry()
    registry.tool(f)
    assert registry.get("f")["description"] == description


def test_an_unresolvable_annotation_registers_nothing():
    registry = ToolRegistry()

    def f(x: "Undefined"):  # noqa: F821
        pass

    with pytest.raises(NameError):
        registry.tool(f)
    assert len(registry) == 0


def test_decorator_forms_return_the_function_and_name_the_tool():
    registry = ToolRegistry()

    def plain():
        return 1

    assert registry.tool(plain) is plain
    decorator = registry.tool(name="renamed", description="given", intention="read_file")
    assert type(decorator).__name__ == "_ToolDecorator"
    assert not hasattr(__import__("kavo")._kavo_core, "_ToolDecorator")

    def other(path: str):
        return path

    assert decorator(other) is other
    assert sorted(registry.names()) == ["plain", "renamed"]
    assert registry.get("renamed") == {
        "name": "renamed",
        "description": "given",
        "parameters": {"properties": {"path": STRING}, "required": ["path"], "type": "object"},
    }
    registry.register("plain", "second", {}, lambda: 2)
    assert len(registry) == 2 and registry.call("plain", "{}") == "2"


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def test_calls_and_their_errors():
    registry = ToolRegistry()
    registry.register("none", "", {}, lambda: None)
    registry.register("add", "", {}, lambda a, b=2: a + b)
    registry.register("raises", "", {}, lambda: 1 / 0)
    registry.register("unprintable", "", {}, lambda: Unprintable())
    registry.register("mapping", "", {}, lambda **kw: {"k": kw})

    assert registry.call("none", "{}") == "None"
    assert registry.call("add", '{"a": 40}') == "42"
    assert registry.call("mapping", '{"b": [1, 2.5, null], "a": "x"}') == "{'k': {'a': 'x', 'b': [1, 2.5, None]}}"
    with pytest.raises(KeyError, match="Unknown tool: nope"):
        registry.call("nope", "{}")
    with pytest.raises(ValueError, match=r"^Invalid JSON arguments: EOF while parsing"):
        registry.call("none", "")
    with pytest.raises(TypeError, match=r"^Expected dict: "):
        registry.call("none", "[1]")
    with pytest.raises(TypeError, match="unexpected keyword argument 'c'"):
        registry.call("add", '{"a": 1, "c": 2}')
    with pytest.raises(ZeroDivisionError):
        registry.call("raises", "{}")
    with pytest.raises(ValueError, match="no text"):
        registry.call("unprintable", "{}")


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_async_tools_run_outside_and_inside_an_event_loop():
    import __main__

    registry = ToolRegistry()
    runs = []

    @registry.tool
    async def fetch(query: str, n: int = 2):
        await asyncio.sleep(0)
        runs.append(query)
        return f"{n}:{query}"

    @registry.tool
    async def claims_no_loop():
        runs.append("claims")
        raise RuntimeError("no running event loop here")

    @registry.tool
    async def exits():
        raise SystemExit(3)

    def plain_returning_coroutine():
        return fetch("never")

    registry.register("plain", "", {}, plain_returning_coroutine)

    assert registry.call("fetch", '{"query": "outside"}') == "2:outside"
    # Its own text must not make the runner start it a second time.
    with pytest.raises(RuntimeError, match="^no running event loop here$"):
        registry.call("claims_no_loop", "{}")
    assert runs == ["outside", "claims"]
    text = registry.call("plain", "{}")
    assert text.startswith("<coroutine object") and "never" not in runs

    async def inside():
        return registry.call("fetch", '{"query": "inside"}'), registry.call("exits", "{}")

    assert asyncio.run(inside()) == ("2:inside", "None")
    assert callable(getattr(__main__, "_kavo_run_coro"))


def test_register_checks_its_arguments_and_leaves_the_registry_unchanged_on_failure():
    registry = ToolRegistry()
    with pytest.raises(TypeError, match="^argument 'parameters': "):
        registry.register("t", "d", [], print)
    with pytest.raises(TypeError, match="^argument 'name': "):
        registry.register(b"t", "d", {}, print)
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        registry.register("t", "d", {"x": float("nan")}, print)
    with pytest.raises(TypeError, match="not JSON serializable"):
        registry.register("t", "d", {"x": {1, 2}}, print)
    assert len(registry) == 0
    nested = {"properties": {"q": {"type": "string"}}}
    registry.register("t", "d", nested, print, intention=None)
    first, second = registry.definitions()[0]["parameters"], registry.get("t")["parameters"]
    assert first == nested and first is not nested and first["properties"] is not second["properties"]


def test_registering_while_a_call_reads_the_registry_is_refused():
    registry = ToolRegistry()
    seen = []

    def registers():
        try:
            registry.register("late", "", {}, print)
        except RuntimeError as error:
            seen.append(str(error))
        try:
            registry.tool(print)
        except BaseException as error:  # the bindings' internal-failure type
            seen.append((isinstance(error, Exception), str(error)))
        return "done"

    registry.register("registers", "", {}, registers)
    assert registry.call("registers", "{}") == "done"
    assert seen == ["Already borrowed", (False, "Already borrowed")]
    assert registry.names() == ["registers"]


@pytest.mark.parametrize(
    "intention, arguments, expected",
    [
        ("read_file", '{"path": "/tmp/x", "extra": 1}', {"type": "ReadFile", "data": {"path": "/tmp/x"}}),
        ("execute_shell_command", '{"command": "ls", "timeout_secs": 30}',
         {"type": "ExecuteShellCommand", "data": {"command": "ls", "timeout_secs": 30}}),
        ("execute_shell_command", '{"command": "ls", "timeout_secs": -1}',
         {"type": "ExecuteShellCommand", "data": {"command": "ls", "timeout_secs": None}}),
        ("execute_shell_command", '{"command": "ls", "timeout_secs": 2.5}',
         {"type": "ExecuteShellCommand", "data": {"command": "ls", "timeout_secs": None}}),
        ("write_file", '{"path": "p", "content": "c"}', {"type": "WriteFile", "data": {"path": "p", "content": "c"}}),
        ("web_search", '{"query": "q"}', {"type": "WebSearch", "data": {"query": "q"}}),
        ("web_scrape", '{"url": "u"}', {"type": "WebScrape", "data": {"url": "u"}}),
        ("write_memory", '{"key": "k", "content": "c"}', {"type": "WriteMemory", "data": {"key": "k", "content": "c"}}),
        ("spawn_sub_agent", '{"name": "n", "task": "t"}', {"type": "SpawnSubAgent", "data": {"name": "n", "task": "t"}}),
        (None, "not json", {"type": "CallCustomTool", "data": {"tool_name": "t", "arguments": "not json"}}),
        ("Read_File", "{}", {"type": "CallCustomTool", "data": {"tool_name": "t", "arguments": "{}"}}),
        ("read_file", "{}", ValueError("Missing or non-string field 'path' in arguments for intention 't'")),
        ("read_file", '{"path": 1}', ValueError("Missing or non-string field 'path' in arguments for intention 't'")),
        ("write_file", '["path"]', ValueError("Missing or non-string field 'path' in arguments for intention 't'")),
        ("write_file", '{"path": "p"}', ValueError("Missing or non-string field 'content' in arguments for intention 't'")),
        ("web_search", "{", ValueError("Invalid JSON arguments for intention 't': EOF while parsing an object")),
    ],
)
def test_to_intention(intention, arguments, expected):
    registry = ToolRegistry()
    registry.register("t", "", {}, print, intention)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as raised:
            registry.to_intention("t", arguments)
        assert str(raised.value).startswith(str(expected))
    else:
        assert json.loads(registry.to_intention("t", arguments)) == expected


def test_lookups_membership_and_representation():
    registry = ToolRegistry()
    assert repr(registry) == "ToolRegistry(tools=[])"
    assert "t" not in registry and registry.get("t") is None
    with pytest.raises(TypeError):
        1 in registry
    with pytest.raises(KeyError, match="Unknown tool: t"):
        registry.to_intention("t", "{}")
    registry.register('a"b\n', "", {}, print)
    assert repr(registry) == 'ToolRegistry(tools=["a\\"b\\n"])'
    assert 'a"b\n' in registry and registry.names() == ['a"b\n']


def test_signatures_and_documentation():
    assert str(inspect.signature(ToolRegistry)) == "()"
    expected = {
        "register": "(self, /, name, description, parameters, callable, intention=None)",
        "tool": "(self, func=None, /, *, description=None, name=None, intention=None)",
        "call": "(self, /, name, arguments_json)",
        "definitions": "(self, /)",
        "to_intention": "(self, /, name, arguments_json)",
        "names": "(self, /)",
        "get": "(self, /, name)",
    }
    assert {name: str(inspect.signature(getattr(ToolRegistry, name))) for name in expected} == expected
    assert ToolRegistry.__doc__.startswith(
        "Registry of Python tools. Bridges `@tool`-decorated Python functions\n"
        "to [`ToolDefinition`] for LLM providers and handles invocation.")
    assert ToolRegistry.get.__doc__ == "Get a single tool definition by name, or None."
    assert type(ToolRegistry().tool(name="x")).__doc__ == (
        "Internal decorator returned by `ToolRegistry.tool(description=..., ...)`.\n"
        "Captures registration options and applies them when called with a function.")


def test_registries_referred_to_by_their_own_tools_are_collected():
    def make_cycles():
        registry = ToolRegistry()

        def uses_registry():
            return len(registry)

        registry.register("r", "", {}, uses_registry)
        decorator = registry.tool(name="d")

        def uses_decorator():
            return decorator

        decorator(uses_decorator)
        return weakref.ref(uses_registry), weakref.ref(uses_decorator)

    gc.collect()
    refs = make_cycles()
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


def test_package_tool_decorator_sets_only_the_options_given():
    def bare():
        pass

    assert tool(bare) is bare and bare._kavo_tool is True
    assert not any(hasattr(bare, f"_kavo_tool_{o}") for o in ("name", "description", "intention",
                                                              "requires_approval", "no_resume"))

    @tool(name="n", description="", requires_approval=False, no_resume=True)
    def marked():
        pass

    assert (marked.__name__, marked._kavo_tool, marked._kavo_tool_name, marked._kavo_tool_description,
            marked._kavo_tool_requires_approval, marked._kavo_tool_no_resume) == ("marked", True, "n", "",
                                                                                 False, True)
    assert not hasattr(marked, "_kavo_tool_intention")
