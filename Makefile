# Tallowick: build, run, test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Where `make install` puts the program: ~/.local for a user, /usr/local for root.
PREFIX ?= $(if $(filter 0,$(shell id -u)),/usr/local,$(HOME)/.local)

.PHONY: all deps configure build run test bench login install uninstall deb clean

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

# The program with its bridge, icons and desktop entry under $(PREFIX); what it
# installed is noted in $(BUILD) (install_manifest.txt) for `make uninstall`.
install: deps configure
	@cmake --build $(BUILD) -j $(JOBS) --target tallowick tallowick_bridge_stage
	@tools/install.sh $(BUILD) $(PREFIX)

uninstall:
	@tools/uninstall.sh $(BUILD)

# The Debian package $(BUILD)/tallowick_<version>_<arch>.deb, with the prefix /usr.
deb: deps configure
	@cmake --build $(BUILD) -j $(JOBS) --target tallowick tallowick_bridge_stage
	@tools/make-deb.sh $(BUILD)

clean:
	rm -rf $(BUILD)
