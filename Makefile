# Tallowick: build, run, test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@tools/install-deps.sh

configure:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: deps configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program alone: its page and generated tables come with it, the test
# programs and test twins are left to `make build` and `make test`.
run: deps configure
	@cmake --build $(BUILD) -j $(JOBS) --target tallowick
	$(abspath $(BUILD))/tallowick

test: build
	@tests/run-all.sh $(BUILD)

bench: build
	@bench/run-all.sh $(BUILD)

clean:
	rm -rf $(BUILD)
