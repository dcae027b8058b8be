"""The `@tool` decorator: marks a function in a project's tools/*.py as a tool.

The engine finds marked functions by their attributes: `_kavo_tool` is True,
and each option given sets its own attribute (`_kavo_tool_name`,
`_kavo_tool_description`, `_kavo_tool_intention`,
`_kavo_tool_requires_approval`, `_kavo_tool_no_resume`). Options left out set
nothing, so the name comes from the function and the description from the
first line of its docstring. The function itself is returned, unwrapped.

    from kavo import tool

    @tool
    def get_weather(city: str) -> str:
        \"\"\"Return the current weather for a city.\"\"\"
        ...

    @tool(requires_approval=True, description="Post to every channel.")
    def broadcast(text: str) -> str:
        ...
"""

_OPTIONS = (
    ("name", "_kavo_tool_name"),
    ("description", "_kavo_tool_description"),
    ("intention", "_kavo_tool_intention"),
    ("requires_approval", "_kavo_tool_requires_approval"),
    ("no_resume", "_kavo_tool_no_resume"),
)


def tool(func=None, /, *, name=None, description=None, intention=None, requires_approval=None,
         no_resume=None):
    """Mark `func` as a tool: bare `@tool`, or `@tool(name=..., ...)` with options."""
    given = {"name": name, "description": description, "intention": intention,
             "requires_approval": requires_approval, "no_resume": no_resume}

    def mark(function):
        function._kavo_tool = True
        for option, attribute in _OPTIONS:
            if given[option] is not None:
                setattr(function, attribute, given[option])
        return function

    if func is not None:
        return mark(func)
    return mark
