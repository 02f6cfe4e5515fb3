"""Core records and services shared by the tovu libraries (local stand-in)."""
