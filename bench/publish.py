"""Where results go, and whether a run may publish them.

Published results (bench/results/, the generated block of docs/performance.md) must come from
committed code, built from that commit: a run publishes only when the work tree
has no uncommitted changes, and when scripts/dev.py bench or scripts/dev.py bench-errors
built brindle from that very commit (they pass it in ``BUILT_FROM_ENV``). Any
other run prints its results and keeps a copy under build/bench/, which git
ignores.
"""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
RESULTS_DIR = REPO / "bench" / "results"
UNPUBLISHED_DIR = REPO / "build" / "bench"
README = REPO / "docs" / "performance.md"  # the page with the generated block
BUILT_FROM_ENV = "BRINDLE_BENCH_BUILT_FROM"

# The block of that page that a published run rewrites; nothing else in it is
# generated.
README_BEGIN = "<!-- benchmark table: written by bench/run.py, do not edit -->"
README_END = "<!-- end of benchmark table -->"


@dataclass(frozen=True)
class TreeState:
    commit: str  # full hash of HEAD, or "unknown" outside a git checkout
    changes: tuple[str, ...]  # `git status --porcelain` lines that block publishing

    @property
    def short_commit(self) -> str:
        return self.commit[:12]

    @property
    def clean(self) -> bool:
        return self.commit != "unknown" and not self.changes

    def describe(self) -> str:
        state = "clean tree" if self.clean else "uncommitted changes"
        return f"{self.short_commit} ({state})"


def git(*args: str) -> str:
    proc = subprocess.run(["git", *args], capture_output=True, text=True, check=True, cwd=REPO)
    return proc.stdout


def strip_readme_block(text: str) -> str:
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        return text
    return text[:begin] + text[end:]


def readme_changed_outside_block() -> bool:
    try:
        committed = git("show", f"HEAD:{README.relative_to(REPO)}")
    except subprocess.CalledProcessError:
        return True
    current = README.read_text(encoding="utf-8")
    return strip_readme_block(committed) != strip_readme_block(current)


def is_blocking(status_line: str, generated: frozenset[str]) -> bool:
    """Whether a `git status --porcelain` line is a change that blocks publishing.

    The files a publishing run writes itself do not block the next run, and the
    page with the generated block only when it changed outside that block.
    """
    path = status_line[3:]
    if path in generated:
        return False
    if path == str(README.relative_to(REPO)) and set(status_line[:2]) <= {"M", " "}:
        return readme_changed_outside_block()
    return True


def tree_state(generated: frozenset[str]) -> TreeState:
    """HEAD and the uncommitted changes, ignoring the files in ``generated``."""
    try:
        commit = git("rev-parse", "HEAD").strip()
        status = git("status", "--porcelain", "--untracked-files=all").splitlines()
    except (OSError, subprocess.CalledProcessError):
        return TreeState("unknown", ())
    return TreeState(commit, tuple(line for line in status if is_blocking(line, generated)))


def publish_refusal(state: TreeState) -> str | None:
    """Why a run on this tree may not publish, or None when it may."""
    if state.commit == "unknown":
        return "not a git checkout, so there is no commit to record"
    if state.changes:
        listed = "\n".join(f"    {line}" for line in state.changes[:20])
        more = f"\n    ... and {len(state.changes) - 20} more" if len(state.changes) > 20 else ""
        return f"the work tree has uncommitted changes:\n{listed}{more}"
    built_from = os.environ.get(BUILT_FROM_ENV)
    if built_from != state.commit:
        return (
            f"the installed brindle was not built from {state.short_commit} by the bench "
            f"script ({BUILT_FROM_ENV}={built_from or 'unset'})"
        )
    return None


def relative(path: Path) -> str:
    return str(path.relative_to(REPO))


def replace_readme_block(block: str) -> None:
    """Puts ``block`` between the markers of docs/performance.md."""
    text = README.read_text(encoding="utf-8")
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        raise RuntimeError(
            f"{README.relative_to(REPO)} lacks the markers {README_BEGIN!r} ... {README_END!r}"
        )
    head = text[: begin + len(README_BEGIN)]
    README.write_text(f"{head}\n{block.strip()}\n{text[end:]}", encoding="utf-8")
