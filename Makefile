# make        build the module and install it into .venv (.venv/bin/tarn)
# make test   install dependencies, build, run the C++ and Python tests
# make demo   set everything up and run the example job against a local control plane
SHELL := /bin/bash
BUILD := build/cmake
VENV := .venv
PY := $(VENV)/bin/python
export TZ := UTC

.PHONY: all deps build install test ctest pytest demo bench clean

all: install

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
	env -u http_proxy -u https_proxy -u grpc_proxy -u HTTP_PROXY -u HTTPS_PROXY \
	  no_proxy=127.0.0.1,localhost $(PY) -m pytest -q -p no:cacheprovider tests

test: deps
	@$(MAKE) --no-print-directory install
	@status=0; \
	  $(MAKE) --no-print-directory ctest || status=1; \
	  $(MAKE) --no-print-directory pytest || status=1; \
	  exit $$status

demo: deps install
	@scripts/demo

bench: install
	@for b in bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build $(VENV) *.egg-info
