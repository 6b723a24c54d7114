import sys

from ._signals import ignore_ending_signals
from .cli import main

if __name__ == "__mp_main__":
    # A process the command line spawned (a sweep's Dask worker that its
    # nanny restarted) imports this module under that name.  The command
    # answers Ctrl-C, SIGTERM and SIGHUP for its workers, cancelling their
    # tasks and shutting them down: a worker does not die of them on its
    # own (the first workers are started ignoring them already).
    ignore_ending_signals()

if __name__ == "__main__":
    sys.exit(main())
