"""Inference services of the tovu libraries (local stand-in): embedding-model invokers."""
