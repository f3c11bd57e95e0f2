# Tallowick: build, run, test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench login clean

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

# Starts the agent program bundled with the SDK, to log in once with /login.
login:
	@[ -f scripts/node_modules/.package-lock.json ] || (cd scripts && npm ci --no-audit --no-fund)
	@prog=$$(node scripts/agent-program.js) && echo "🔑 Starte $$prog — dort /login eingeben" && "$$prog"

clean:
	rm -rf $(BUILD)
