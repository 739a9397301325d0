# The README's commands. Every target installs what is missing first.
BUILD      ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS  ?= 1
FUZZ_TARGETS ?= smtp_reply imap_response probe_mail arrival_facts token_scanner yaml_config duration byte_size command_line http_request
JOBS       ?= $(shell nproc)
LABEL      ?=
PROBE_CONFIG := /etc/varn-exporter/pellor.yaml
DEMO_PORT  ?= 8080

.PHONY: deps build run deb test bench fuzz tidy format clean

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

# Every test under ASan and UBSan. LABEL=unit (or e2e, packaging, fuzz, or a
# regular expression such as 'unit|fuzz') runs only the tests of that ctest label.
test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_TESTS=ON >/dev/null
	ninja -C $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 $(if $(LABEL),-L '$(LABEL)')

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

# clang-tidy with .clang-tidy over the sources of src/, on the test build's
# compile commands (configured, not built). Not part of `make test`. Its
# clang 14 reads g++'s flags, and needs the fuzz build's stand-in for
# libstdc++'s <source_location> (fuzz/compat/).
tidy:
	@bash scripts/install-deps --lint
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_TESTS=ON >/dev/null
	run-clang-tidy -p $(TEST_BUILD) -j $(JOBS) -quiet -extra-arg=-Wno-unknown-warning-option \
	  -extra-arg=-isystem$(CURDIR)/fuzz/compat '^$(CURDIR)/src/.*\.cpp$$'

# Rewrites every C++ source in place with .clang-format. Start from a clean
# tree and commit the result on its own, apart from any other change.
format:
	@bash scripts/install-deps --lint
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) build-bench
