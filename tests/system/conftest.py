import contextlib
import fcntl
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The build tree under test (make's BUILD); unpacked dependencies always
# live in build/deps, where scripts/install-deps puts them.
BUILD = os.path.abspath(os.environ.get("VX_BUILD", os.path.join(ROOT, "build")))
DEPS = os.path.join(ROOT, "build", "deps")
sys.path.insert(0, os.path.join(ROOT, "tools"))

import vximage  # noqa: E402


def run(cmd, timeout=600, **kw):
    return subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, timeout=timeout, **kw)


@contextlib.contextmanager
def build_lock(build_dir):
    """One build of BUILD_DIR at a time across pytest-xdist's workers."""
    os.makedirs(build_dir, exist_ok=True)
    with open(os.path.join(build_dir, ".build-lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def configure_image(build_dir, *defs):
    """Configures and builds an image in its own build directory, one
    build of it at a time (tests that build one directory with different
    settings also share an xdist_group, so that they run one after the
    other)."""
    with build_lock(build_dir):
        cfg = run(["cmake", "-S", ROOT, "-B", build_dir, "-DVX_TARGET=arm",
                   "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "arm-none-eabi.cmake"),
                   "-DVX_DEPS_DIR=" + DEPS, *defs])
        if cfg.returncode != 0:
            return cfg
        return run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 4)])


@pytest.fixture(scope="session")
def image_paths():
    """The image that `make image` built, with its ELF."""
    img = os.path.join(BUILD, "arm", "vexal.img")
    elf = os.path.join(BUILD, "arm", "vexal.elf")
    if not os.path.exists(img):
        r = run(["make", "image", "BUILD=" + BUILD])
        assert r.returncode == 0, r.stdout + r.stderr
    return img, elf


@pytest.fixture(scope="session")
def standalone_kernel():
    """Builds the test kernel on its own (tests/kernel/CMakeLists.txt), one
    build directory per filler size; returns filler -> (raw image, ELF)."""
    built = {}

    def build(filler=4096):
        if filler not in built:
            d = os.path.join(BUILD, "test-kernel", str(filler))
            with build_lock(d):
                cfg = run(["cmake", "-S", os.path.join(ROOT, "tests", "kernel"), "-B", d,
                           "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "arm-none-eabi.cmake"),
                           f"-DVX_TEST_KERNEL_FILLER={filler}"])
                assert cfg.returncode == 0, cfg.stdout + cfg.stderr
                r = run(["cmake", "--build", d])
            assert r.returncode == 0, r.stdout + r.stderr
            built[filler] = (os.path.join(d, "demo-kernel.bin"), os.path.join(d, "demo-kernel.elf"))
        return built[filler]

    return build


BIG_FILLER = 12 * 1024 * 1024        # enough that the image must move out of the kernel's way


def carried_kernel(img_path):
    img = vximage.load(img_path)
    kernel = img.payload["decoded"] if img.payload else b""
    assert kernel[4:8] == b"VXTK", (
        f"{img_path} does not carry the test kernel: make tests/kernel/kernel.cmake the demo kernel")
    return kernel


@pytest.fixture(scope="session")
def road(image_paths):
    """(image, ELF, kernel size) of the image that `make image` built."""
    img, elf = image_paths
    return img, elf, len(carried_kernel(img))


@pytest.fixture(scope="session")
def big_road(standalone_kernel):
    """An image around a 12 MiB test kernel."""
    kernel, _ = standalone_kernel(BIG_FILLER)
    d = os.path.join(BUILD, "arm-big-kernel")
    r = configure_image(d, "-DVX_KERNEL=" + kernel)
    assert r.returncode == 0, r.stdout + r.stderr
    img = os.path.join(d, "vexal.img")
    return img, os.path.join(d, "vexal.elf"), len(carried_kernel(img))
