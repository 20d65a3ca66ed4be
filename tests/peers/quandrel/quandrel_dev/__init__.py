"""Parts of the development Quandrel CLI (entry point: ../quandrel.py)."""
