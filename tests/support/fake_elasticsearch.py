"""A small Elasticsearch HTTP double for the vector store's tests.

It speaks the wire protocol of the real Elasticsearch client (JSON and NDJSON bodies in the compatibility
media types, the product header on every reply) and answers only the requests that the vector store and the
LangChain store behind it send:

- ``GET /`` (server info), ``HEAD /{index}`` and ``PUT /{index}`` (index exists and create);
- ``POST /_bulk`` with ``index`` actions; dense vectors are checked against the mapping's dimensions, and an
  item with an empty ``_id`` fails alone, as the server fails it;
- ``POST /{index}/_search`` with a ``knn`` section (scored as Elasticsearch scores each vector similarity),
  a ``query`` (``match_all``, ``term``, ``terms``, ``match``, ``prefix``, ``multi_match`` of type
  ``bool_prefix`` and ``bool``), completion ``suggest``, ``terms`` aggregations and ``highlight``;
- ``POST /{index}/_delete_by_query``, with ``max_docs`` and the request parameters that the client sends.

Requests that a real Elasticsearch 8 refuses are refused with the server's status, error type and reason: a
kNN ``k`` below 1, ``num_candidates`` below ``k`` or above 10,000, a negative ``size`` or ``from``, a search
whose ``from`` plus ``size`` exceeds the index's result window (``index.max_result_window``, 10,000 unless
the index's settings say otherwise), a ``size`` below 1 for a terms aggregation or a completion suggester, a
``max_docs`` below 1 for delete by query, a vector of other than unit length under the ``dot_product``
similarity and an all-zero vector under ``cosine`` (indexed or searched). Where the server wraps a parse
failure, the reason leaves out the ``[line:column]`` position that the server puts in front of it. A terms
aggregation on a field that is neither mapped nor present in any document answers with empty buckets, as the
server does for an unmapped field. Anything else that the double does not implement is
refused with an Elasticsearch-shaped error reply, never answered with a made-up success.
Text is analysed by lower-casing and splitting on non-word characters; text queries are scored by the number
of query terms matched, not by BM25. Writes are visible at once, so ``refresh`` is accepted and ignored.
Every request is recorded in ``requests`` so that tests can check what went over the wire.
"""

from __future__ import annotations

import json
import math
import re
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

JSON_TYPES = ("application/json", "application/vnd.elasticsearch+json")
NDJSON_TYPES = ("application/x-ndjson", "application/vnd.elasticsearch+x-ndjson")
FIELD_TYPES = {"dense_vector", "text", "keyword", "completion", "long", "integer", "float", "double", "boolean"}


class EsError(Exception):
    """An error reply: HTTP status, Elasticsearch error type and reason, and the cause the server reports.

    ``root_cause`` is the deepest error, as the server lists it; it defaults to the error itself. Further
    members of the error object (``phase``, ``failed_shards``...) come as keywords.
    """

    def __init__(
        self,
        status: int,
        type_: str,
        reason: str,
        caused_by: dict[str, Any] | None = None,
        root_cause: dict[str, Any] | None = None,
        **extra: Any,
    ) -> None:
        super().__init__(reason)
        self.status, self.type, self.reason = status, type_, reason
        self.caused_by, self.root_cause, self.extra = caused_by, root_cause, extra

    def body(self) -> dict[str, Any]:
        error: dict[str, Any] = {
            "root_cause": [self.root_cause or {"type": self.type, "reason": self.reason}],
            "type": self.type,
            "reason": self.reason,
            **self.extra,
        }
        if self.caused_by is not None:
            error["caused_by"] = self.caused_by
        return {"error": error, "status": self.status}


def _bad(reason: str, type_: str = "parsing_exception") -> EsError:
    return EsError(400, type_, reason)


def _invalid(reason: str) -> EsError:
    """The server's reply to an argument that it refuses outright (an ``IllegalArgumentException``)."""
    return EsError(400, "illegal_argument_exception", reason)


def _field_parse_failure(parser: str, field_name: str, reason: str) -> EsError:
    """The server's reply when a value of a request body object is refused while the body is parsed."""
    return EsError(400, "x_content_parse_exception", f"[{parser}] failed to parse field [{field_name}]",
                   caused_by={"type": "illegal_argument_exception", "reason": reason})


def _shard_failure(index: str, reason: str, phase: str) -> EsError:
    """The server's reply when every shard refuses a search with an ``IllegalArgumentException``.

    The server gives the search failure, as its cause, the root cause that it guesses from the first shard's
    failure: a wrapper that bears the name and reason of the shard's exception and holds that exception as its
    own cause, so the reason appears twice, one ``caused_by`` inside the other.
    """
    cause = {"type": "illegal_argument_exception", "reason": reason}
    return EsError(400, "search_phase_execution_exception", "all shards failed",
                   caused_by={**cause, "caused_by": cause}, root_cause=cause, phase=phase, grouped=True,
                   failed_shards=[{"shard": 0, "index": index, "node": "fake-node", "reason": cause}])


# The highest number of kNN candidates per shard that the server accepts.
NUM_CANDIDATES_LIMIT = 10_000
# The highest ``from`` + ``size`` of a search, unless the index's setting ``index.max_result_window`` says otherwise.
MAX_RESULT_WINDOW = 10_000
# How far the squared magnitude of a vector may be from 1 under the dot_product similarity.
UNIT_LENGTH_TOLERANCE = 1e-3

# Parameters of delete by query that the client may send and that change nothing in the double: it holds one
# shard, applies writes at once and runs no background tasks. Others that change which documents go are
# handled (``max_docs``, ``wait_for_completion``) or refused as not handled (``q``, ``from``, ``sort``,
# ``slice`` and ``filter_path``, which shapes the reply).
DELETE_BY_QUERY_PARAMS = {
    "allow_no_indices", "analyze_wildcard", "analyzer", "conflicts", "default_operator", "df", "error_trace",
    "expand_wildcards", "human", "ignore_unavailable", "lenient", "preference", "pretty", "refresh",
    "request_cache", "requests_per_second", "routing", "scroll", "scroll_size", "search_timeout", "search_type",
    "slices", "stats", "terminate_after", "timeout", "version", "wait_for_active_shards", "wait_for_completion",
}
DELETE_BY_QUERY_UNHANDLED = {"q", "from", "sort", "slice", "filter_path"}


def vector_magnitude_error(similarity: str, vector: list[float]) -> str | None:
    """The server's refusal of a vector whose magnitude its similarity cannot take, or none."""
    squared = sum(float(x) * float(x) for x in vector)
    if similarity == "dot_product" and abs(squared - 1.0) > UNIT_LENGTH_TOLERANCE:
        problem = "The [dot_product] similarity can only be used with unit-length vectors."
    elif similarity == "cosine" and squared == 0.0:
        problem = "The [cosine] similarity does not support vectors with zero magnitude."
    else:
        return None
    shown = ", ".join(repr(float(x)) for x in vector[:5]) + (", ..." if len(vector) > 5 else "")
    return f"{problem} Preview of invalid vector: [{shown}]"


@dataclass
class RecordedRequest:
    method: str
    path: str
    params: dict[str, str]
    body: Any


@dataclass
class Index:
    name: str
    properties: dict[str, Any] = field(default_factory=dict)
    docs: dict[str, dict[str, Any]] = field(default_factory=dict)
    max_result_window: int = MAX_RESULT_WINDOW


def index_setting(settings: dict[str, Any], name: str) -> Any:
    """An index setting as the creation body gives it: nested (``{"index": {name: v}}``) or dotted, with or
    without the ``index.`` prefix; none when absent."""
    flat: dict[str, Any] = {}

    def walk(value: Any, prefix: str) -> None:
        if isinstance(value, dict):
            for key, inner in value.items():
                walk(inner, f"{prefix}{key}.")
        else:
            flat[prefix[:-1]] = value

    walk(settings, "")
    return flat.get(f"index.{name}", flat.get(name))


def tokens(text: Any) -> list[str]:
    return re.findall(r"\w+", str(text).lower())


def edit_distance(a: str, b: str) -> int:
    """Damerau-Levenshtein distance (adjacent transpositions count as one edit)."""
    rows = [list(range(len(b) + 1))] + [[i] + [0] * len(b) for i in range(1, len(a) + 1)]
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            cost = 0 if a[i - 1] == b[j - 1] else 1
            rows[i][j] = min(rows[i - 1][j] + 1, rows[i][j - 1] + 1, rows[i - 1][j - 1] + cost)
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                rows[i][j] = min(rows[i][j], rows[i - 2][j - 2] + 1)
    return rows[len(a)][len(b)]


def allowed_edits(fuzziness: Any, term: str) -> int:
    if fuzziness is None:
        return 0
    if str(fuzziness).upper() == "AUTO":
        return 0 if len(term) <= 2 else 1 if len(term) <= 5 else 2
    return int(fuzziness)


def values_at(source: dict[str, Any], path: str) -> list[Any]:
    """The values under a dotted path, with lists flattened."""
    current: list[Any] = [source]
    for part in path.split("."):
        found = []
        for item in current:
            if isinstance(item, dict) and part in item:
                value = item[part]
                found.extend(value if isinstance(value, list) else [value])
        current = found
    return current


def as_list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else [value]


class FakeElasticsearch:
    """The server's state and its request handling; ``start()`` serves it on a free loopback port."""

    def __init__(self) -> None:
        self.indices: dict[str, Index] = {}
        self.requests: list[RecordedRequest] = []
        self.lock = threading.Lock()
        # Seconds to wait before answering each request, to make a request's time in flight observable.
        self.delay = 0.0
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # ---- life cycle -------------------------------------------------------------------------------------

    def start(self) -> FakeElasticsearch:
        fake = self

        class Handler(_Handler):
            server_state = fake

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), name="fake-elasticsearch", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    @property
    def url(self) -> str:
        assert self._server is not None, "the fake server is not started"
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def searches(self, index: str | None = None) -> list[RecordedRequest]:
        """The recorded search requests, optionally those to one index."""
        return [
            r
            for r in self.requests
            if r.path.endswith("/_search") and (index is None or r.path == f"/{index}/_search")
        ]

    # ---- dispatch ---------------------------------------------------------------------------------------

    def handle(self, method: str, path: str, params: dict[str, str], body: Any) -> tuple[int, Any]:
        if self.delay:
            time.sleep(self.delay)
        with self.lock:
            self.requests.append(RecordedRequest(method, path, params, body))
            parts = [unquote(p) for p in path.strip("/").split("/") if p]
            if method == "GET" and not parts:
                return 200, self._info()
            if method in ("POST", "PUT") and parts == ["_bulk"]:
                return 200, self._bulk(None, body, params)
            if len(parts) == 1 and not parts[0].startswith("_"):
                if method == "HEAD":
                    return (200 if parts[0] in self.indices else 404), None
                if method == "PUT":
                    return 200, self._create_index(parts[0], body or {})
            if len(parts) == 2 and method in ("POST", "PUT") and parts[1] == "_bulk":
                return 200, self._bulk(parts[0], body, params)
            # The server parses and checks a request's body before it looks for the index.
            if len(parts) == 2 and method in ("GET", "POST") and parts[1] == "_search":
                self._check_search_body(body or {})
                return 200, self._search(self._index(parts[0]), body or {}, params)
            if len(parts) == 2 and method == "POST" and parts[1] == "_delete_by_query":
                self._check_delete_by_query(body or {}, params)
                return 200, self._delete_by_query(self._index(parts[0]), body or {}, params)
            raise _bad(f"the fake Elasticsearch does not handle [{method} {path}]", "illegal_argument_exception")

    def _index(self, name: str) -> Index:
        if name not in self.indices:
            raise EsError(404, "index_not_found_exception", f"no such index [{name}]")
        return self.indices[name]

    @staticmethod
    def _check_params(params: dict[str, str], allowed: set[str]) -> None:
        unknown = sorted(set(params) - allowed)
        if unknown:
            raise _bad(f"request contains unrecognized parameters: {unknown}", "illegal_argument_exception")

    @staticmethod
    def _info() -> dict[str, Any]:
        return {
            "name": "fake-node",
            "cluster_name": "fake",
            "cluster_uuid": "fake-cluster",
            "version": {"number": "8.19.0", "build_flavor": "default", "lucene_version": "9.12.0"},
            "tagline": "You Know, for Search",
        }

    # ---- indices and documents --------------------------------------------------------------------------

    def _create_index(self, name: str, body: dict[str, Any]) -> dict[str, Any]:
        if name in self.indices:
            raise _bad(f"index [{name}] already exists", "resource_already_exists_exception")
        unknown = sorted(set(body) - {"mappings", "settings"})
        if unknown:
            raise _bad(f"unknown key {unknown} in the index creation body")
        properties = (body.get("mappings") or {}).get("properties", {})
        self._check_mapping(properties)
        window = index_setting(body.get("settings") or {}, "max_result_window")
        self.indices[name] = Index(name, properties=json.loads(json.dumps(properties)),
                                   max_result_window=MAX_RESULT_WINDOW if window is None else int(window))
        return {"acknowledged": True, "shards_acknowledged": True, "index": name}

    def _check_mapping(self, properties: dict[str, Any], prefix: str = "") -> None:
        for name, spec in properties.items():
            if "properties" in spec and "type" not in spec:
                self._check_mapping(spec["properties"], f"{prefix}{name}.")
            elif spec.get("type") not in FIELD_TYPES:
                raise _bad(f"No handler for type [{spec.get('type')}] declared on field [{prefix}{name}]",
                           "mapper_parsing_exception")

    def _mapping(self, index: Index, path: str) -> dict[str, Any] | None:
        properties, spec = index.properties, None
        for part in path.split("."):
            spec = properties.get(part)
            if spec is None:
                return None
            properties = spec.get("properties", {})
        return spec

    def _field_kind(self, index: Index, path: str) -> tuple[str, str]:
        """The source path and how it is searched: "text", "keyword", "exact" (numbers), or another type."""
        spec = self._mapping(index, path)
        if spec is not None:
            kind = spec.get("type", "object")
            return path, {"long": "exact", "integer": "exact", "float": "exact", "double": "exact",
                          "boolean": "exact"}.get(kind, kind)
        if path.endswith(".keyword"):  # the keyword sub-field that dynamic mapping adds to strings
            parent = path[: -len(".keyword")]
            if self._mapping(index, parent) is None:
                return parent, "keyword"
        return path, "dynamic"

    def _bulk(self, default_index: str | None, body: Any, params: dict[str, str]) -> dict[str, Any]:
        self._check_params(params, {"refresh"})
        if not isinstance(body, list) or len(body) % 2:
            raise _bad("the bulk body must be pairs of action and document lines", "illegal_argument_exception")
        items = []
        for action, source in zip(body[::2], body[1::2]):
            if list(action) != ["index"]:
                raise _bad(f"the fake Elasticsearch handles only [index] bulk actions, got {list(action)}",
                           "illegal_argument_exception")
            meta = action["index"]
            name = meta.get("_index", default_index)
            doc_id = str(meta.get("_id") or uuid.uuid4())
            if name is None:
                raise _bad("index is missing", "action_request_validation_exception")
            index = self.indices.setdefault(name, Index(name))
            if meta.get("_id") == "":
                # The server refuses the item as it routes it (after creating a missing index), and only that item.
                items.append({"index": {"_index": name, "_id": "", "status": 400, "error": {
                    "type": "illegal_argument_exception", "reason": "if _id is specified it must not be empty"}}})
                continue
            item: dict[str, Any] = {"_index": name, "_id": doc_id}
            try:
                self._check_document(index, source)
            except EsError as error:
                item.update(status=400, error=error.body()["error"])
                del item["error"]["root_cause"]  # bulk items report the error without its root causes
            else:
                created = doc_id not in index.docs
                index.docs[doc_id] = source
                item.update(result="created" if created else "updated", status=201 if created else 200)
            items.append({"index": item})
        return {"took": 1, "errors": any("error" in i["index"] for i in items), "items": items}

    def _check_document(self, index: Index, source: dict[str, Any]) -> None:
        for path in self._vector_fields(index.properties):
            for vector in [v for v in [self._raw(source, path)] if v is not None]:
                spec = self._mapping(index, path)
                if not isinstance(vector, list) or not all(isinstance(x, (int, float)) for x in vector):
                    raise _bad(f"failed to parse field [{path}] of type [dense_vector]", "document_parsing_exception")
                if spec.get("dims") is None:
                    spec["dims"] = len(vector)
                if len(vector) != spec["dims"]:
                    raise _bad(
                        f"The [dense_vector] field [{path}] in doc has a different number of dimensions "
                        f"[{len(vector)}] than defined in the mapping [{spec['dims']}]",
                        "document_parsing_exception",
                    )
                problem = vector_magnitude_error(spec.get("similarity", "cosine"), vector)
                if problem is not None:
                    raise EsError(400, "document_parsing_exception", f"failed to parse: {problem}",
                                  caused_by={"type": "illegal_argument_exception", "reason": problem})

    def _vector_fields(self, properties: dict[str, Any], prefix: str = "") -> list[str]:
        found = []
        for name, spec in properties.items():
            if spec.get("type") == "dense_vector":
                found.append(prefix + name)
            elif "properties" in spec:
                found.extend(self._vector_fields(spec["properties"], f"{prefix}{name}."))
        return found

    @staticmethod
    def _raw(source: dict[str, Any], path: str) -> Any:
        value: Any = source
        for part in path.split("."):
            if not isinstance(value, dict) or part not in value:
                return None
            value = value[part]
        return value

    # ---- queries ----------------------------------------------------------------------------------------

    def _score(self, index: Index, query: dict[str, Any], source: dict[str, Any]) -> float | None:
        """The score of a document for a query, or none when it does not match."""
        if not isinstance(query, dict) or len(query) != 1:
            raise _bad(f"a query must be an object with one key, got {query!r}")
        (kind, spec), = query.items()
        if kind == "match_all":
            return 1.0
        if kind == "bool":
            return self._bool(index, spec, source)
        if kind == "multi_match":
            return self._multi_match(index, spec, source)
        if kind not in ("term", "terms", "match", "prefix") or not isinstance(spec, dict) or len(spec) != 1:
            raise _bad(f"unknown query [{kind}]" if kind not in ("term", "terms", "match", "prefix")
                       else f"[{kind}] query malformed, expected one field")
        (path, arg), = spec.items()
        return self._field_score(index, kind, path, arg, source)

    def _field_score(self, index: Index, kind: str, path: str, arg: Any, source: dict[str, Any]) -> float | None:
        source_path, field_kind = self._field_kind(index, path)
        values = values_at(source, source_path)
        analysed = field_kind in ("text", "dynamic")
        if kind == "terms":
            wanted = as_list(arg)
        elif kind in ("term", "prefix"):
            wanted = [arg.get("value") if isinstance(arg, dict) else arg]
        else:
            options = arg if isinstance(arg, dict) else {"query": arg}
            unknown = set(options) - {"query", "fuzziness", "operator"}
            if unknown:
                raise _bad(f"[match] query does not support {sorted(unknown)}")
            return self._match(values, analysed, options)
        for value in values:
            if not isinstance(value, str) or not analysed:
                candidates = [value]
            else:
                candidates = tokens(value)
            for candidate in candidates:
                for want in wanted:
                    if kind == "prefix" and isinstance(candidate, str) and candidate.startswith(str(want)):
                        return 1.0
                    if kind != "prefix" and (candidate == want or (not isinstance(candidate, str)
                                                                   and str(candidate).lower() == str(want).lower())):
                        return 1.0
        return None

    @staticmethod
    def _match(values: list[Any], analysed: bool, options: dict[str, Any]) -> float | None:
        query_terms = tokens(options["query"]) if analysed else [str(options["query"])]
        doc_terms = [t for v in values for t in (tokens(v) if analysed else [str(v)])]
        matched = 0
        for term in query_terms:
            edits = allowed_edits(options.get("fuzziness"), term)
            if any(edit_distance(term, d) <= edits if edits else term == d for d in doc_terms):
                matched += 1
        if options.get("operator", "or").lower() == "and" and matched < len(query_terms):
            return None
        return float(matched) if matched else None

    def _multi_match(self, index: Index, spec: dict[str, Any], source: dict[str, Any]) -> float | None:
        unknown = set(spec) - {"query", "type", "fields", "fuzzy_transpositions"}
        if unknown or spec.get("type", "best_fields") != "bool_prefix":
            raise _bad(f"the fake Elasticsearch handles only [multi_match] of type [bool_prefix], got {spec!r}")
        terms = tokens(spec["query"])
        best = None
        for path in as_list(spec.get("fields", [])):
            score = 0.0
            for position, term in enumerate(terms):
                kind = "prefix" if position == len(terms) - 1 else "term"
                if self._field_score(index, kind, path, term, source) is not None:
                    score += 1.0
            if score and (best is None or score > best):
                best = score
        return best

    def _bool(self, index: Index, spec: dict[str, Any], source: dict[str, Any]) -> float | None:
        unknown = set(spec) - {"must", "should", "filter", "must_not", "minimum_should_match"}
        if unknown:
            raise _bad(f"[bool] query does not support {sorted(unknown)}")
        score = 0.0
        for clause in as_list(spec.get("must", [])):
            part = self._score(index, clause, source)
            if part is None:
                return None
            score += part
        for clause in as_list(spec.get("filter", [])):
            if self._score(index, clause, source) is None:
                return None
        for clause in as_list(spec.get("must_not", [])):
            if self._score(index, clause, source) is not None:
                return None
        should = [self._score(index, clause, source) for clause in as_list(spec.get("should", []))]
        hits = [s for s in should if s is not None]
        needed = spec.get("minimum_should_match", 0 if ("must" in spec or "filter" in spec) else 1)
        if should and len(hits) < int(needed):
            return None
        return score + sum(hits) or 1.0

    # ---- search -----------------------------------------------------------------------------------------

    @staticmethod
    def _check_search_body(body: dict[str, Any]) -> None:
        """Refuses what the server refuses while it parses a search body, in the order it finds it."""
        # The server words the two refusals differently.
        start, size = body.get("from"), body.get("size")
        if isinstance(start, int) and start < 0:
            raise _invalid(f"[from] parameter cannot be negative but was [{start}]")
        if isinstance(size, int) and size < 0:
            raise _invalid(f"[size] parameter cannot be negative, found [{size}]")
        for name, spec in (body.get("aggs") or body.get("aggregations") or {}).items():
            terms_size = spec.get("terms", {}).get("size") if isinstance(spec, dict) else None
            if isinstance(terms_size, int) and terms_size <= 0:
                raise _field_parse_failure("terms", "size",
                                           f"[size] must be greater than 0. Found [{terms_size}] in [{name}]")
        for spec in (body.get("suggest") or {}).values():
            completion = spec.get("completion") if isinstance(spec, dict) else None
            completion_size = completion.get("size") if isinstance(completion, dict) else None
            if isinstance(completion_size, int) and completion_size <= 0:
                raise _field_parse_failure("completion", "size", "size must be positive")
        # The kNN section is checked once the whole body is read.
        for knn in as_list(body.get("knn", [])):
            k, candidates = knn.get("k"), knn.get("num_candidates")
            if isinstance(k, int) and k < 1:
                raise _invalid("[k] must be greater than 0")
            if isinstance(candidates, int) and isinstance(k, int) and candidates < k:
                raise _invalid("[num_candidates] cannot be less than [k]")
            if isinstance(candidates, int) and candidates > NUM_CANDIDATES_LIMIT:
                raise _invalid(f"[num_candidates] cannot exceed [{NUM_CANDIDATES_LIMIT}]")

    def _search(self, index: Index, body: dict[str, Any], params: dict[str, str]) -> dict[str, Any]:
        self._check_params(params, {"_source_includes", "_source_excludes"})
        unknown = set(body) - {"query", "knn", "from", "size", "_source", "suggest", "aggs", "aggregations",
                               "highlight"}
        if unknown:
            raise _bad(f"the fake Elasticsearch does not handle the search keys {sorted(unknown)}")
        if "knn" in body and "query" in body:
            raise _bad("the fake Elasticsearch does not combine [knn] with [query]")
        start, size = body.get("from", 0), body.get("size", 10)
        # Each shard builds the query before it checks the result window; a kNN search runs a dfs phase first,
        # in which the window is checked before the kNN query is built.
        if "knn" in body:
            self._check_result_window(index, start, size, "dfs")
            scored = self._knn(index, body["knn"])
        else:
            query = body.get("query", {"match_all": {}})
            self._score(index, query, {})  # refuses a malformed query even on an empty index
            self._check_result_window(index, start, size, "query")
            scored = [(doc_id, s) for doc_id, source in index.docs.items()
                      if (s := self._score(index, query, source)) is not None]
            scored.sort(key=lambda pair: -pair[1])
        hits = []
        for doc_id, score in scored[start : start + size]:
            source = index.docs[doc_id]
            hit: dict[str, Any] = {"_index": index.name, "_id": doc_id, "_score": score}
            shown = self._filter_source(source, body.get("_source", True), params)
            if shown is not None:
                hit["_source"] = shown
            if "highlight" in body:
                highlight = self._highlight(index, body, source)
                if highlight:
                    hit["highlight"] = highlight
            hits.append(hit)
        response: dict[str, Any] = {
            "took": 1,
            "timed_out": False,
            "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
            "hits": {"total": {"value": len(scored), "relation": "eq"},
                     "max_score": max((s for _, s in scored), default=None), "hits": hits},
        }
        if "suggest" in body:
            response["suggest"] = {name: self._complete(index, name, spec, body)
                                   for name, spec in body["suggest"].items()}
        aggs = body.get("aggs", body.get("aggregations"))
        if aggs:
            response["aggregations"] = {name: self._terms(index, name, spec, [i for i, _ in scored])
                                        for name, spec in aggs.items()}
        return response

    @staticmethod
    def _check_result_window(index: Index, start: int, size: int, phase: str) -> None:
        window = start + size
        if window > index.max_result_window:
            raise _shard_failure(
                index.name,
                f"Result window is too large, from + size must be less than or equal to: [{index.max_result_window}] "
                f"but was [{window}]. See the scroll api for a more efficient way to request large data sets. "
                "This limit can be set by changing the [index.max_result_window] index level setting.",
                phase,
            )

    def _knn(self, index: Index, knn: dict[str, Any]) -> list[tuple[str, float]]:
        unknown = set(knn) - {"field", "query_vector", "k", "num_candidates", "filter"}
        if unknown:
            raise _bad(f"the fake Elasticsearch does not handle the knn keys {sorted(unknown)}")
        spec = self._mapping(index, knn.get("field", ""))
        if spec is None or spec.get("type") != "dense_vector":
            raise _bad(f"failed to create query: field [{knn.get('field')}] does not exist in the mapping",
                       "search_phase_execution_exception")
        k, vector = knn.get("k", 10), knn.get("query_vector")
        if not isinstance(vector, list) or len(vector) != spec.get("dims"):
            raise _bad(f"the query vector has a different number of dimensions [{len(vector or [])}] "
                       f"than the document vectors [{spec.get('dims')}]", "illegal_argument_exception")
        problem = vector_magnitude_error(spec.get("similarity", "cosine"), vector)
        if problem is not None:
            raise _shard_failure(index.name, problem, "dfs")  # each shard builds the kNN query in the dfs phase
        filters = as_list(knn.get("filter", []))
        for clause in filters:
            self._score(index, clause, {})
        scored = []
        for doc_id, source in index.docs.items():
            stored = self._raw(source, knn["field"])
            if stored is None or any(self._score(index, f, source) is None for f in filters):
                continue
            scored.append((doc_id, similarity_score(spec.get("similarity", "cosine"), vector, stored)))
        scored.sort(key=lambda pair: -pair[1])
        return scored[:k]

    @staticmethod
    def _filter_source(source: dict[str, Any], wanted: Any, params: dict[str, str]) -> dict[str, Any] | None:
        if wanted is False:
            return None
        includes = params["_source_includes"].split(",") if "_source_includes" in params else []
        excludes = params["_source_excludes"].split(",") if "_source_excludes" in params else []
        if isinstance(wanted, dict):
            includes += as_list(wanted.get("includes", []))
            excludes += as_list(wanted.get("excludes", []))
        elif isinstance(wanted, (list, str)):
            includes += as_list(wanted)
        return {key: value for key, value in source.items()
                if (not includes or key in includes) and key not in excludes}

    # ---- highlight, completion, aggregations -----------------------------------------------------------

    def _highlight(self, index: Index, body: dict[str, Any], source: dict[str, Any]) -> dict[str, list[str]]:
        spec = body["highlight"]
        unknown = set(spec) - {"fields", "pre_tags", "post_tags"}
        if unknown:
            raise _bad(f"the fake Elasticsearch does not handle the highlight keys {sorted(unknown)}")
        pre, post = as_list(spec.get("pre_tags", ["<em>"]))[0], as_list(spec.get("post_tags", ["</em>"]))[0]
        result = {}
        for path in spec.get("fields", {}):
            matchers = self._term_matchers(index, body.get("query", {}), path)
            fragments = []
            for value in values_at(source, path):
                for sentence in re.split(r"(?<=[.!?])\s+", str(value).strip()):
                    marked, hit = [], False
                    for piece in re.split(r"(\w+)", sentence):
                        if piece and re.fullmatch(r"\w+", piece) and any(m(piece.lower()) for m in matchers):
                            marked.append(f"{pre}{piece}{post}")
                            hit = True
                        else:
                            marked.append(piece)
                    if hit:
                        fragments.append("".join(marked))
            if fragments:
                result[path] = fragments[:5]
        return result

    def _term_matchers(self, index: Index, query: dict[str, Any], path: str) -> list:
        """Token tests for the terms that a query looks for in one field (for highlighting)."""
        if not isinstance(query, dict) or len(query) != 1:
            return []
        (kind, spec), = query.items()
        if kind == "bool":
            clauses = [c for key in ("must", "should", "filter") for c in as_list(spec.get(key, []))]
            return [m for c in clauses for m in self._term_matchers(index, c, path)]
        if kind == "multi_match":
            if path not in as_list(spec.get("fields", [])):
                return []
            terms = tokens(spec["query"])
            return [(lambda t, w=w: t == w) for w in terms[:-1]] + [(lambda t, w=w: t.startswith(w)) for w in terms[-1:]]
        if kind not in ("term", "terms", "match", "prefix") or path not in spec:
            return []
        arg = spec[path]
        if kind == "prefix":
            value = str(arg.get("value") if isinstance(arg, dict) else arg)
            return [lambda t: t.startswith(value)]
        if kind == "match":
            options = arg if isinstance(arg, dict) else {"query": arg}
            return [(lambda t, w=w, e=allowed_edits(options.get("fuzziness"), w): edit_distance(w, t) <= e)
                    for w in tokens(options["query"])]
        return [(lambda t, w=str(w).lower(): t == w) for w in as_list(arg.get("value") if kind == "term"
                                                                      and isinstance(arg, dict) else arg)]

    def _complete(self, index: Index, name: str, spec: dict[str, Any], body: dict[str, Any]) -> list[dict]:
        if set(spec) - {"prefix", "completion"} or "completion" not in spec:
            raise _bad(f"the fake Elasticsearch handles only completion suggesters with a prefix, got {spec!r}")
        prefix, completion = str(spec.get("prefix", "")), spec["completion"]
        unknown = set(completion) - {"field", "size", "skip_duplicates", "fuzzy", "contexts"}
        if unknown:
            raise _bad(f"[completion] does not support {sorted(unknown)}")
        path = completion.get("field", "")
        mapping = self._mapping(index, path)
        if mapping is None or mapping.get("type") != "completion":
            raise _bad(f"Field [{path}] is not a completion suggest field", "illegal_argument_exception")
        wanted = self._query_contexts(mapping, completion.get("contexts"))
        fuzzy = completion.get("fuzzy")
        fuzzy = {} if fuzzy is True else fuzzy
        needle = prefix.lower()
        options = []
        for doc_id, source in index.docs.items():
            best = None
            for entry in as_list(self._raw(source, path) if self._raw(source, path) is not None else []):
                entry = entry if isinstance(entry, dict) else {"input": entry}
                if wanted is not None and not self._has_context(mapping, entry, source, wanted):
                    continue
                for text in as_list(entry.get("input", [])):
                    exact = _completes(str(text).lower(), needle, fuzzy)
                    if exact is not None:
                        rank = (exact, float(entry.get("weight", 1)))
                        if best is None or rank > best[0]:
                            best = (rank, str(text))
            if best is not None:
                shown = self._filter_source(source, body.get("_source", True), {})
                options.append({"text": best[1], "_index": index.name, "_id": doc_id, "_score": best[0][1],
                                **({"_source": shown} if shown is not None else {}), "rank": best[0]})
        # exact prefix matches rank above fuzzy ones, then by weight
        options.sort(key=lambda option: (-option["rank"][0], -option["rank"][1], option["text"]))
        for option in options:
            del option["rank"]
        if completion.get("skip_duplicates"):
            seen: set[str] = set()
            options = [o for o in options if not (o["text"] in seen or seen.add(o["text"]))]
        return [{"text": prefix, "offset": 0, "length": len(prefix), "options": options[: completion.get("size", 5)]}]

    @staticmethod
    def _query_contexts(mapping: dict[str, Any], contexts: Any) -> dict[str, set[str]] | None:
        if contexts is None:
            return None
        declared = {c["name"]: c for c in mapping.get("contexts", [])}
        if not declared:
            raise _bad("suggester [completion] doesn't expect any context", "illegal_argument_exception")
        if not isinstance(contexts, dict):
            raise _bad(f"[contexts] must be an object, got {contexts!r}")
        wanted = {}
        for name, values in contexts.items():
            if name not in declared:
                raise _bad(f"Unknown context name [{name}], must be one of {sorted(declared)}",
                           "illegal_argument_exception")
            wanted[name] = {str(v.get("context") if isinstance(v, dict) else v) for v in as_list(values)}
        return wanted

    def _has_context(self, mapping: dict[str, Any], entry: dict[str, Any], source: dict[str, Any],
                     wanted: dict[str, set[str]]) -> bool:
        for context in mapping.get("contexts", []):
            name = context["name"]
            if name not in wanted:
                continue
            if "path" in context:
                present = values_at(source, context["path"])
            else:
                present = as_list((entry.get("contexts") or {}).get(name, []))
            if wanted[name] & {str(v) for v in present}:
                return True
        return False

    def _terms(self, index: Index, name: str, spec: dict[str, Any], doc_ids: list[str]) -> dict[str, Any]:
        if set(spec) != {"terms"} or set(spec["terms"]) - {"field", "size"}:
            raise _bad(f"the fake Elasticsearch handles only [terms] aggregations, got [{name}]: {spec!r}")
        path, kind = self._field_kind(index, spec["terms"]["field"])
        if kind in ("dynamic", "keyword") and self._mapping(index, spec["terms"]["field"]) is None:
            # Not mapped: dynamic mapping made a field of it only if some document holds a value there.
            found = [value for source in index.docs.values() for value in values_at(source, path)]
            if not found:
                return {"doc_count_error_upper_bound": 0, "sum_other_doc_count": 0, "buckets": []}
            if kind == "dynamic" and not any(isinstance(value, str) for value in found):
                kind = "exact"  # numbers and booleans are mapped as such, and aggregate
        if kind in ("text", "dynamic", "completion", "dense_vector"):
            raise _bad(f"Fielddata is disabled on [{spec['terms']['field']}] in [{index.name}]. Text fields are "
                       "not optimised for operations that require per-document field data like aggregations",
                       "illegal_argument_exception")
        counts: dict[Any, int] = {}
        for doc_id in doc_ids:
            for value in set(map(json.dumps, values_at(index.docs[doc_id], path))):
                counts[json.loads(value)] = counts.get(json.loads(value), 0) + 1
        ordered = sorted(counts.items(), key=lambda pair: (-pair[1], str(pair[0])))
        size = spec["terms"].get("size", 10)
        return {"doc_count_error_upper_bound": 0, "sum_other_doc_count": sum(c for _, c in ordered[size:]),
                "buckets": [{"key": key, "doc_count": count} for key, count in ordered[:size]]}

    # ---- delete by query --------------------------------------------------------------------------------

    @staticmethod
    def _check_delete_by_query(body: dict[str, Any], params: dict[str, str]) -> None:
        unhandled = sorted((set(params) | set(body)) & DELETE_BY_QUERY_UNHANDLED)
        if unhandled:
            raise _bad(f"the fake Elasticsearch does not handle {unhandled} in delete by query",
                       "illegal_argument_exception")
        FakeElasticsearch._check_params(params, DELETE_BY_QUERY_PARAMS)
        unknown = sorted(set(body) - {"query", "max_docs"})
        if unknown:
            raise _bad(f"the fake Elasticsearch does not handle the delete by query keys {unknown}")
        if "query" not in body:
            raise _bad("the fake Elasticsearch handles only delete by query with a [query] in the body")
        max_docs = body.get("max_docs")
        if max_docs is not None and not isinstance(max_docs, int):
            raise _bad("[delete_by_query] failed to parse field [max_docs]", "x_content_parse_exception")
        # The server takes max_docs out of the body before it parses the rest, and its setter refuses the value
        # at once, so the refusal is not wrapped in a parse failure; slices count 1 at that point.
        if max_docs is not None and max_docs < 0:
            raise _invalid(f"[max_docs] parameter cannot be negative, found [{max_docs}]")
        if max_docs == 0:
            raise _invalid("[max_docs] should be >= [slices]")

    def _delete_by_query(self, index: Index, body: dict[str, Any], params: dict[str, str]) -> dict[str, Any]:
        self._score(index, body["query"], {})
        doomed = [doc_id for doc_id, source in index.docs.items()
                  if self._score(index, body["query"], source) is not None]
        for limit in (body.get("max_docs"), params.get("terminate_after")):
            if limit is not None:
                doomed = doomed[: int(limit)]
        for doc_id in doomed:
            del index.docs[doc_id]
        if params.get("wait_for_completion") == "false":
            # The server answers with the task that runs the deletion; here it has already run.
            return {"task": f"fake-node:{len(self.requests)}"}
        return {"took": 1, "timed_out": False, "total": len(doomed), "deleted": len(doomed), "batches": 1,
                "version_conflicts": 0, "noops": 0, "failures": []}


def _completes(text: str, prefix: str, fuzzy: dict[str, Any] | None) -> int | None:
    """1 when the text starts with the prefix, 0 when it does so within the fuzziness, else none."""
    if text.startswith(prefix):
        return 1
    if fuzzy is None or len(prefix) < int(fuzzy.get("min_length", 3)):
        return None
    edits = allowed_edits(fuzzy.get("fuzziness", "AUTO"), prefix)
    keep = int(fuzzy.get("prefix_length", 1))
    if text[:keep] != prefix[:keep]:
        return None
    near = any(edit_distance(prefix, text[:n]) <= edits
               for n in range(max(0, len(prefix) - edits), len(prefix) + edits + 1))
    return 0 if near else None


def similarity_score(similarity: str, query: list[float], stored: list[float]) -> float:
    """The kNN score that Elasticsearch gives for each vector similarity."""
    dot = sum(a * b for a, b in zip(query, stored))
    if similarity == "cosine":
        norms = math.sqrt(sum(a * a for a in query)) * math.sqrt(sum(b * b for b in stored))
        return (1.0 + dot / norms) / 2.0 if norms else 0.0
    if similarity == "dot_product":
        return (1.0 + dot) / 2.0
    if similarity == "l2_norm":
        return 1.0 / (1.0 + sum((a - b) ** 2 for a, b in zip(query, stored)))
    if similarity == "max_inner_product":
        return 1.0 / (1.0 - dot) if dot < 0 else dot + 1.0
    raise _bad(f"unknown similarity [{similarity}]", "illegal_argument_exception")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_state: FakeElasticsearch

    def log_message(self, format: str, *args: Any) -> None:  # keep test output quiet
        pass

    def _serve(self) -> None:
        split = urlsplit(self.path)
        params = dict(parse_qsl(split.query, keep_blank_values=True))
        compat = "vnd.elasticsearch" in (self.headers.get("Accept") or "")
        try:
            body = self._read_body()
            status, payload = self.server_state.handle(self.command, split.path, params, body)
        except EsError as error:
            status, payload = error.status, error.body()
        except Exception as error:  # a fault of the double itself: report it, never pretend success
            status, payload = 500, EsError(500, "fake_internal_error", repr(error)).body()
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("X-Elastic-Product", "Elasticsearch")
        self.send_header("Content-Type", "application/vnd.elasticsearch+json;compatible-with=8" if compat
                         else "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _read_body(self) -> Any:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if not raw:
            return None
        media_type = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        try:
            if media_type in JSON_TYPES:
                return json.loads(raw)
            if media_type in NDJSON_TYPES:
                return [json.loads(line) for line in raw.splitlines() if line.strip()]
        except ValueError as error:
            raise _bad(f"failed to parse the request body: {error}", "x_content_parse_exception") from None
        raise EsError(406, "media_type_header_exception", f"Content-Type header [{media_type}] is not supported")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _serve
