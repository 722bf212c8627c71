# The two commands of the project: `make run` and `make test`.
BUILD ?= build
SAN_BUILD ?= build-asan
BENCH_BUILD ?= build-release
ARM_BUILD ?= build-arm
JOBS ?= $(shell nproc)
# make run (scripts/run.sh): device time per wall time (SPEED, 1: real time; CLOCK=virtual: as
# fast as it goes), device time to run for (FOR: 90s, 30m, 24h ...; empty: until Ctrl-C), a
# scenario file (empty: the embedded default), the module root, whether the peers stay once FOR
# has passed (STAY), the USB0 log on standard output too (LOG=1) and the first of the run's six
# ports (PORT_BASE).
SPEED ?= 10
CLOCK ?=
FOR ?=
SCENARIO ?=
ROOT ?= $(BUILD)/run-root
STAY ?= 1
LOG ?= 0
PORT_BASE ?=
# make update: the version to build, sign and offer to the running device, or an image built
# already (IMAGE).
VERSION ?=
IMAGE ?=
# make view: the page's port (empty: the last run's).
PORT ?=

# make fleet: that many modules (MODULES, required) side by side in real time (FLEET_CLOCK) for
# FOR of device time each (default 5m), their starts spread over RAMP (default 60s), against
# peers of their own (the report server's page printed at the start); everything under
# FLEET_ROOT, whose pki/ (with the modules' keys) is kept for the next run.
MODULES ?=
RAMP ?=
FLEET_CLOCK ?= real
FLEET_ROOT ?= $(BUILD)/fleet-root

RUN_VARS = BUILD="$(BUILD)" ROOT="$(ROOT)" SPEED="$(SPEED)" CLOCK="$(CLOCK)" FOR="$(FOR)" \
  SCENARIO="$(SCENARIO)" STAY="$(STAY)" LOG="$(LOG)" PORT_BASE="$(PORT_BASE)"

.PHONY: all help build run view update fleet test test-fast bench bootstrap clean
.PHONY: test-arm size
.PHONY: lint

all: build

help:
	@echo "make run       build, then run the tracker on a fresh virtual module with local peers"
	@echo "               (SPEED=10 CLOCK=virtual FOR=30m SCENARIO=file ROOT=dir STAY=0 LOG=1"
	@echo "               PORT_BASE=N); a status line, the live page, until Ctrl-C"
	@echo "make view      serve the page of the last run's reports without running the device"
	@echo "make update VERSION=1.0.7"
	@echo "               build that version (or IMAGE=file), sign it, publish it to the running"
	@echo "               peers and tell the device to check"
	@echo "make test      build and pass every test, also under AddressSanitizer/UBSan"
	@echo "make test-fast the suite of the normal build only"
	@echo "make test-arm  the suite built for the module's 32-bit ARM CPU, run under qemu-arm"
	@echo "make size      the application's flash and RAM on a Cortex-A7, against its budget"
	@echo "make fleet MODULES=N"
	@echo "               that many modules side by side against peers of their own (FOR, RAMP)"
	@echo "make bench     the benchmarks, in a Release tree"
	@echo "make lint      clang-tidy, cppcheck and clang-format over the sources"
	@echo "make build     build only;  make clean  remove the build trees"

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@$(RUN_VARS) scripts/run.sh

view: bootstrap
	@PORT="$(PORT)" scripts/view.sh "$(BUILD)"

update: build
	@scripts/update.sh "$(BUILD)" "$(VERSION)" "$(IMAGE)"

fleet: build
	@scripts/fleet.sh "$(BUILD)" "$(FLEET_ROOT)" "$(MODULES)" "$(FOR)" "$(RAMP)" "$(FLEET_CLOCK)" "$(SCENARIO)"

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, then in the normal
# build, and one line for both at the end.
test: build
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTRACKER_SANITIZE=ON -DTRACKER_BENCH=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j$(JOBS)
	@scripts/test.sh "$(BUILD)" "$(SAN_BUILD)" "$(JOBS)"

# The suite of the normal build only.
test-fast: build
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

# The tree for the module's 32-bit ARM processor and its suite under qemu-user (scripts/test-arm.sh),
# and the application's footprint there against its budget (scripts/size.sh).
test-arm:
	@scripts/bootstrap.sh arm
	@scripts/test-arm.sh "$(ARM_BUILD)" "$(JOBS)"

size:
	@scripts/bootstrap.sh arm
	@scripts/size.sh "$(ARM_BUILD)" "$(JOBS)"

# The static checks (scripts/lint.sh) over the compile commands of build/, configured only.
lint: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@scripts/lint.sh "$(BUILD)" "$(JOBS)"

# The benchmarks, in a Release tree of their own.
bench: bootstrap
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD) -j$(JOBS) --target tracker_bench counting_image
	@$(BENCH_BUILD)/bench/tracker_bench
	@bench/pass_instructions.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD)
