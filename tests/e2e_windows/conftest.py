"""The end-to-end smoke of the Windows build runs from the scenarios' own helpers."""
import pathlib
import sys

E2E = pathlib.Path(__file__).resolve().parents[1] / "e2e"
if str(E2E) not in sys.path:
    sys.path.insert(0, str(E2E))
