"""Hypothesis strategies for objects the packer accepts, and helpers to compare them."""

from typing import Any

from hypothesis import strategies as st

INT_MIN = -(2**63)
UINT_MAX = 2**64 - 1

scalars: st.SearchStrategy[Any] = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=INT_MIN, max_value=UINT_MAX),
    st.floats(allow_nan=False),
    st.text(),
    st.binary(),
)


def _containers(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.dictionaries(st.text(max_size=8), children, max_size=6),
    )


# Nested None/bool/int/float/str/bytes/list/tuple/dict values with str keys,
# NaN excluded so that results compare with ==.
packable: st.SearchStrategy[Any] = st.recursive(scalars, _containers, max_leaves=30)


def normalise(value: Any) -> Any:
    """The value as the decoder returns it: tuples become lists, at every level."""
    if isinstance(value, (list, tuple)):
        return [normalise(item) for item in value]
    if isinstance(value, dict):
        return {key: normalise(item) for key, item in value.items()}
    return value
