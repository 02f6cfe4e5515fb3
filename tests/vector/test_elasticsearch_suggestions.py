"""Autocomplete, autosuggest and shingles of the Elasticsearch store, against the double."""

from __future__ import annotations

import logging

import pytest
from elasticsearch import Elasticsearch
from elasticsearch.helpers import bulk

from tovu_datastore.vector_data_store import ElasticsearchVectorDataStore

EXCLUDED = {"excludes": ["vector", "metadata"]}
TITLES = [
    ("Machine learning basics", "ml", "en"),
    ("Machine learning basics", "ml", "en"),
    ("Machine translation. Neural machine models work well.", "nlp", "en"),
    ("Machina ex deo", "myth", "la"),
    ("Macro economics", "economics", "en"),
]


@pytest.fixture
def titles(fake_es, embedder) -> ElasticsearchVectorDataStore:
    """A store over an index "titles" whose owner mapped a text, a keyword and a completion field."""
    client = Elasticsearch(fake_es.url)
    client.indices.create(
        index="titles",
        mappings={
            "properties": {
                "title": {"type": "text"},
                "category": {"type": "keyword"},
                "title_suggest": {"type": "completion", "contexts": [{"name": "lang", "type": "category"}]},
            }
        },
    )
    bulk(
        client,
        [
            {
                "_index": "titles",
                "_id": str(number),
                "title": title,
                "category": category,
                "title_suggest": {"input": [title], "contexts": {"lang": [lang]}},
                "metadata": {"n": number},
            }
            for number, (title, category, lang) in enumerate(TITLES)
        ],
    )
    store = ElasticsearchVectorDataStore("titles", embedder, url=fake_es.url)
    fake_es.requests.clear()
    return store


def store_lines(caplog) -> list[str]:
    return [record.getMessage() for record in caplog.records if record.name == "ElasticsearchVectorDataStore"]


def last_body(fake_es) -> dict:
    return fake_es.searches("titles")[-1].body


class TestAutocomplete:
    async def test_sends_the_completion_request_and_returns_the_option_texts(self, fake_es, titles):
        found = await titles.autocomplete("mach", "title_suggest")

        assert last_body(fake_es) == {
            "_source": EXCLUDED,
            "suggest": {
                "title_suggest_suggestion": {
                    "prefix": "mach",
                    "completion": {
                        "field": "title_suggest",
                        "fuzzy": {"fuzziness": 1, "min_length": 3},
                        "size": 20,
                        "skip_duplicates": True,
                    },
                }
            },
        }
        # exact prefixes first; "Macro" is one edit away from "mach"
        assert found == ["Machina ex deo", "Machine learning basics", TITLES[2][0], "Macro economics"]

    async def test_a_filter_becomes_the_completion_contexts(self, fake_es, titles):
        found = await titles.autocomplete(
            "mac", "title_suggest", size=5, fuzzy_tolerance=2, min_prefix_length=4, filter_query={"lang": ["la"]}
        )

        completion = last_body(fake_es)["suggest"]["title_suggest_suggestion"]["completion"]
        assert list(completion) == ["field", "fuzzy", "size", "skip_duplicates", "contexts"]
        assert completion["contexts"] == {"lang": ["la"]}
        assert (completion["fuzzy"], completion["size"]) == ({"fuzziness": 2, "min_length": 4}, 5)
        assert found == ["Machina ex deo"]

    @pytest.mark.parametrize("empty_filter", [None, {}])
    async def test_an_empty_query_is_sent_and_an_empty_filter_left_out(self, fake_es, titles, empty_filter):
        found = await titles.autocomplete("", "title_suggest", size=2, filter_query=empty_filter)

        suggestion = last_body(fake_es)["suggest"]["title_suggest_suggestion"]
        assert suggestion["prefix"] == ""
        assert "contexts" not in suggestion["completion"]
        assert len(found) == 2


class TestAutosuggest:
    async def test_sends_the_bool_prefix_request_and_returns_the_bucket_keys(self, fake_es, titles):
        found = await titles.autosuggest("machine le", ["title"], "category")

        assert last_body(fake_es) == {
            "_source": EXCLUDED,
            "query": {
                "bool": {
                    "must": [
                        {
                            "bool": {
                                "must": {
                                    "multi_match": {
                                        "query": "machine le",
                                        "type": "bool_prefix",
                                        "fields": ["title"],
                                        "fuzzy_transpositions": True,
                                    }
                                }
                            }
                        }
                    ]
                }
            },
            "aggs": {"unique_titles": {"terms": {"field": "category", "size": 20}}},
        }
        assert found == ["ml", "nlp"]  # two documents say "ml", one "nlp"

    async def test_a_filter_is_the_second_must_clause(self, fake_es, titles):
        only_nlp = {"term": {"category": "nlp"}}

        found = await titles.autosuggest("machine", ["title"], "category", size=3, filter_query=only_nlp)

        body = last_body(fake_es)
        assert body["query"]["bool"]["must"][1] == only_nlp
        assert body["aggs"]["unique_titles"]["terms"]["size"] == 3
        assert found == ["nlp"]


class TestShingles:
    async def test_sends_the_highlight_request_and_returns_distinct_fragments(self, fake_es, titles):
        found = await titles.shingles("machin", "title")

        assert last_body(fake_es) == {
            "size": 20,
            "query": {
                "bool": {
                    "must": [
                        {
                            "bool": {
                                "should": [
                                    {"prefix": {"title": {"value": "machin"}}},
                                    {"match": {"title": {"query": "machin", "fuzziness": "AUTO"}}},
                                ],
                                "minimum_should_match": 1,
                            }
                        }
                    ]
                }
            },
            "highlight": {"fields": {"title": {}}, "pre_tags": [""], "post_tags": [""]},
        }
        # the first title is held by two documents and listed once
        assert sorted(found) == [
            "Machina ex deo",
            "Machine learning basics",
            "Machine translation.",
            "Neural machine models work well.",
        ]

    async def test_a_filter_is_the_second_must_clause(self, fake_es, titles):
        only_myth = {"term": {"category": "myth"}}

        found = await titles.shingles("machin", "title", size=1, filter_query=only_myth)

        body = last_body(fake_es)
        assert (body["size"], body["query"]["bool"]["must"][1]) == (1, only_myth)
        assert found == ["Machina ex deo"]


@pytest.mark.parametrize("operation", ["autosuggest", "shingles"])
class TestShortQueries:
    @pytest.mark.parametrize(("query", "min_length"), [("ma", 3), ("  ma  ", 3), ("", 0), ("abcd", 5)])
    async def test_too_short_queries_send_nothing(self, fake_es, titles, caplog, operation, query, min_length):
        with caplog.at_level(logging.DEBUG):
            found = await call(titles, operation, query, min_length=min_length)

        assert found == []
        assert fake_es.requests == [] and store_lines(caplog) == []

    @pytest.mark.parametrize(("query", "min_length"), [("  mac  ", 3), ("   ", 0)])
    async def test_queries_that_pass_are_sent_unstripped(self, fake_es, titles, operation, query, min_length):
        await call(titles, operation, query, min_length=min_length)

        first_clause = last_body(fake_es)["query"]["bool"]["must"][0]["bool"]
        if operation == "autosuggest":
            assert first_clause["must"]["multi_match"]["query"] == query
        else:
            assert first_clause["should"][0]["prefix"]["title"]["value"] == query

    async def test_guard_failures_reach_the_caller(self, titles, operation):
        with pytest.raises(AttributeError):
            await call(titles, operation, 12345)
        with pytest.raises(TypeError):
            await call(titles, operation, "machine", min_length="3")


async def call(store: ElasticsearchVectorDataStore, operation: str, query, **kwargs) -> list[str]:
    if operation == "autocomplete":
        return await store.autocomplete(query, "title_suggest", **kwargs)
    if operation == "autosuggest":
        return await store.autosuggest(query, ["title"], "category", **kwargs)
    return await store.shingles(query, "title", **kwargs)


OPERATIONS = ["autocomplete", "autosuggest", "shingles"]


class TestFailures:
    @pytest.mark.parametrize("operation", OPERATIONS)
    async def test_no_suggestion_gives_an_empty_list_without_a_log_line(self, titles, caplog, operation):
        with caplog.at_level(logging.DEBUG):
            assert await call(titles, operation, "zzzzzz") == []
        assert store_lines(caplog) == []

    @pytest.mark.parametrize("operation", OPERATIONS)
    async def test_a_missing_index_is_logged_and_gives_an_empty_list(self, fake_es, embedder, caplog, operation):
        store = ElasticsearchVectorDataStore("absent", embedder, url=fake_es.url)

        with caplog.at_level(logging.ERROR):
            assert await call(store, operation, "machine") == []

        [record] = caplog.records
        assert (record.name, record.levelno) == ("ElasticsearchVectorDataStore", logging.ERROR)
        assert record.getMessage() == (
            f"Error during {operation}: NotFoundError(404, 'index_not_found_exception', 'no such index [absent]')"
        )

    @pytest.mark.parametrize(
        ("operation", "kwargs", "reason"),
        [
            ("autocomplete", {"field": "title"}, "Field [title] is not a completion suggest field"),
            ("autocomplete", {"field": "title_suggest", "filter_query": {"colour": ["red"]}}, "Unknown context"),
            ("autosuggest", {"search_fields": ["title"], "autocomplete_field": "title"}, "Fielddata is disabled"),
            # sizes the server refuses
            ("autocomplete", {"field": "title_suggest", "size": 0}, "size must be positive"),
            (
                "autosuggest",
                {"search_fields": ["title"], "autocomplete_field": "category", "size": 0},
                "[size] must be greater than 0. Found [0] in [unique_titles]",
            ),
            ("shingles", {"field": "title", "size": -1}, "[size] parameter cannot be negative, found [-1]"),
            (
                "shingles",
                {"field": "title", "size": 20_000},
                "Result window is too large, from + size must be less than or equal to: [10000] but was [20000].",
            ),
        ],
    )
    async def test_server_refusals_are_logged(self, titles, caplog, operation, kwargs, reason):
        with caplog.at_level(logging.ERROR):
            assert await getattr(titles, operation)("machine", **kwargs) == []

        [record] = caplog.records
        assert record.getMessage().startswith(f"Error during {operation}: BadRequestError(400, ")
        assert reason in record.getMessage()

    async def test_an_unmapped_aggregation_field_gives_no_suggestion_and_no_log_line(self, fake_es, titles, caplog):
        with caplog.at_level(logging.DEBUG):
            assert await titles.autosuggest("machine", ["title"], "not_mapped") == []

        assert "aggs" in last_body(fake_es)  # the search was made and answered with empty buckets
        assert store_lines(caplog) == []

    async def test_an_unreachable_server_is_logged_by_every_operation(self, embedder, closed_url, caplog):
        store = ElasticsearchVectorDataStore("titles", embedder, connection=Elasticsearch(closed_url))

        with caplog.at_level(logging.ERROR):
            for operation in OPERATIONS:
                assert await call(store, operation, "machine") == []

        messages = [record.getMessage() for record in caplog.records if record.levelno == logging.ERROR]
        assert [m.split(":")[0] for m in messages] == [f"Error during {op}" for op in OPERATIONS]
        assert all("ConnectionError" in m for m in messages)
