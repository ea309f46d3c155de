"""The repr that a pack failure's note calls is Python code of the caller's: it
may free the object it describes and the containers around it, raise, return
something that is no str, pack again, or be interrupted. None of that may crash
the call, leak, or change the exception it raises.

Each case runs in a child interpreter, many times over, so that a use
after free shows as a crash there (or as a report under AddressSanitizer)
instead of taking the suite down."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from brindle.message_pack import pack, pack_file
from isolated import run_isolated

# What the repr of the refused object does: (id, body of __repr__, what the
# note says about the object, how many calls the child makes). A repr that packs
# what holds it recurses until the interpreter's recursion limit: fewer calls.
BEHAVIOURS = [
    ("frees-the-containers", "holder.clear(); return 'evil'", "Evil evil", 50),
    ("raises", "raise ValueError('no repr')", "Evil", 50),
    ("returns-a-non-str", "return 42", "Evil", 50),
    ("packs-something-else", "return pack([1]).hex()", "Evil 9101", 50),
    ("packs-itself", "return pack(self).hex()", "Evil", 2),
    ("packs-its-container", "return pack(holder).hex()", "Evil", 2),
]

# Where the refused object `e` stands: (id, the object `holder` built around it,
# the path in the note, the call).
PLACES = [
    ("list", "[e]", "$[0]", "pack(holder)"),
    ("dict-value", "{'k': e}", '$["k"]', "pack(holder)"),
    ("nested-tuple", "[[0], (e,)]", "$[1][0]", "pack(holder)"),
    ("pack_file", "[e]", "$[0]", "pack_file(holder, path)"),
]


@pytest.mark.parametrize(
    ("body", "described", "calls"), [b[1:] for b in BEHAVIOURS], ids=[b[0] for b in BEHAVIOURS]
)
@pytest.mark.parametrize(
    ("build", "path", "call"), [p[1:] for p in PLACES], ids=[p[0] for p in PLACES]
)
def test_a_hostile_repr_in_the_note(
    tmp_path: Path, body: str, described: str, calls: int, build: str, path: str, call: str
) -> None:
    target = tmp_path / "out.msgpack"
    result = run_isolated(
        f"""
        import os, weakref
        from brindle.message_pack import pack, pack_file

        path = {str(target)!r}

        class Evil:
            def __repr__(self):
                {body}

        def main():
            global holder
            outcomes = set()
            alive = 0
            for _ in range({calls}):
                e = Evil()
                ref = weakref.ref(e)
                holder = {build}
                del e
                try:
                    {call}
                except TypeError as error:
                    outcomes.add((str(error), tuple(error.__notes__),
                                  error.__cause__ is None and error.__context__ is None))
                holder = None
                alive += ref() is not None
            return [sorted(outcomes), alive]
        """,
        memory_limit=None,
    )
    assert result == [
        [["Unsupported type: <class '__main__.Evil'>", [f"{path}: {described}"], True]],
        0,
    ]
    assert not target.exists()


# Raised while the note is made, what is no Exception goes on, the failure it
# interrupted as its context; that failure keeps its type, message and a plain
# note.
class Interrupted(BaseException):
    pass


def raising(kind: type[BaseException]) -> type:
    class Interrupts:
        def __repr__(self) -> str:
            raise kind("while the note was made")

    return Interrupts


class NoteRefused(Exception):
    def add_note(self, note: str) -> None:
        raise KeyboardInterrupt("while the note was added")


class FailsWithNoteRefused(list[Any]):
    def __iter__(self) -> Any:
        raise NoteRefused("iteration")


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, Interrupted])
@pytest.mark.parametrize("where", ["value", "key", "pack_file"])
def test_an_interrupt_while_the_note_is_made_goes_on(
    tmp_path: Path, kind: type[BaseException], where: str
) -> None:
    cls = raising(kind)
    target = tmp_path / "out.msgpack"
    if where == "key":
        expected: tuple[type[Exception], str, str] = (
            RuntimeError,
            f"Unable to cast Python instance of type {cls}",
            "$: a key of this dict: Interrupts",
        )
    else:
        expected = (TypeError, f"Unsupported type: {cls}", "$[0]: Interrupts")
    with pytest.raises(kind) as caught:
        if where == "value":
            pack([cls()])
        elif where == "key":
            pack({cls(): 1})
        else:
            pack_file([cls()], str(target))
    assert str(caught.value) == "while the note was made"
    context = caught.value.__context__
    assert type(context) is expected[0]
    assert str(context).startswith(expected[1])
    assert context.__notes__ == [expected[2]]
    assert not target.exists()


def test_an_interrupt_while_the_note_is_added_goes_on() -> None:
    with pytest.raises(KeyboardInterrupt) as caught:
        pack([0, FailsWithNoteRefused()])
    assert str(caught.value) == "while the note was added"
    assert type(caught.value.__context__) is NoteRefused
    assert str(caught.value.__context__) == "iteration"


def test_ordinary_errors_of_the_repr_leave_no_trace() -> None:
    with pytest.raises(TypeError) as caught:
        pack({"a": [raising(ValueError)()]})
    assert caught.value.__notes__ == ['$["a"][0]: Interrupts']
    assert caught.value.__context__ is None
    assert caught.value.__cause__ is None
