"""Modules containing adapters to be used in SQL data store implementations."""
