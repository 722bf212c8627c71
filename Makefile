# The two commands of the project: `make run` and `make test`.
BUILD ?= build
SAN_BUILD ?= build-asan
BENCH_BUILD ?= build-release
JOBS ?= $(shell nproc)
# make run: device time to run for (90s, 30m, 24h ...; empty: until interrupted), the clock
# (virtual or real), a scenario file (empty: the embedded default) and the module root.
FOR ?=
CLOCK ?= virtual
SCENARIO ?=
ROOT ?= $(BUILD)/run-root

# make fleet: that many modules (MODULES, required) side by side in real time (FLEET_CLOCK) for
# FOR of device time each (default 5m), their starts spread over RAMP (default 60s), against
# peers of their own; everything under FLEET_ROOT.
MODULES ?=
RAMP ?=
FLEET_CLOCK ?= real
FLEET_ROOT ?= $(BUILD)/fleet-root

.PHONY: all build run fleet test test-fast bench bootstrap clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run.sh "$(BUILD)" "$(ROOT)" "$(CLOCK)" "$(FOR)" "$(SCENARIO)"

fleet: build
	@scripts/fleet.sh "$(BUILD)" "$(FLEET_ROOT)" "$(MODULES)" "$(FOR)" "$(RAMP)" "$(FLEET_CLOCK)" "$(SCENARIO)"

# The whole suite, then once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTRACKER_SANITIZE=ON -DTRACKER_BENCH=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j$(JOBS)
	@echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	@cd $(SAN_BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 600
	@echo "== tests"
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 600

# The suite of the normal build only.
test-fast: build
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

# The benchmarks, in a Release tree of their own.
bench: bootstrap
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD) -j$(JOBS) --target tracker_bench
	@$(BENCH_BUILD)/bench/tracker_bench
	@bench/pass_instructions.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD)
