"""A short tour of the stores on embedded back ends."""
