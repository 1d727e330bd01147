"""`python -m emberland.bake`: the landshade-bake command (commands/bake.py)."""
import sys

from .commands.bake import main

if __name__ == "__main__":
    sys.exit(main())
