"""kavo: an event-sourced engine for LLM agents and pipelines."""

from kavo import _kavo_core  # noqa: F401

__all__ = ["_kavo_core"]
