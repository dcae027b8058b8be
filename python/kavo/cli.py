"""The `kavo` console command."""

import sys


def main():
    """Run the command line with this process's arguments."""
    # The command may end the process inside cli_main, where the interpreter's
    # own shutdown does not run: what was printed so far must be out first.
    # A stream is None when its descriptor was closed at start (`kavo … >&-`);
    # the command itself reports that.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    # Python turns Ctrl+C into KeyboardInterrupt, which cannot be raised while
    # cli_main holds the thread; with the default action Ctrl+C ends the
    # command as it would any program. `_signal` is the built-in behind
    # `signal`, which would import `enum` and slow down every start.
    import _signal

    _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
    from kavo import _kavo_core

    _kavo_core.cli_main(sys.argv)
