"""Modules containing graph data store implementations to be used in Gen AI applications."""
