import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tools"))


def run(cmd, timeout=600, **kw):
    return subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, timeout=timeout, **kw)


def configure_image(build_dir, *defs):
    """Configures and builds an image in its own build directory."""
    cfg = run(["cmake", "-S", ROOT, "-B", build_dir, "-DVX_TARGET=arm",
               "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "arm-none-eabi.cmake"),
               "-DVX_DEPS_DIR=" + os.path.join(BUILD, "deps"), *defs])
    if cfg.returncode != 0:
        return cfg
    return run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 4)])


@pytest.fixture(scope="session")
def image_paths():
    """The image that `make image` built, with its ELF."""
    img = os.path.join(BUILD, "arm", "vexal.img")
    elf = os.path.join(BUILD, "arm", "vexal.elf")
    if not os.path.exists(img):
        r = run(["make", "image"])
        assert r.returncode == 0, r.stdout + r.stderr
    return img, elf
