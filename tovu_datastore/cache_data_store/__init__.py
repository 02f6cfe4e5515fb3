"""Cache data stores."""
