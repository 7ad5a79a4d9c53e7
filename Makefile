# Thin front door over the CMake presets. `make test` and `make demo` install what they need.
.PHONY: deps build release test windows demo clean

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
	$(MAKE) windows

# bm.exe cross-built with mingw-w64, and its tests run under Wine.
windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows
	ctest --preset windows

demo: release
	scripts/demo.sh

clean:
	rm -rf build
