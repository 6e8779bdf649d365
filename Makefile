# devip: build, run and test. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=
WERROR ?= OFF
SIM_ARGS ?=
# More cmake options for the build folder, e.g. CMAKE_ARGS=-DDEVIP_PYTHON=OFF
CMAKE_ARGS ?=

.PHONY: all deps configure build run test unit format demo faults fuzz sanitize windows bench package soak ansible ansible-bench python clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEVIP_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# Runs devip on the real LAN, e.g. make run ARGS=dhcp
run: build
	@$(BUILD)/devip $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit suites only: no network namespaces, no root, seconds.
unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE lab

# Checks the C++ files against .clang-format (scripts/check-format --fix mends them).
format: deps
	@scripts/check-format

# Three simulated devices in a network-namespace lab and devip, interactive,
# in the lab's PC namespace (tests/lab/lab.sh). Needs root; the lab is removed
# when devip ends. Builds devip, devip-sim and devipctl (the lab prints how to
# run devipctl and its page beside devip). ARGS go to devip, SIM_ARGS to
# devip-sim: make demo ARGS=dhcp SIM_ARGS="--devices 5 --reply-status 3"
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target devip devip-sim devipctl -- --no-print-directory
	@tests/lab/lab.sh demo --sim-args "$(SIM_ARGS)" $(BUILD)/devip $(BUILD)/sim/devip-sim $(ARGS)

# The fault matrix's long variants in the lab (root): 20 sessions per frame
# loss rate and direction, and the handshake faults; prints the figures and
# writes them to $(BUILD)/faults.txt (scripts/faults).
faults: build
	@scripts/faults $(BUILD)

# devip.exe and the tests cross-built for Windows (build-windows/), the tests
# run under Wine (scripts/windows); the zip and the MSI in dist/, signed
# with SIGN_CERT and SIGN_KEY if given: make windows SIGN_CERT=c.pem SIGN_KEY=k.pem
SIGN_CERT ?=
SIGN_KEY ?=
windows:
	@JOBS=$(JOBS) SIGN_CERT="$(SIGN_CERT)" SIGN_KEY="$(SIGN_KEY)" scripts/windows

# Benchmarks (bench/run.sh): the frame code against zlib, and with root the
# costs of a scan and a command in the network-namespace lab. Prints a table
# and writes bench/results.json; never fails on a figure. Then one exchange's
# cost alone and among 64 in flight over the hub (loopback, bench/hub_bench.cpp). With root, then
# apply against its floor over 4 and 16 LANs of 64 devices (bench/fleet_apply.sh).
bench:
	@scripts/install-deps --bench
	@cmake -S . -B build-bench -DDEVIP_BENCH=ON -DDEVIP_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-bench -j $(JOBS) -- --no-print-directory
	@bench/run.sh build-bench
	@build-bench/bench/devip-bench-hub
	@if [ "$$(id -u)" = 0 ]; then bench/fleet_apply.sh build-bench 4 3 && bench/fleet_apply.sh build-bench 16 3; fi

# A long day in the lab (root): 40 rounds of apply over 4 LANs x 64 lossy
# devices, serve beside it, 100 applies stopped at random moments
# (tests/soak/soak.sh; SOAK_ROUNDS, SOAK_STOPS, SOAK_SERVE_CHANGES scale it).
soak: build
	@LAB_CTL=$(abspath $(BUILD))/ctl/devipctl LAB_SIM=$(abspath $(BUILD))/sim/devip-sim tests/soak/soak.sh

# The Python module devip (python/, docs/python.md), built into
# $(BUILD)/python and tested: its unit tests, and with root its lab.
python: configure
	@cmake --build $(BUILD) -j $(JOBS) --target devip_python devipctl devip-sim -- --no-print-directory
	@cd $(BUILD) && ctest --output-on-failure -R '^(python_unit|lab_python)$$'

# The Debian packages (build-package/package/devip_VERSION_amd64.deb and
# python3-devip_VERSION_amd64.deb), checked by lintian.
package:
	@scripts/package build-package

# The Ansible collection devip.provisioning (ansible/, docs/ansible.md) as
# dist/devip-provisioning-VERSION.tar.gz, for ansible-galaxy collection install.
ansible:
	@scripts/install-deps --ansible
	@mkdir -p dist
	@HOME=$$(mktemp -d) && ANSIBLE_LOCAL_TEMP=$$HOME/tmp ansible-galaxy collection build ansible --output-path dist --force; \
		status=$$?; rm -rf "$$HOME"; exit $$status

# The three-site Ansible lab with 32 more devices at one site: a loop over
# device timed against one plan task with rows (root; the figures are in docs/ansible.md).
ansible-bench: build
	@scripts/install-deps --ansible
	@ANSIBLE_SITES_DEVICES=32 LAB_CTL=$(abspath $(BUILD))/ctl/devipctl LAB_SIM=$(abspath $(BUILD))/sim/devip-sim \
		tests/lab/ansible_sites.sh

# libFuzzer targets with clang (ASan + UBSan), 60 s each (scripts/fuzz SECONDS).
fuzz:
	@scripts/fuzz 60

# Every suite under ASan + UBSan, then under TSan (build-address, build-thread).
sanitize:
	@scripts/sanitize address thread

clean:
	rm -rf $(BUILD)
