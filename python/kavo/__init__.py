"""kavo: an event-sourced engine for LLM agents and pipelines."""

from kavo import _kavo_core
from kavo._kavo_core import *  # noqa: F401,F403  (the module's public names)
from kavo.tool import tool

__all__ = [name for name in dir(_kavo_core) if not name.startswith("_")] + ["tool"]
