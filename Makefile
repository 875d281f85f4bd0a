# make        install missing dependencies, build the module and install it into .venv (.venv/bin/tarn)
# make test   install dependencies, build, run the C++ and Python tests
# make demo   set everything up and run the example job against a local control plane
# make sanitize  the C++ and Python tests again under AddressSanitizer and UBSan (after make test)
# make sanitize-pytest  the sanitized Python suite alone (ARGS=tests/test_init.py picks part of it)
# make hold-check  the Python suite with a fiber hold limit, its holds listed by place (not part of test)
SHELL := /bin/bash
BUILD := build/cmake
VENV := .venv
PY := $(VENV)/bin/python
export TZ := UTC

.PHONY: all deps build install test ctest pytest run-pytest sanitize sanitize-build sanitize-ctest sanitize-pytest \
  hold-check demo bench clean

all: deps
	@$(MAKE) --no-print-directory install

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

$(VENV)/bin/python:
	/usr/bin/python3 -m venv --system-site-packages $(VENV)

install: build $(VENV)/bin/python
	$(PY) -m pip install --no-build-isolation --no-deps --no-index --disable-pip-version-check -q .

ctest: build
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

pytest: install
	@$(MAKE) --no-print-directory run-pytest

# The Python suite against what .venv holds now, without installing first.
run-pytest:
	env -u http_proxy -u https_proxy -u grpc_proxy -u HTTP_PROXY -u HTTPS_PROXY \
	  no_proxy=127.0.0.1,localhost $(PY) -m pytest -q -p no:cacheprovider tests

test: deps
	@$(MAKE) --no-print-directory install
	@status=0; \
	  $(MAKE) --no-print-directory ctest || status=1; \
	  $(MAKE) --no-print-directory run-pytest || status=1; \
	  exit $$status

# The tests again against a build whose every object carries AddressSanitizer
# and UndefinedBehaviorSanitizer, in a folder of its own: the C++ tests, then
# the Python suite against a sanitized module in an environment of its own
# (the interpreter is not sanitized, so the runtime is preloaded into it and
# every process it starts). Any report fails the run: UBSan does not recover,
# ASan halts, LSan checks the C++ tests for leaks at exit (not the interpreter,
# which keeps its memory on purpose), and a report from any process of the
# Python suite lands in $(ASAN_BUILD)/reports. Line tables (-g1) are all a
# report's stack needs, and build a quarter faster than full debug information.
ASAN_BUILD := build/asan
ASAN_VENV := $(ASAN_BUILD)/venv
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
ASAN_CHECKS := detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
UBSAN_OPTIONS_ := print_stacktrace=1:halt_on_error=1

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_C_FLAGS="$(SANITIZE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" >/dev/null

$(ASAN_VENV)/bin/python:
	/usr/bin/python3 -m venv --system-site-packages $(ASAN_VENV)

sanitize-build: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)

sanitize-ctest: sanitize-build
	cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_CHECKS) UBSAN_OPTIONS=$(UBSAN_OPTIONS_) \
	  ctest --output-on-failure -j$$(nproc)

sanitize: sanitize-ctest
	@$(MAKE) --no-print-directory sanitize-pytest

# The sanitized Python suite alone (ARGS goes to pytest, default: tests).
# tests/conftest.py hands TARN_TEST_PRELOAD on as the LD_PRELOAD of every
# process the suite starts, the kit's among them. pytest itself runs twice:
# without the runtime, since its fake servers run on threads and this runtime
# takes no lock around fork(), so a terminal test's fork could leave the child
# waiting for ever on an allocator lock that one of those threads held; then
# with it, for the modules that load the kit into pytest itself and fork
# nothing. A pass with nothing to run (exit 5) is no failure.
sanitize-pytest: sanitize-build $(ASAN_VENV)/bin/python
	TARN_BUILD_DIR=$(CURDIR)/$(ASAN_BUILD) $(ASAN_VENV)/bin/python -m pip install \
	  --no-build-isolation --no-deps --no-index --disable-pip-version-check -q .
	rm -rf $(ASAN_BUILD)/reports && mkdir -p $(ASAN_BUILD)/reports
	@status=0; runtime="$$($(CXX) -print-file-name=libasan.so) $$(readlink -f $$($(CXX) -print-file-name=libstdc++.so))"; \
	  for preload in "" "$$runtime"; do \
	    env -u http_proxy -u https_proxy -u grpc_proxy -u HTTP_PROXY -u HTTPS_PROXY -u LD_PRELOAD \
	    no_proxy=127.0.0.1,localhost TARN_VENV=$(CURDIR)/$(ASAN_VENV) TARN_BUILD_DIR=$(CURDIR)/$(ASAN_BUILD) \
	    TARN_TEST_PRELOAD="$$runtime" $${preload:+LD_PRELOAD="$$preload"} \
	    ASAN_OPTIONS=$(ASAN_CHECKS):detect_leaks=0:log_path=$(CURDIR)/$(ASAN_BUILD)/reports/asan \
	    UBSAN_OPTIONS=$(UBSAN_OPTIONS_):log_path=$(CURDIR)/$(ASAN_BUILD)/reports/ubsan \
	    $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider $(or $(ARGS),tests); \
	    rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ] || status=1; \
	  done; \
	  if [ -n "$$(ls -A $(ASAN_BUILD)/reports)" ]; then \
	    cat $(ASAN_BUILD)/reports/*; echo "sanitizer reports in $(ASAN_BUILD)/reports" >&2; status=1; \
	  fi; \
	  exit $$status

# The Python suite run with TARN_FIBER_HOLD_LIMIT_MS, every hold the kit
# reports listed by place with how much of it was CPU time; not part of test
# or CI. HOLD_LIMIT_MS sets the limit, ARGS goes to pytest (default: tests).
HOLD_LIMIT_MS ?= 100
hold-check: install
	scripts/hold-check --limit-ms $(HOLD_LIMIT_MS) $(ARGS)

demo: deps install
	@scripts/demo

bench: install
	@for b in bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build $(VENV) *.egg-info
