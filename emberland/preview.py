"""`python -m emberland.preview`: the emberfx-preview command (commands/preview.py)."""
import sys

from .commands.preview import main

if __name__ == "__main__":
    sys.exit(main())
