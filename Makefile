# Front door: every target installs what is missing, configures and builds.
# `make test` runs every test through ctest; `make run` starts the window.

PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF
CTEST_ARGS ?=

.PHONY: all deps configure build test test-unit run screenshots demo lab-up lab-down format format-check bench fuzz clean setup-sudoers remove-sudoers windows

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) -DOBRELIN_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L 'unit|ui'

run: build
	$(BUILD_DIR)/obrelin

# Every scene of the interface in both palettes, as PNG files in $(BUILD_DIR)/screenshots,
# drawn under Xvfb with the system's real fonts.
screenshots: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target obrelin-screenshots
	@xvfb-run -a -s "-screen 0 1280x1024x24" $(BUILD_DIR)/tests/obrelin-screenshots $(BUILD_DIR)/screenshots $(SCENE)

bench: build
	@bash bench/run.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# Exact command lines for one user and interface; the tunnel file is written
# through the installer that `make build` puts in build/<preset>/libexec.
setup-sudoers:
	@bash packaging/setup-sudoers.sh

remove-sudoers:
	@bash packaging/remove-sudoers.sh

# The network-namespace lab (root): a WireGuard server, the access server and a
# quarantined remote network. `make demo` brings it up and says what to type.
lab-up: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target obrelin-lab-server
	@OBRELIN_LAB_SERVER=$(BUILD_DIR)/lab/obrelin-lab-server bash lab/lab.sh up

demo: lab-up

lab-down:
	@bash lab/lab.sh down

# libFuzzer targets (clang, build/fuzz); FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 20
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh

# Windows x86-64: cross-built with MinGW-w64 (libraries from Debian's sources,
# cached outside the work tree), tests under Wine. Not part of `make test`.
windows:
	@JOBS=$(JOBS) WERROR=$(WERROR) bash scripts/windows/build.sh

clean:
	rm -rf build
