"""Vector data stores."""
