# Thin front door over the CMake presets. `make test` and `make demo` install what they need.
.PHONY: deps build release test fuzz demo clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

test: build
	ctest --preset dev -j2
	fuzz/run.sh replay

fuzz: deps
	fuzz/run.sh all

demo: release
	scripts/demo.sh

clean:
	rm -rf build
