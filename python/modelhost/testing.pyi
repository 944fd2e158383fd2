from typing import Any, Mapping, Optional, Union

from . import Comparison, Trace, _Path

def assert_trace_matches(trace: Union[Trace, _Path], golden: Union[Trace, _Path],
                         tol: Union[None, str, Mapping[str, str]] = ..., **options: Any) -> Comparison: ...

__all__: list[str]
