"""Entry of a sweep's case runner process: python -m modelhost._runner (see _sweep.py)."""

from ._sweep import _serve

_serve()
