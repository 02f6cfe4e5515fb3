# Set-up and checks. `make demo` and `make test` are all a fresh machine needs.
SHELL := /bin/bash
.DEFAULT_GOAL := help

# Interpreter for the virtual environment: a 3.12 when one is installed (pyenv's or the system's),
# otherwise python3, which must be at least 3.11.
BASE_PYTHON ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.12*/bin/python3.12) $(shell command -v python3.12 2>/dev/null) $(shell command -v python3 2>/dev/null))
VENV := .venv
PY := $(VENV)/bin/python
EXTRAS := fuzzy,redis,chroma,chroma-pysqlite3,elasticsearch,graph,sql
PIP_INSTALL := $(PY) -m pip install --quiet --disable-pip-version-check -c constraints.txt
# On a fresh machine the first install step says how long the whole install takes; the later steps say nothing.
FRESH := $(if $(wildcard $(VENV)/.created),,yes)
# The servers the benchmarks use (the Chroma benchmark runs in memory).
BENCH_SERVICES := redis,postgres,neo4j

.PHONY: help demo test install install-test bench clean

help:
	@echo "make demo   - create .venv, install, and run a short tour of the stores"
	@echo "make test   - install the test tools, start the test servers and run the whole suite"
	@echo "make bench  - install the test tools, start the servers the benchmarks use and run the benchmarks"

$(VENV)/.created:
	@echo "Creating $(VENV) and installing the package with its extras (one to two minutes on a fresh machine)"
	@$(BASE_PYTHON) -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else "Python 3.11 or newer is needed, found " + sys.version.split()[0])'
	$(BASE_PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --disable-pip-version-check --upgrade "pip>=24"
	touch $@

$(VENV)/.installed: $(VENV)/.created pyproject.toml constraints.txt platform/tovu_core/pyproject.toml platform/tovu_inference/pyproject.toml
	$(if $(FRESH),,@echo "Installing the package with its extras into $(VENV) (up to two minutes)")
	$(PIP_INSTALL) -e platform/tovu_core -e platform/tovu_inference -e ".[$(EXTRAS)]"
	touch $@

$(VENV)/.installed-test: $(VENV)/.installed
	$(if $(FRESH),,@echo "Installing the test tools into $(VENV)")
	$(PIP_INSTALL) -e ".[$(EXTRAS),test]"
	touch $@

install: $(VENV)/.installed

install-test: $(VENV)/.installed-test

demo: install
	$(PY) -m demo

test: install-test
	$(PY) -m tests.support.services -- $(PY) -m pytest $(PYTEST_ARGS)

bench: install-test
	$(PY) -m tests.support.services --only $(BENCH_SERVICES) -- $(PY) -m benchmarks

clean:
	rm -rf $(VENV) .pytest_cache build *.egg-info
