"""Module containing constants used in the SQL data store implementation.

The SQL store puts one of these texts at the head of the message of every failure it reports, followed by
": " and the text of the error that caused it.
"""

QUERY_ERROR_MSG = "SQL database query failed"
CREATE_ERROR_MSG = "SQL database creation failed"
READ_ERROR_MSG = "SQL database read failed"
DELETE_ERROR_MSG = "SQL database deletion failed"
UPDATE_ERROR_MSG = "SQL database update failed"
UNEXPECTED_ERROR_MSG = "Unexpected error when interacting with SQL database"
