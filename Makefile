# A thin layer over CMake.
#   make run     build, then run the host program on the sample in
#                $(BUILD)/sample, where the build makes its list
#                and makes the data files it lists (make run TRACE=1: with
#                the module's trace); the host's exit status 3, an entry that
#                failed, is the sample's point (its not-there.dat)
#   make         build the module and disc-host (make deps first installs what that needs)
#   make test    install what the build and the tests need (as root), build, run every test
#   make bench   build and run the throughput benchmark
#   make fuzz    fuzz each target for FUZZ_SECONDS under both sanitizers (clang)
#   make install PREFIX=DIR   build and install under DIR (default /usr/local)
#   make package build the Debian package disc_<version>_<arch>.deb
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the build needs (ISA-L and the formats' libraries are
# each left out where missing); those the tests need besides (pkgconf,
# dpkg-dev, file and lintian for the install and package checks; the
# formats' own tools for the tests' files made by them); the package's;
# the fuzzers' (clang's).
BUILD_PACKAGES := cmake make g++ zlib1g-dev libisal-dev libzstd-dev liblzma-dev libbz2-dev liblz4-dev
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev binutils valgrind strace pkgconf dpkg-dev file lintian \
  zstd xz-utils bzip2 lz4 lbzip2 pbzip2
PACKAGE_PACKAGES := $(BUILD_PACKAGES) dpkg-dev file
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := list gzip blocks markers formats index bzip2
PREFIX ?= /usr/local
# The package is built on its own, for the prefix it installs to.
PACKAGE_BUILD ?= build-package

.PHONY: all deps test-deps package-deps fuzz-deps build build-tests run test bench fuzz install package clean

all: build

deps: deps-wanted = $(BUILD_PACKAGES)
test-deps: deps-wanted = $(TEST_PACKAGES)
package-deps: deps-wanted = $(PACKAGE_PACKAGES)
fuzz-deps: deps-wanted = $(FUZZ_PACKAGES)
# Without Debian's package tools, nothing is installed: CMake says what
# it finds and what is missing.
deps test-deps package-deps fuzz-deps:
	@if ! command -v dpkg-query > /dev/null; then \
	  echo "no dpkg-query: packages not checked; the build looks for zlib, and where found ISA-L,"; \
	  echo "libzstd, liblzma, libbz2 and liblz4; the tests for GoogleTest"; \
	  exit 0; \
	fi; \
	missing=""; \
	for p in $(deps-wanted); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	  else \
	    echo "missing packages:$$missing"; \
	    echo "install them with: sudo apt-get install$$missing"; \
	    exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The tests, with everything they need (an error if GoogleTest is missing).
build-tests: test-deps
	cmake -S . -B $(BUILD) -DDISC_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/disc-host --directory $(BUILD)/sample $(if $(TRACE),--trace) || test $$? = 3

test: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD)

package: package-deps
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DDISC_TESTS=OFF -DDISC_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@deb=$$(ls $(PACKAGE_BUILD)/disc_*.deb) && echo "package: $$deb" && dpkg-deb -f $$deb Depends

bench: build
	$(BUILD)/bench/disc_bench $(BUILD)/bench-data

# Each target starts from the committed corpus (copied: what the fuzzer
# adds stays in the build tree); a finding is written as
# $(FUZZ_BUILD)/finding-<target>-* and fails the run.  A zstd frame may
# ask for a 2 GiB window (zstd --long=31), which the module takes: the
# memory limit is above it.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DDISC_FUZZ=ON -DDISC_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  cp tests/fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=16384 -rss_limit_mb=3072 \
	    -print_final_stats=1 -artifact_prefix=$(CURDIR)/$(FUZZ_BUILD)/finding-$$t- \
	    $(CURDIR)/$(FUZZ_BUILD)/corpus/$$t 2> $(FUZZ_BUILD)/fuzz-$$t.log || { tail -50 $(FUZZ_BUILD)/fuzz-$$t.log; exit 1; }; \
	  grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|cov:' $(FUZZ_BUILD)/fuzz-$$t.log | tail -2; \
	done

clean:
	rm -rf build build-*
