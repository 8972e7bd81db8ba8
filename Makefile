# User-facing commands. The build itself is CMake: build/arm makes the boot
# image, build/host the tests and tools.
#
#   make run [CMDLINE=..] [RUN_SECONDS=60]   build the image and boot it in QEMU
#                             (the demo kernel unless another was given)
#   make run-uefi [CMDLINE=..] [INITRD=file] [TPM=1] [RNG=1] [GRAPHICS=ramfb]
#                             ... the same image started by UEFI firmware (edk2)
#   make                      build build/vexal.img (around the demo kernel at first)
#   make KERNEL=path [KERNEL_BSS=bytes]   ... around your own kernel image, which
#                             stays the image's kernel until KERNEL=demo or another
#   make check                run every test (and each fuzzer for 5 s)
#   make fuzz [FUZZ_SECONDS=60]  run each libFuzzer harness for that long
#   make show                 print what the image holds
#   make bench [PAYLOAD=file] compare the XZ decoder with liblzma (on that file)
#   make bench-boot [KERNEL=file]   count what a boot takes in QEMU (around that kernel)

BUILD      ?= build
KERNEL     ?=
KERNEL_BSS ?=
JOBS       ?= $(shell nproc)

# Values a user types reach the tools through the environment, unexpanded,
# so that spaces, quotes and '$' arrive as typed.
export VX_MAKE_KERNEL     := $(value KERNEL)
export VX_MAKE_KERNEL_BSS := $(value KERNEL_BSS)

.PHONY: all image deps run-options host check unit system run run-uefi show bench bench-boot clean

all: image

deps:
	@scripts/install-deps

# The CMake cache keeps the kernel last given, so a build names one only when
# KERNEL is set (demo: the demo kernel again); a new kernel's KERNEL_BSS is 0
# unless given with it.
image: deps $(if $(filter run run-uefi,$(MAKECMDGOALS)),run-options)
	@mkdir -p $(BUILD)
	@set --; \
	if [ -n "$$VX_MAKE_KERNEL" ]; then \
	  case $$VX_MAKE_KERNEL in demo) k= ;; /*) k=$$VX_MAKE_KERNEL ;; *) k="$(CURDIR)/$$VX_MAKE_KERNEL" ;; esac; \
	  set -- "-DVX_KERNEL=$$k" "-DVX_KERNEL_BSS=$${VX_MAKE_KERNEL_BSS:-0}"; \
	elif [ -n "$$VX_MAKE_KERNEL_BSS" ]; then \
	  set -- "-DVX_KERNEL_BSS=$$VX_MAKE_KERNEL_BSS"; \
	fi; \
	cmake -S . -B $(BUILD)/arm -DVX_TARGET=arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake "$$@" \
	  > $(BUILD)/arm-configure.log || { cat $(BUILD)/arm-configure.log; exit 1; }
	@cmake --build $(BUILD)/arm -j $(JOBS) -- --no-print-directory
	@cp $(BUILD)/arm/vexal.img $(BUILD)/vexal.img
	@echo "built $(BUILD)/vexal.img"

host: deps
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD)/host -DVX_TARGET=host > $(BUILD)/host-configure.log \
	  || { cat $(BUILD)/host-configure.log; exit 1; }
	@cmake --build $(BUILD)/host -j $(JOBS) -- --no-print-directory

unit: host
	@cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

# The system tests boot the demo kernel: they put it back in the image.
system: VX_MAKE_KERNEL := demo
system: image
	@VX_BUILD=$(BUILD) /usr/bin/python3 -m pytest -q -n $(JOBS) --dist loadgroup tests/system

check: unit system fuzz-smoke

# libFuzzer harnesses (tests/fuzz), built with clang -m32 and the sanitizers.
FUZZ_SECONDS ?= 60
.PHONY: fuzz fuzz-build fuzz-smoke
fuzz-build: deps
	@mkdir -p $(BUILD)
	@cmake -S tests/fuzz -B $(BUILD)/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  > $(BUILD)/fuzz-configure.log || { cat $(BUILD)/fuzz-configure.log; exit 1; }
	@cmake --build $(BUILD)/fuzz -j $(JOBS) -- --no-print-directory

fuzz: fuzz-build
	@tests/fuzz/run $(BUILD)/fuzz $(FUZZ_SECONDS)

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

# Both runs go through tools/vxrun, which gets the options from the
# environment, ends QEMU after RUN_SECONDS, and on Ctrl-C stops QEMU (and
# swtpm) and removes its temporary directory.
CMDLINE     ?=
INITRD      ?=
TPM         ?=
RNG         ?=
GRAPHICS    ?=
RUN_SECONDS ?= 60
export VX_RUN_CMDLINE  := $(value CMDLINE)
export VX_RUN_INITRD   := $(value INITRD)
export VX_RUN_TPM      := $(value TPM)
export VX_RUN_RNG      := $(value RNG)
export VX_RUN_GRAPHICS := $(value GRAPHICS)
export VX_RUN_SECONDS  := $(value RUN_SECONDS)

# Refuses bad run options before anything is built.
run-options: deps
	@tools/vxrun check

# QEMU's own loader starts the image on virt (Cortex-A15). The demo kernel
# prints what it found over semihosting and ends QEMU; a kernel of your own
# has the serial console (-serial stdio).
run: image
	@echo "booting $(BUILD)/vexal.img on QEMU virt (cortex-a15); the kernel reports:"
	@tools/vxrun loader $(BUILD)/vexal.img

# The same image as an EFI application: edk2 (AAVMF32) starts it through
# -kernel, with CMDLINE as its load options. The serial console shows the
# EFI stub's lines, semihosting the kernel's report. Devices for the stub's
# optional features: INITRD=file (edk2 serves it through Load File 2),
# TPM=1 (a TPM 2.0 emulator, swtpm, for this run), RNG=1 (virtio-rng),
# GRAPHICS=ramfb or virtio-gpu (the latter has no usable framebuffer).
run-uefi: image
	@echo "booting $(BUILD)/vexal.img on edk2 (QEMU virt, cortex-a15); the stub and the kernel report:"
	@tools/vxrun uefi $(BUILD)/vexal.img

show: image
	@tools/vximg show $(BUILD)/vexal.img --elf $(BUILD)/arm/vexal.elf

PAYLOAD    ?=
ROUNDS     ?= 7
export VX_MAKE_PAYLOAD := $(value PAYLOAD)
# Builds only the benchmark of the host tree, so no other target can stop it.
bench: deps
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD)/host -DVX_TARGET=host > $(BUILD)/host-configure.log \
	  || { cat $(BUILD)/host-configure.log; exit 1; }
	@cmake --build $(BUILD)/host --target xz_bench -j $(JOBS) -- --no-print-directory
	@$(BUILD)/host/xz_bench $(if $(PAYLOAD),--payload "$$VX_MAKE_PAYLOAD") --rounds $(ROUNDS)

# The image it measures is its own, built around KERNEL (or a code-like filler).
bench-boot: deps
	@tools/boot-bench --build $(BUILD)/bench $(if $(filter-out demo,$(KERNEL)),--kernel "$$VX_MAKE_KERNEL")

clean:
	rm -rf $(BUILD)/arm $(BUILD)/host $(BUILD)/vexal.img
