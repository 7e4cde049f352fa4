# Thin wrapper over CMake and Ninja.
#   make        optimised build in build/
#   make check  AddressSanitizer + UBSan build in build-check/, then every unit and end-to-end test,
#               and a few seconds of every fuzz target (fuzz-smoke)
#   make fuzz   the libFuzzer targets of fuzz/ (clang) in build-fuzz/
#   make fuzz-smoke  each fuzz target for FUZZ_SECONDS (5) over its seed corpus in fuzz/corpus/
#   make demo   optimised build, then serve examples/site on 127.0.0.1 and copy it with pelmo
#   make deps   install the Debian packages the project needs (prints the command when not root)
#               and the npm test tools into $(CHECK_DIR)/test-tools
#   make install [DESTDIR=...] [PREFIX=...]    the binary, manual, sample startup file, bash
#               completion and message catalogues under DESTDIR + PREFIX; make uninstall removes them
#   make pot    regenerate po/pelmo.pot from the sources and merge it into po/*.po

BUILD_DIR ?= build
CHECK_DIR ?= build-check
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 5
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps check demo fuzz fuzz-smoke clean

all:
	@./scripts/deps.sh --if-missing
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR)

demo: all
	./scripts/demo.sh $(BUILD_DIR)

deps:
	./scripts/deps.sh
	./scripts/test-tools.sh $(CHECK_DIR)/test-tools

check:
	@./scripts/deps.sh --if-missing
	@./scripts/test-tools.sh $(CHECK_DIR)/test-tools
	cmake -S . -B $(CHECK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMO_SANITIZE=ON -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(CHECK_DIR)
	$(MAKE) fuzz-smoke
	cd $(CHECK_DIR) && ctest --output-on-failure -j $(JOBS)

fuzz:
	@./scripts/deps.sh --if-missing
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMO_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR)

fuzz-smoke: fuzz
	./scripts/fuzz-smoke.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(CHECK_DIR) $(FUZZ_DIR)

.PHONY: install uninstall pot

RELEASE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

# Builds only what is installed; DESTDIR stages the files for packaging.
install:
	@./scripts/deps.sh --if-missing
	$(RELEASE_CONFIGURE)
	cmake --build $(BUILD_DIR) --target pelmo pelmo_data
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

uninstall:
	$(RELEASE_CONFIGURE)
	DESTDIR="$(DESTDIR)" cmake --build $(BUILD_DIR) --target uninstall

pot:
	./scripts/update-pot.sh
