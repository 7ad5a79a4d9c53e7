# Thin front door over the CMake presets. `make test` and `make demo` install what they need.
.PHONY: deps build release test tsan fuzz windows demo deb clean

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
	scripts/static-checks.sh
	fuzz/run.sh replay
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory windows

# The threaded parts and bm itself under ThreadSanitizer: a data race fails the run.
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan -j2

fuzz: deps
	fuzz/run.sh all

# bm.exe cross-built with mingw-w64, and its tests run under Wine.
windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows
	@# A wineserver that is shutting down just as the next test connects fails that test with
	@# "wine client error"; such failures are Wine's, so the failed tests get one more run.
	ctest --preset windows || ctest --preset windows --rerun-failed

demo: release
	scripts/demo.sh

# The Debian package of the release build: build/release/bm_<version>_<arch>.deb.
deb: release
	cpack --preset release

clean:
	rm -rf build
