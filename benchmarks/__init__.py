"""Benchmarks of the stores against reference implementations, measured in one process."""
