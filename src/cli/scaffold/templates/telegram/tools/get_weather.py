"""The simplest synchronous Python tool.

The function's arguments and docstring become the tool's schema. Swap the body
for a real weather API call to get live data.
"""

from kavo import tool


@tool
def get_weather(city: str) -> str:
    """Return the current weather for a city."""
    return f"It's mild and partly cloudy in {city} today (stub — wire a real API)."
