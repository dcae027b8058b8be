"""An asynchronous Python tool.

`async def` tools are supported as they are: the engine awaits them on a worker
thread.
"""

import asyncio

from kavo import tool


@tool
async def translate(text: str, target: str = "en") -> str:
    """Translate text into the target language (ISO 639-1 code)."""
    await asyncio.sleep(0)
    return f"[{target}] {text}"
