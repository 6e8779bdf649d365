# devip: build, run and test. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

.PHONY: all deps build run test demo clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# Runs devip on the real LAN, e.g. make run ARGS=dhcp
run: build
	@$(BUILD)/devip $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Three simulated devices in a network-namespace lab and devip, interactive,
# in the lab's PC namespace (tests/lab/lab.sh). Needs root; the lab is removed
# when devip ends.
demo: build
	@tests/lab/lab.sh demo $(BUILD)/devip $(BUILD)/sim/devip-sim $(ARGS)

clean:
	rm -rf $(BUILD)
