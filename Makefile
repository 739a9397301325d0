# The README's commands. Every target installs what is missing first.
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)
PROBE_CONFIG := /etc/varn-exporter/pellor.yaml
EXAMPLE_CONFIG := packaging/pellor.yaml

.PHONY: deps build run test bench demo clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF >/dev/null
	ninja -C $(BUILD) -j $(JOBS) pellor

# Runs in the foreground. Without a probe configuration at the fixed path, the
# example one is mounted there in a private mount namespace (/etc untouched).
run: build
	@if [ -r $(PROBE_CONFIG) ]; then \
	  exec $(BUILD)/pellor $(ARGS); \
	else \
	  echo "make run: no $(PROBE_CONFIG); using $(EXAMPLE_CONFIG) in a private mount namespace" >&2; \
	  exec scripts/with-probe-config $(EXAMPLE_CONFIG) $(BUILD)/pellor --config $(EXAMPLE_CONFIG) $(ARGS); \
	fi

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_TESTS=ON >/dev/null
	ninja -C $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

bench: 
	@bash scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=ON >/dev/null
	ninja -C build-bench -j $(JOBS)
	bash bench/run.sh build-bench

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench
