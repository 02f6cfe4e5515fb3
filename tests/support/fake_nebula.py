"""A client-level double of the NebulaGraph client for tests that cannot reach a server.

`FakeNebulaServer` keeps a small graph in memory and understands the nGQL that the graph store sends: USE,
DESCRIBE and CREATE of tags and edge types, INSERT VERTEX and INSERT EDGE (several rows per statement, as the
server allows), DELETE VERTEX (a list of identifiers) and DELETE EDGE, and the MATCH forms that list vertices
and edges. Several statements separated by semicolons run one after the other, as on the server. Quoted
strings follow the server's escape rules: a backslash escapes the next character (with \\n, \\r, \\t for line
break, carriage return and tab) and a raw line break inside a quoted string is a syntax error. Names are read
as the server's lexer and grammar read them (release 3.8): a bare name is an ASCII letter or a character that
the lexer's byte classes count as a letter (not U+00A0, which is a blank like space and tab, nor a character
whose UTF-8 begins with \\xef or holds \\xa0 after its first byte), then such letters, ASCII digits and
underscores. A bare name that is a reserved keyword (in any ASCII letter case) or does not start with a letter
is a syntax error; one that is an unreserved keyword stands for the keyword's lowercase text. Between
backquotes a name is taken exactly, never as a keyword: a dot or a line feed there is an error, a backslash
starts an escape and a NUL ends the name. A name longer than 4096 bytes of UTF-8 is refused. An integer outside
the signed 64-bit range is a syntax error. Whatever else
it does not understand is refused with a syntax error too. It does not model indexes: MATCH needs none here.

Statements (`Session.execute`) and parameters (`Session.execute_parameter`) go through the client's own wire
encoding, which the server reads back, as a real server receives them: text that UTF-8 cannot carry fails
there, in the client's encoding, after the session was taken. A `$name` in a MATCH condition takes the
parameter's value, and a statement that names a parameter it was not given is refused with a semantic error,
before any of it runs.

`install(monkeypatch, module, server)` puts the double's `Config`, `ConnectionPool` and `Session` in place of
the client's names in `module` and replaces `time.sleep`. Every answer is a real nebula3 `ResultSet` built from
the client's own response and value types and error codes. The server records every pool, config, session
(taken and released), statement text sent and single statement run, and every pause, for the tests to check.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any

from nebula3.common.ttypes import (
    DataSet,
    Edge,
    ErrorCode,
    NullType,
    Row,
    Tag,
    Value,
    Vertex,
)
from nebula3.Config import Config
from nebula3.data.DataObject import ValueWrapper
from nebula3.data.ResultSet import ResultSet
from nebula3.Exception import AuthFailedException, NotValidConnectionException
from nebula3.fbthrift.protocol.TBinaryProtocol import TBinaryProtocol
from nebula3.fbthrift.transport.TTransport import TMemoryBuffer
from nebula3.graph.GraphService import executeWithParameter_args
from nebula3.graph.ttypes import ExecutionResponse

_TYPE_NAMES = {"bool", "int64", "int32", "int16", "int8", "double", "float", "string"}

# The keywords of a NebulaGraph 3.8 server. No reserved one can be a bare name of a space, tag, edge type,
# property or variable; an unreserved one can, and stands for its lowercase text. The store keeps the same lists.
RESERVED_KEYWORDS = frozenset("""
    ACROSS ADD ALTER AND ANTI AS ASC ASCENDING BALANCE BOOL BY CASE CHANGE COMPACT CREATE DATE DATETIME DELETE
    DESC DESCENDING DESCRIBE DISTINCT DOUBLE DOWNLOAD DROP DURATION EDGE EDGES EXISTS EXPLAIN FALSE FETCH FIND
    FIXED_STRING FLOAT FLUSH FROM GEOGRAPHY GET GO GRANT IF IGNORE_EXISTED_INDEX IN INDEX INDEXES INGEST INNER
    INSERT INT INT16 INT32 INT64 INT8 INTERSECT IS JOIN LEFT LIST LOOKUP MAP MATCH MINUS NO NOT NULL OF ON OR
    ORDER OUTER OVER OVERWRITE PATH PROP REBUILD RECOVER REMOVE RETURN REVERSELY REVOKE RIGHT SEMI SET SHOW STEP
    STEPS STOP STRING SUBMIT TAG TAGS TIME TIMESTAMP TO TRUE UNION UNWIND UPDATE UPSERT UPTO USE VERTEX VERTICES
    WHEN WHERE WITH XOR YIELD
""".split())
UNRESERVED_KEYWORDS = frozenset("""
    ACCOUNT ADMIN AGENT ALL ALLSHORTESTPATHS ANALYZER ANY ATOMIC_EDGE AUTO BIDIRECT BOTH CHARSET CLEAR CLIENTS
    COLLATE COLLATION COMMENT CONFIGS CONTAINS DATA DBA DEFAULT DIVIDE ELASTICSEARCH ELSE END ENDS ES_QUERY FORCE
    FORMAT FULLTEXT GOD GRAPH GROUP GROUPS GUEST HDFS HOST HOSTS HTTP HTTPS INTO JOB JOBS KILL LEADER LIMIT
    LINESTRING LISTENER LOCAL MERGE META NEW NOLOOP NONE OFFSET OPTIONAL OUT PART PARTITION_NUM PARTS PASSWORD
    PLAN POINT POLYGON PROFILE QUERIES QUERY REDUCE RENAME REPLICA_FACTOR RESET ROLE ROLES S2_MAX_CELLS
    S2_MAX_LEVEL SAMPLE SEARCH SERVICE SESSION SESSIONS SHORTEST SHORTESTPATH SIGN SINGLE SKIP SNAPSHOT SNAPSHOTS
    SPACE SPACES STARTS STATS STATUS STORAGE SUBGRAPH TEXT TEXT_SEARCH THEN TOP TTL_COL TTL_DURATION USER USERS
    UUID VALUE VALUES VID_TYPE ZONE ZONES
""".split())

_MAX_NAME_BYTES = 4096
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


class StatementError(Exception):
    """A statement the double refuses, with the error code and text the server would answer."""

    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code
        self.message = message


def _syntax_error(near: str) -> StatementError:
    return StatementError(ErrorCode.E_SYNTAX_ERROR, f"SyntaxError: syntax error near `{near}'")


# --- tokens ---------------------------------------------------------------------------------------------------


@dataclass
class _Token:
    kind: str  # "name", "string", "number", "parameter", "punct", "end"
    value: Any
    text: str
    backquoted: bool = False  # a name given between backquotes: never a keyword, any text


_PUNCT = ("->", "==", "(", ")", ":", ",", ";", "[", "]", "-", ">")
_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?")
_BLANKS = " \t\r\n\u00a0"
_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "b": "\b", "f": "\f"}


def _is_letter(char: str) -> bool:
    """Whether the server's lexer takes the character as a letter of a bare name.

    Outside ASCII it goes by the UTF-8 bytes: a two-byte character other than U+00A0, or a three- or four-byte one
    that does not begin with \\xef (nor above \\xf4) and holds no \\xa0 after its first byte.
    """
    if char.isascii():
        return char.isalpha()
    data = char.encode("utf-8", "surrogatepass")
    lead, tail = data[0], data[1:]
    if len(data) == 2:
        return data != b"\xc2\xa0"
    return 0xA0 not in tail and (0xE0 <= lead <= 0xEE or 0xF0 <= lead <= 0xF4)


def _bare_end(text: str, start: int) -> int:
    """The end of the bare word (letters, digits, underscores) that starts at `start`, or `start` if none."""
    i = start
    while i < len(text) and (text[i] in "_0123456789" or _is_letter(text[i])):
        i += 1
    return i


def _name_length_checked(name: str) -> str:
    if len(name.encode("utf-8", "surrogatepass")) > _MAX_NAME_BYTES:
        raise StatementError(ErrorCode.E_SYNTAX_ERROR, "SyntaxError: Out of range of the LABEL length")
    return name


def _read_backquoted(text: str, start: int) -> tuple[int, str]:
    """A name between backquotes: exact, with the lexer's escapes; a NUL ends it, a dot or line feed is refused."""
    out: list[str] = []
    i = start + 1
    while i < len(text) and text[i] != "`":
        char = text[i]
        if char == "\n":
            break
        if char == ".":
            raise StatementError(ErrorCode.E_SYNTAX_ERROR, "SyntaxError: Don't allow DOT in label")
        if char == "\\":
            nxt = text[i + 1:i + 2]
            if nxt not in _ESCAPES and nxt != "\\":
                raise _syntax_error(text[start:i + 2])  # the octal, decimal and \u forms are not modelled
            out.append(_ESCAPES.get(nxt, nxt))
            i += 2
            continue
        out.append(char)
        i += 1
    if i >= len(text) or text[i] != "`" or not out:
        raise _syntax_error(text[start:start + 10])
    # The server copies the name as a C string.
    return i + 1, _name_length_checked("".join(out).split("\x00", 1)[0])


def _tokenize(text: str) -> list[_Token]:
    tokens: list[_Token] = []
    i = 0
    while i < len(text):
        char = text[i]
        if char in _BLANKS:
            i += 1
        elif char == "`":
            end, name = _read_backquoted(text, i)
            tokens.append(_Token("name", name, text[i:end], backquoted=True))
            i = end
        elif char == '"':
            i, value = _read_string(text, i)
            tokens.append(_Token("string", value, value))
        elif _NUMBER.match(text, i) and (char != "-" or not tokens or tokens[-1].text in {"(", ",", ":"}):
            match = _NUMBER.match(text, i)
            literal = match.group(0)
            number = float(literal) if match.group(1) or match.group(2) else int(literal)
            if isinstance(number, int) and not _INT64_MIN <= number <= _INT64_MAX:
                raise StatementError(ErrorCode.E_SYNTAX_ERROR, f"SyntaxError: Out of range: near `{literal}'")
            tokens.append(_Token("number", number, literal))
            i = match.end()
        elif char == "$" and i + 1 < len(text) and _is_letter(text[i + 1]):
            end = _bare_end(text, i + 1)
            tokens.append(_Token("parameter", text[i + 1:end], text[i:end]))
            i = end
        elif char == "_" or _is_letter(char):
            end = _bare_end(text, i)
            word = _name_length_checked(text[i:end])
            tokens.append(_Token("name", word, word))
            i = end
        else:
            for punct in _PUNCT:
                if text.startswith(punct, i):
                    tokens.append(_Token("punct", punct, punct))
                    i += len(punct)
                    break
            else:
                raise _syntax_error(text[i:i + 10])
    return tokens


def _read_string(text: str, start: int) -> tuple[int, str]:
    out: list[str] = []
    i = start + 1
    while i < len(text):
        char = text[i]
        if char == '"':
            return i + 1, "".join(out)
        if char == "\n":
            raise _syntax_error(text[start:i])
        if char == "\\":
            if i + 1 >= len(text):
                break
            nxt = text[i + 1]
            out.append(_ESCAPES.get(nxt, nxt))
            i += 2
            continue
        out.append(char)
        i += 1
    raise _syntax_error(text[start:start + 10])


class _Cursor:
    def __init__(self, tokens: list[_Token], parameters: dict[str, Any]):
        self.tokens = tokens
        self.parameters = parameters
        self.pos = 0

    def peek(self) -> _Token:
        return self.tokens[self.pos] if self.pos < len(self.tokens) else _Token("end", None, "")

    def take(self) -> _Token:
        token = self.peek()
        if token.kind == "end":
            raise _syntax_error("end of input")
        self.pos += 1
        return token

    def keyword(self, *words: str) -> None:
        for word in words:
            token = self.take()
            if token.kind != "name" or token.backquoted or token.value.upper() != word:
                raise _syntax_error(token.text)

    def at_keyword(self, word: str) -> bool:
        token = self.peek()
        return token.kind == "name" and not token.backquoted and token.value.upper() == word

    def punct(self, symbol: str) -> None:
        token = self.take()
        if token.kind != "punct" or token.value != symbol:
            raise _syntax_error(token.text)

    def at_punct(self, symbol: str) -> bool:
        token = self.peek()
        return token.kind == "punct" and token.value == symbol

    def word(self) -> str:
        """A keyword, or any other bare word in a keyword's place."""
        token = self.take()
        if token.kind != "name" or token.backquoted:
            raise _syntax_error(token.text)
        return token.value

    def name(self) -> str:
        """A name of a space, schema, property or variable: backquoted, taken exactly, or bare and neither a
        reserved keyword (in ASCII letter case) nor starting with an underscore; a bare unreserved keyword stands
        for its lowercase text."""
        token = self.take()
        if token.kind != "name":
            raise _syntax_error(token.text)
        if token.backquoted:
            return token.value
        keyword = token.value.upper() if token.value.isascii() else None
        if keyword in RESERVED_KEYWORDS or token.value[0] == "_":
            raise _syntax_error(token.text)
        if keyword in UNRESERVED_KEYWORDS:
            return token.value.lower()
        return token.value

    def string_or_parameter(self) -> Any:
        """A quoted string, or the value of a `$name` parameter given with the statement."""
        token = self.take()
        if token.kind == "string":
            return token.value
        if token.kind == "parameter":
            if token.value not in self.parameters:
                raise StatementError(ErrorCode.E_SEMANTIC_ERROR, f"SemanticError: Undefined parameter `{token.text}'")
            return self.parameters[token.value]
        raise _syntax_error(token.text)

    def string(self) -> str:
        token = self.take()
        if token.kind != "string":
            raise _syntax_error(token.text)
        return token.value

    def literal(self) -> Any:
        token = self.take()
        if token.kind in {"string", "number"}:
            return token.value
        if token.kind == "name" and not token.backquoted and token.value.lower() in {"true", "false"}:
            return token.value.lower() == "true"
        raise _syntax_error(token.text)

    def done(self) -> None:
        if self.peek().kind != "end":
            raise _syntax_error(self.peek().text)


def _split_statements(tokens: list[_Token]) -> list[list[_Token]]:
    statements: list[list[_Token]] = [[]]
    for token in tokens:
        if token.kind == "punct" and token.value == ";":
            statements.append([])
        else:
            statements[-1].append(token)
    return [statement for statement in statements if statement]


# --- the graph ------------------------------------------------------------------------------------------------


@dataclass
class FakeSpace:
    """One graph space: schemas as ordered (property, type) lists, vertices and edges with their values."""

    tags: dict[str, list[tuple[str, str]]] = field(default_factory=dict)
    edge_types: dict[str, list[tuple[str, str]]] = field(default_factory=dict)
    vertices: dict[str, dict[str, dict[str, Any]]] = field(default_factory=dict)
    edges: dict[tuple[str, str, str], dict[str, Any]] = field(default_factory=dict)


def _accepts(type_name: str, value: Any) -> bool:
    if type_name == "bool":
        return isinstance(value, bool)
    if type_name.startswith("int"):
        return isinstance(value, int) and not isinstance(value, bool)
    if type_name in {"double", "float"}:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, str)


def _to_value(value: Any) -> Value:
    if value is None:
        return Value(nVal=NullType.__NULL__)
    if isinstance(value, bool):
        return Value(bVal=value)
    if isinstance(value, int):
        return Value(iVal=value)
    if isinstance(value, float):
        return Value(fVal=value)
    return Value(sVal=str(value).encode("utf-8"))


def _props(values: dict[str, Any]) -> dict[bytes, Value]:
    return {key.encode("utf-8"): _to_value(value) for key, value in values.items()}


class FakeNebulaServer:
    """The in-memory server behind the double's pools and sessions.

    Args:
        spaces: Names of the graph spaces that exist.
        users: User names mapped to their passwords.
    """

    def __init__(self, spaces: tuple[str, ...] = ("tovu",), users: dict[str, str] | None = None):
        self.spaces: dict[str, FakeSpace] = {name: FakeSpace() for name in spaces}
        self.users = users if users is not None else {"root": "nebula"}
        self.configs: list[Config] = []
        self.pools: list[FakeConnectionPool] = []
        self.sessions: list[FakeSession] = []
        self.statements: list[str] = []  # every text handed to a session's execute, in order
        self.executed: list[str] = []  # every single statement that ran, first word(s) and target
        self.received_parameters: list[dict[str, Value]] = []  # per execute_parameter call, as the server read it
        self.sleeps: list[float] = []
        self.init_result: Any = True
        self._failures: list[tuple[re.Pattern[str], int, str]] = []
        self._raises: list[tuple[re.Pattern[str], BaseException]] = []

    # -- set-up by the tests --

    def fail_when(self, pattern: str, message: str = "Storage Error: injected failure",
                  code: int = ErrorCode.E_EXECUTION_ERROR) -> None:
        """Answer every statement text matching the regular expression `pattern` with an error result."""
        self._failures.append((re.compile(pattern), code, message))

    def raise_when(self, pattern: str, error: BaseException) -> None:
        """Raise `error` from `execute` for every statement text matching `pattern`."""
        self._raises.append((re.compile(pattern), error))

    def space(self, name: str = "tovu") -> FakeSpace:
        return self.spaces[name]

    @property
    def open_sessions(self) -> list[FakeSession]:
        return [session for session in self.sessions if session.release_count == 0]

    # -- statements --

    def run(self, session: FakeSession, text: str, parameters: dict[str, Any] | None = None) -> ResultSet:
        """Run a statement text; `parameters` are the plain values the server read from the parameter map."""
        self.statements.append(text)
        for pattern, error in self._raises:
            if pattern.search(text):
                raise error
        for pattern, code, message in self._failures:
            if pattern.search(text):
                return _result(code, error_msg=message)
        try:
            statements = _split_statements(_tokenize(text))
            if not statements:
                raise _syntax_error("end of input")
            # The server parses the whole text before it runs any of it.
            parsed = [self._parse(_Cursor(tokens, parameters or {})) for tokens in statements]
            data = None
            for action in parsed:
                data = action(session)
        except StatementError as error:
            return _result(error.code, error_msg=error.message)
        return _result(ErrorCode.SUCCEEDED, data=data)

    def _parse(self, cursor: _Cursor):
        word = cursor.word().upper()
        parser = {
            "USE": self._parse_use,
            "DESCRIBE": self._parse_describe,
            "CREATE": self._parse_create,
            "INSERT": self._parse_insert,
            "DELETE": self._parse_delete,
            "MATCH": self._parse_match,
        }.get(word)
        if parser is None:
            raise _syntax_error(word)
        action = parser(cursor)
        cursor.done()
        return action

    def _chosen(self, session: FakeSession) -> FakeSpace:
        if session.space is None:
            raise StatementError(ErrorCode.E_SEMANTIC_ERROR, "SemanticError: Space was not chosen.")
        return self.spaces[session.space]

    def _parse_use(self, cursor: _Cursor):
        name = cursor.name()

        def run(session: FakeSession) -> None:
            self.executed.append(f"USE {name}")
            if name not in self.spaces:
                raise StatementError(ErrorCode.E_EXECUTION_ERROR, f"SpaceNotFound: SpaceName `{name}`")
            session.space = name

        return run

    @staticmethod
    def _schema_kind(cursor: _Cursor) -> str:
        kind = cursor.word().upper()
        if kind not in {"TAG", "EDGE"}:
            raise _syntax_error(kind)
        return kind

    def _parse_describe(self, cursor: _Cursor):
        kind = self._schema_kind(cursor)
        name = cursor.name()

        def run(session: FakeSession) -> DataSet:
            self.executed.append(f"DESCRIBE {kind} {name}")
            space = self._chosen(session)
            schemas = space.tags if kind == "TAG" else space.edge_types
            if name not in schemas:
                missing = "TagNotFound: Tag not existed!" if kind == "TAG" else "EdgeNotFound: Edge not existed!"
                raise StatementError(ErrorCode.E_EXECUTION_ERROR, missing)
            return _data_set(
                ["Field", "Type", "Null", "Default", "Comment"],
                [[prop, type_name, "YES", None, None] for prop, type_name in schemas[name]],
            )

        return run

    def _parse_create(self, cursor: _Cursor):
        kind = self._schema_kind(cursor)
        cursor.keyword("IF", "NOT", "EXISTS")
        name = cursor.name()
        cursor.punct("(")
        definitions: list[tuple[str, str]] = []
        while not cursor.at_punct(")"):
            if definitions:
                cursor.punct(",")
            prop = cursor.name()
            type_name = cursor.word().lower()
            if type_name not in _TYPE_NAMES:
                raise _syntax_error(type_name)
            definitions.append((prop, type_name))
        cursor.punct(")")

        def run(session: FakeSession) -> None:
            self.executed.append(f"CREATE {kind} {name}")
            space = self._chosen(session)
            schemas = space.tags if kind == "TAG" else space.edge_types
            schemas.setdefault(name, definitions)

        return run

    def _parse_insert(self, cursor: _Cursor):
        kind = cursor.word().upper()
        if kind not in {"VERTEX", "EDGE"}:
            raise _syntax_error(kind)
        cursor.keyword("IF", "NOT", "EXISTS")
        name = cursor.name()
        props: list[str] = []
        if cursor.at_punct("("):
            cursor.punct("(")
            while not cursor.at_punct(")"):
                if props:
                    cursor.punct(",")
                props.append(cursor.name())
            cursor.punct(")")
        cursor.keyword("VALUES")
        rows: list[tuple[tuple[str, ...], list[Any]]] = []
        while True:
            ends: tuple[str, ...] = (cursor.string(),)
            if kind == "EDGE":
                cursor.punct("->")
                ends += (cursor.string(),)
            cursor.punct(":")
            cursor.punct("(")
            values: list[Any] = []
            while not cursor.at_punct(")"):
                if values:
                    cursor.punct(",")
                values.append(cursor.literal())
            cursor.punct(")")
            rows.append((ends, values))
            if not cursor.at_punct(","):
                break
            cursor.punct(",")

        def run(session: FakeSession) -> None:
            space = self._chosen(session)
            schemas = space.tags if kind == "VERTEX" else space.edge_types
            if name not in schemas:
                raise StatementError(ErrorCode.E_SEMANTIC_ERROR, f"SemanticError: No schema found for `{name}'")
            declared = dict(schemas[name])
            for ends, values in rows:
                self.executed.append(f"INSERT {kind} {name} {'->'.join(ends)}")
                if len(values) != len(props):
                    raise StatementError(
                        ErrorCode.E_SEMANTIC_ERROR, "SemanticError: Column count doesn't match value count."
                    )
                for prop, value in zip(props, values):
                    if prop not in declared:
                        raise StatementError(ErrorCode.E_EXECUTION_ERROR, f"Storage Error: Unknown property `{prop}'")
                    if not _accepts(declared[prop], value):
                        raise StatementError(
                            ErrorCode.E_EXECUTION_ERROR,
                            "Storage Error: The data type does not meet the requirements. "
                            "Use the correct type of data.",
                        )
                record = dict(zip(props, values))
                if kind == "VERTEX":
                    space.vertices.setdefault(ends[0], {}).setdefault(name, record)
                else:
                    space.edges.setdefault((name, ends[0], ends[1]), record)

        return run

    def _parse_delete(self, cursor: _Cursor):
        kind = cursor.word().upper()
        if kind == "VERTEX":
            vids = [cursor.string()]
            while cursor.at_punct(","):
                cursor.punct(",")
                vids.append(cursor.string())

            def run_vertex(session: FakeSession) -> None:
                space = self._chosen(session)
                for vid in vids:
                    self.executed.append(f"DELETE VERTEX {vid}")
                    space.vertices.pop(vid, None)

            return run_vertex
        if kind != "EDGE":
            raise _syntax_error(kind)
        name = cursor.name()
        pairs = []
        while True:
            source = cursor.string()
            cursor.punct("->")
            pairs.append((source, cursor.string()))
            if not cursor.at_punct(","):
                break
            cursor.punct(",")

        def run_edge(session: FakeSession) -> None:
            space = self._chosen(session)
            for source, target in pairs:
                self.executed.append(f"DELETE EDGE {name} {source}->{target}")
                space.edges.pop((name, source, target), None)

        return run_edge

    def _parse_match(self, cursor: _Cursor):
        cursor.punct("(")
        first = cursor.name()
        label = None
        if cursor.at_punct(":"):
            cursor.punct(":")
            label = cursor.name()
        cursor.punct(")")
        if cursor.at_keyword("RETURN"):
            cursor.keyword("RETURN")
            if cursor.name() != first:
                raise _syntax_error(first)

            def run_vertices(session: FakeSession) -> DataSet:
                self.executed.append(f"MATCH vertices {label}")
                space = self._chosen(session)
                rows = [
                    [self._vertex(space, vid)]
                    for vid, tags in space.vertices.items()
                    if label is None or label in tags
                ]
                return _data_set([first], rows)

            return run_vertices

        if label is not None:
            raise _syntax_error(label)
        cursor.punct("-")
        cursor.punct("[")
        edge = cursor.name()
        cursor.punct("]")
        cursor.punct("->")
        cursor.punct("(")
        second = cursor.name()
        cursor.punct(")")
        source_filter = relation_filter = None
        if cursor.at_keyword("WHERE"):
            cursor.keyword("WHERE")
            while True:
                function = cursor.word().lower()
                cursor.punct("(")
                argument = cursor.name()
                cursor.punct(")")
                cursor.punct("==")
                wanted = cursor.string_or_parameter()
                if function == "id" and argument == first:
                    source_filter = wanted
                elif function == "type" and argument == edge:
                    relation_filter = wanted
                else:
                    raise _syntax_error(function)
                if not cursor.at_keyword("AND"):
                    break
                cursor.keyword("AND")
        cursor.keyword("RETURN")
        columns = [cursor.name()]
        while cursor.at_punct(","):
            cursor.punct(",")
            columns.append(cursor.name())
        if columns != [first, edge, second]:
            raise _syntax_error(", ".join(columns))

        def run_edges(session: FakeSession) -> DataSet:
            self.executed.append(f"MATCH edges {source_filter} {relation_filter}")
            space = self._chosen(session)
            rows = []
            for (name, source, target), record in space.edges.items():
                if source_filter is not None and source != source_filter:
                    continue
                if relation_filter is not None and name != relation_filter:
                    continue
                if source not in space.vertices or target not in space.vertices:
                    continue
                edge_value = Edge(
                    src=_to_value(source), dst=_to_value(target), type=1,
                    name=name.encode("utf-8"), ranking=0, props=_props(record),
                )
                rows.append([self._vertex(space, source), edge_value, self._vertex(space, target)])
            return _data_set(columns, rows)

        return run_edges

    @staticmethod
    def _vertex(space: FakeSpace, vid: str) -> Vertex:
        tags = [Tag(name=name.encode("utf-8"), props=_props(record)) for name, record in space.vertices[vid].items()]
        return Vertex(vid=_to_value(vid), tags=tags)


def _data_set(columns: list[str], rows: list[list[Any]]) -> DataSet:
    def wrap(item: Any) -> Value:
        if isinstance(item, Vertex):
            return Value(vVal=item)
        if isinstance(item, Edge):
            return Value(eVal=item)
        return _to_value(item)

    return DataSet(
        column_names=[column.encode("utf-8") for column in columns],
        rows=[Row(values=[wrap(item) for item in row]) for row in rows],
    )


def _result(code: int, data: DataSet | None = None, error_msg: str | None = None) -> ResultSet:
    response = ExecutionResponse(
        error_code=code,
        latency_in_us=1,
        data=data,
        space_name=None,
        error_msg=error_msg.encode("utf-8") if error_msg is not None else None,
    )
    return ResultSet(response, all_latency=1)


# --- the client surface -----------------------------------------------------------------------------------------


class FakeSession:
    """A session of the double: runs statements on the server until released."""

    def __init__(self, server: FakeNebulaServer, user: str):
        self.server = server
        self.user = user
        self.space: str | None = None
        self.release_count = 0
        self.statements: list[str] = []

    def execute(self, stmt: str) -> ResultSet:
        """Run `stmt`, encoded as the client sends it (the client's `execute` sends no parameter map)."""
        text, _ = self._send(stmt, None)
        return self.server.run(self, text)

    def execute_parameter(self, stmt: str, params: dict[str, Any] | None) -> ResultSet:
        """Run `stmt` with its parameter map encoded as the client sends it and decoded as the server reads it.

        A map value that is not the client's `Value` fails in the encoding, as it does in the client.
        """
        text, values = self._send(stmt, params)
        self.server.received_parameters.append(values)
        return self.server.run(self, text, {key: ValueWrapper(value).cast() for key, value in values.items()})

    def _send(self, stmt: str, params: dict[str, Any] | None) -> tuple[str, dict[str, Value]]:
        """The statement and parameters as the server reads them from the client's wire encoding."""
        if self.release_count:
            raise RuntimeError("The session has been released")
        self.statements.append(stmt)
        buffer = TMemoryBuffer()
        executeWithParameter_args(sessionId=1, stmt=stmt, parameterMap=params).write(TBinaryProtocol(buffer))
        received = executeWithParameter_args()
        received.read(TBinaryProtocol(TMemoryBuffer(buffer.getvalue())))
        values = {key.decode("utf-8"): value for key, value in (received.parameterMap or {}).items()}
        return received.stmt.decode("utf-8"), values

    def release(self) -> None:
        self.release_count += 1


class FakeConnectionPool:
    """A connection pool of the double: hands out sessions for known users until closed."""

    def __init__(self, server: FakeNebulaServer):
        self.server = server
        self.init_calls: list[tuple[Any, Any]] = []
        self.close_count = 0
        server.pools.append(self)

    def init(self, addresses, configs=None, ssl_conf=None):
        if self.close_count:
            raise RuntimeError("The pool has init or closed.")
        assert isinstance(configs, Config), "wrong type of Config"
        self.init_calls.append((addresses, configs))
        return self.server.init_result

    def get_session(self, user_name, password, retry_connect=True):
        if self.close_count or not self.init_calls:
            raise NotValidConnectionException()
        if self.server.users.get(user_name) != password:
            raise AuthFailedException("Invalid user name or password")
        session = FakeSession(self.server, user_name)
        self.server.sessions.append(session)
        return session

    def close(self) -> None:
        self.close_count += 1


def install(monkeypatch, module, server: FakeNebulaServer) -> None:
    """Put the double in place of the client names that `module` imported, and record pauses."""

    class BoundConfig(Config):
        def __init__(self):
            super().__init__()
            server.configs.append(self)

    class BoundConnectionPool(FakeConnectionPool):
        def __init__(self):
            super().__init__(server)

    monkeypatch.setattr(module, "Config", BoundConfig)
    monkeypatch.setattr(module, "ConnectionPool", BoundConnectionPool)
    monkeypatch.setattr(module, "Session", FakeSession)
    monkeypatch.setattr(module.time, "sleep", server.sleeps.append)
