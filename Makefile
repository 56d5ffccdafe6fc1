# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
PORT ?= 18383
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench asan clean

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
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-benchmarks $(BUILD)

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMENVAT_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan

# The desktop application, with the agent beside it: `make desk MODELS="a.stl b.obj"`.
.PHONY: desk
desk: configure
	cmake --build $(BUILD) -j $(JOBS) --target vatdesk
	$(BUILD)/cmd/vatdesk/vatdesk $(MODELS)
