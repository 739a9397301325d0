# The README's commands. Every target installs what is missing first.
BUILD      ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS  ?= 1
FUZZ_TARGETS ?= smtp_reply imap_response probe_mail arrival_facts token_scanner yaml_config duration byte_size command_line http_request
JOBS       ?= $(shell nproc)
PROBE_CONFIG := /etc/varn-exporter/pellor.yaml
DEMO_PORT  ?= 8080

.PHONY: deps build run deb test bench fuzz demo clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF >/dev/null
	ninja -C $(BUILD) -j $(JOBS) pellor

# Runs in the foreground. With a probe configuration at the fixed path, the
# exporter alone. Without one, the demo: pellor-mailsink and the exporter
# with a configuration that probes it, in a temporary directory and a private
# mount namespace (/etc untouched); Ctrl-C stops both and removes it all.
run: build
	@if [ -r $(PROBE_CONFIG) ]; then \
	  exec $(BUILD)/pellor $(ARGS); \
	else \
	  ninja -C $(BUILD) -j $(JOBS) pellor_mailsink_main >/dev/null && \
	  echo "make run: no $(PROBE_CONFIG); starting the demo (scripts/run-demo)" >&2 && \
	  exec scripts/run-demo --port $(DEMO_PORT) $(BUILD)/pellor $(BUILD)/pellor-mailsink $(ARGS); \
	fi

# The Debian package from the release build, checked by lintian.
deb: build
	@deb=$$(scripts/build-deb $(BUILD)/pellor $(BUILD)) && \
	  lintian --fail-on error "$$deb" && echo "make deb: $$deb"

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

# Each fuzz target under libFuzzer (clang, ASan, UBSan) for FUZZ_SECONDS,
# FUZZ_JOBS at a time; a crash keeps its input in fuzz/crashes/ and says how
# to replay it. `make test` replays every saved input without libFuzzer.
fuzz:
	@bash scripts/install-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja --toolchain fuzz/clang-toolchain.cmake -DPELLOR_FUZZ=ON -DPELLOR_TESTS=OFF >/dev/null
	ninja -C $(FUZZ_BUILD) -j $(JOBS) $(addprefix fuzz_,$(FUZZ_TARGETS))
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) build-bench
