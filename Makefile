# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
PORT ?= 18383
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench asan fuzz clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target agent
	$(BUILD)/cmd/agent/agent $(PORT)

test: build
	scripts/check-layers
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-benchmarks $(BUILD)

# The sanitizer suite; ASAN_TESTS names test programs to build and run instead of all of them.
ASAN_TESTS ?=
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMENVAT_SANITIZE=ON \
	  $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
ifeq ($(strip $(ASAN_TESTS)),)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)
else
	cmake --build build-asan -j $(JOBS) --target $(ASAN_TESTS)
	for t in $(ASAN_TESTS); do \
	  bin=$$(find build-asan -name "$$t" -type f -perm -u+x | head -1); \
	  echo "== $$t"; "$$bin" --gtest_brief=1 || exit 1; \
	done
endif

# Each fuzz target runs FUZZ_SECONDS on one core (clang 14 with libFuzzer, a build of its own).
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMENVAT_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-fuzz

# The desktop application, with the agent beside it: `make desk MODELS="a.stl b.obj"`.
.PHONY: desk
desk: configure
	cmake --build $(BUILD) -j $(JOBS) --target vatdesk
	$(BUILD)/cmd/vatdesk/vatdesk $(MODELS)
