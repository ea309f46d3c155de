"""The pieces of scripts/dev.py, one subject a module."""
