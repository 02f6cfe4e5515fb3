"""Manages the data store of relevant information."""
