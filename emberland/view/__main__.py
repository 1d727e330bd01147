"""`python -m emberland.view`: the landshade-view command (commands/view.py)."""
import sys

from ..commands.view import main

if __name__ == "__main__":
    sys.exit(main())
