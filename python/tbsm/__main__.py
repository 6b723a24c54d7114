import sys

from .cli import main

# Guarded: the sweep's worker processes are spawned and import this module.
if __name__ == "__main__":
    sys.exit(main())
