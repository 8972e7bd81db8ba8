"""The EFI stub's optional features on real firmware with real devices: the
initial RAM disk (edk2's Load File 2 service for -initrd, and "initrd="
files from its shell), the TPM event log (swtpm), the random seed
(virtio-rng and the RandomSeed variable) and the screen information
(ramfb, and virtio-gpu-pci whose modes have no framebuffer), on edk2 and,
for what it offers, U-Boot. Each run boots the test kernel, which reads
the configuration tables the stub left and checks them; the tests compare
what it reports with what was put in: the file's bytes, hashes of the load
options and of the file, the variable's bytes, the modes of the device."""

import hashlib
import random
import re
import subprocess
import time
import zlib

import pytest

import qemu
import uefi

ANNOUNCE = ["Booting Vexal Kernel...", "Entering in SVC mode with MMU enabled",
            "Using DTB from configuration table", "Exiting boot services..."]
FROM_LOAD_FILE2 = "Loaded initrd from VEXAL_EFI_INITRD_MEDIA_GUID device path"
FROM_OPTION = "Loaded initrd from command line option"
MEASURED = "Measured initrd data into PCR 9"

TAG_INITRD, TAG_LOAD_OPTIONS = 0x8F3B22EC, 0x8F3B22ED
EV_EVENT_TAG, EV_EFI_ACTION = 6, 0x80000007
RANDOM_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
EFI_MEMORY_RESERVED = 0


@pytest.fixture(scope="module")
def image(image_paths):
    return image_paths[0]


@pytest.fixture(scope="module")
def tis_option(tmp_path_factory):
    """The option that has the kernel read PCR 9 through the TPM's FIFO
    interface, at the address virt's own device tree gives the device
    (a node on its platform bus, whose ranges place it)."""
    d = tmp_path_factory.mktemp("tis")
    dtb, dts = d / "virt.dtb", d / "virt.dts"
    with uefi.swtpm() as tpm:
        r = subprocess.run([qemu.QEMU, "-M", f"virt,dumpdtb={dtb}", "-cpu", "cortex-a15",
                            "-m", "1024", *qemu.QUIET, *tpm], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    subprocess.run(["dtc", "-I", "dtb", "-O", "dts", "-o", str(dts), str(dtb)], check=True,
                   capture_output=True, timeout=30)
    # ranges = <child 0 parent size>: one cell on the bus, two above it.
    m = re.search(r"platform-bus@\w+ \{[^}]*?ranges = <(0x\w+) 0x00 (0x\w+) [^}]*?"
                  r"\w+@\w+ \{\s*reg = <(0x\w+) [^>]*>;\s*compatible = \"tcg,tpm-tis-mmio\"",
                  dts.read_text())
    assert m, dts.read_text()
    child, parent, reg = (int(g, 16) for g in m.groups())
    return f"vxtk.tpm={parent + reg - child:#x}"


def blob(size, seed):
    """SIZE reproducible bytes, none of them page-aligned in length by accident."""
    return random.Random(seed).randbytes(size)


def initrd_option(data):
    """The option by which the kernel learns what its initial RAM disk must hold."""
    return f"vxtk.ramdisk={len(data):#x}:{zlib.crc32(data):#010x}"


def assert_booted(run):
    """The kernel ran to its end and every check it made held."""
    r = run.report
    assert not run.timed_out and r.finished, str(run)
    checks = uefi.check_results(r)
    assert checks.keys() >= set(uefi.CHECKS["svc"]), str(run)
    assert [c for c, v in checks.items() if v != "ok"] == [], str(run)
    assert r.all("vexal-test-kernel")[-1] == "end status=0", str(run)


def words(value):
    """"a=0x1 h=ab12 tag_text=a b" -> {"a": 1, "h": "ab12", "tag_text": "a b"}:
    numbers where a value reads as one, the digests as they are, and the
    event's text, the rest of the line."""
    value, _, text = value.partition(" tag_text=")
    out = {"tag_text": text} if text else {}
    for w in value.split():
        k, _, v = w.partition("=")
        try:
            out[k] = v if k == "sha256" else int(v, 0)
        except ValueError:
            out[k] = v
    return out


def events(report, key="tpm_event"):
    return [words(v) for v in report.all(key)]


def tagged(evs, tag):
    return [e for e in evs if e["type"] == EV_EVENT_TAG and e.get("tag") == tag]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def load_options(text):
    """The load options as edk2 and U-Boot pass them: each byte widened to
    one UTF-16 unit, and the terminating NUL unit."""
    return b"".join(bytes((c, 0)) for c in text.encode()) + b"\0\0"


def seed_bytes(report):
    return bytes.fromhex("".join(report.all("random_seed_hex")))


def stub_said(run, *texts):
    return [t for t in texts if t in run.stub_lines()]


def assert_pcr9_replays(report, log, final):
    """PCR 9 as the kernel read it from the TPM is what the SHA-256 digests
    of the log's PCR 9 events, extended one after the other, give: the
    copied log's, then the final events' logged after the copy (those
    before it are in the copy too)."""
    pcr = bytes(32)
    for e in log + [e for e in final if e["after_copy"] == 1]:
        if e["pcr"] == 9:
            pcr = hashlib.sha256(pcr + bytes.fromhex(e["sha256"])).digest()
    assert uefi.check_results(report)["tpm_pcr9_read"] == "ok", str(report)
    assert words(report["tpm_pcr"])["sha256"] == pcr.hex(), str(report)


# ---- the initial RAM disk and the TPM log, through -kernel ---------------------------

# (id, -append without the kernel's initrd option, pass -initrd, run swtpm)
KERNEL_STARTS = [
    ("initrd", "console=ttyAMA0 vx.w=\"a b\"", True, True),
    ("initrd without TPM", "vx.w=1", True, False),
    ("noinitrd", "noinitrd", True, True),
    ("no initrd", "vx.w=1", False, True),
    # No load options at all: nothing to measure.
    ("no options", None, False, True),
]


@pytest.mark.parametrize("append,with_initrd,with_tpm", [c[1:] for c in KERNEL_STARTS],
                         ids=[c[0] for c in KERNEL_STARTS])
def test_edk2_initrd_through_load_file2_and_tpm_log(image, tmp_path, tis_option, append,
                                                    with_initrd, with_tpm):
    data = blob(100_001, "initrd")
    loads = with_initrd and "noinitrd" not in append
    cmdline = append
    if loads:
        cmdline = f"{append} {initrd_option(data)}"
    if with_tpm and cmdline is not None:
        cmdline = f"{cmdline} {tis_option}"
    extra = []
    if with_initrd:
        path = tmp_path / "initrd.img"
        path.write_bytes(data)
        extra += ["-initrd", str(path)]
    if with_tpm:
        with uefi.swtpm() as tpm:
            run = uefi.edk2_kernel(image, str(tmp_path), cmdline=cmdline, extra=extra + tpm)
    else:
        run = uefi.edk2_kernel(image, str(tmp_path), cmdline=cmdline, extra=extra)
    assert_booted(run)
    r = run.report
    lines = run.stub_lines()

    # With -initrd the firmware adds " initrd=initrd" to the options; the
    # provider wins and the file is never looked for.
    if with_initrd:
        assert f"bootargs={cmdline} initrd=initrd" in r.all("chosen"), str(run)
    assert not [ln for ln in lines if FROM_OPTION in ln or "Failed to open file" in ln], str(run)
    if loads:
        assert uefi.check_results(r)["initrd_matches_command_line"] == "ok", str(run)
        record = words(r["initrd"])
        assert record["size"] == len(data)
        assert uefi.in_order(lines, [ANNOUNCE[1], FROM_LOAD_FILE2, ANNOUNCE[2]]), str(run)
    else:
        assert r["initrd"] == "none", str(run)
        assert not stub_said(run, FROM_LOAD_FILE2, MEASURED), str(run)
    assert (MEASURED in lines) == (loads and with_tpm), str(run)

    if not with_tpm:
        assert r["tpm_log"] == "none", str(run)
        return
    log, final = events(r), events(r, "tpm_final_event")
    head = words(r["tpm_log"])
    assert head["version"] == 2, str(run)
    # The copied log ends exactly where its last event does.
    assert log[-1]["offset"] + log[-1]["size"] == head["size"], str(run)

    opts = tagged(log, TAG_LOAD_OPTIONS)
    assert tagged(final, TAG_LOAD_OPTIONS) == [], str(run)
    if cmdline is None:
        assert opts == [], str(run)
    else:
        passed = cmdline + (" initrd=initrd" if with_initrd else "")
        assert [(e["pcr"], e["tag_text"], e["sha256"]) for e in opts] == [
            (9, "LOADED_IMAGE::LoadOptions", sha256(load_options(passed)))], str(run)

    if cmdline is not None:
        assert_pcr9_replays(r, log, final)

    # The initial RAM disk is measured after the log was copied: its event
    # is the first the final-events table gained after the copy.
    assert tagged(log, TAG_INITRD) == [], str(run)
    late = tagged(final, TAG_INITRD)
    if not loads:
        assert late == [], str(run)
        return
    assert [(e["pcr"], e["tag_text"], e["sha256"]) for e in late] == [
        (9, "Vexal initrd", sha256(data))], str(run)
    preboot = words(r["tpm_final_preboot"])
    assert head["final_events_preboot_size"] == preboot["size"] == late[0]["offset"], str(run)
    assert late[0]["n"] == preboot["events"] and late[0]["after_copy"] == 1, str(run)


# ---- "initrd=" files from the shell ---------------------------------------------------

# (id, [(name on the FAT drive, as named in the option)])
FILE_CASES = [
    ("one file", [("a.img", "a.img")]),
    ("two files", [("a.img", "a.img"), ("b.img", "b.img")]),
    ("separators and a directory", [("a.img", "a.img"), ("boot/b.img", "//boot/b.img")]),
]


@pytest.mark.parametrize("files", [c[1] for c in FILE_CASES], ids=[c[0] for c in FILE_CASES])
def test_edk2_shell_initrd_files_back_to_back(image, tmp_path, files):
    contents = {name: blob(5_000 + 70_001 * i, name) for i, (name, _) in enumerate(files)}
    whole = b"".join(contents[name] for name, _ in files)
    named = " ".join(f"initrd={opt}" for _, opt in files)
    line = f"{uefi.IMAGE_NAME} {initrd_option(whole)} {named}"
    run = uefi.edk2_shell(image, str(tmp_path), [line], files=contents)
    assert_booted(run)
    r = run.report
    assert uefi.check_results(r)["initrd_matches_command_line"] == "ok", str(run)
    assert words(r["initrd"])["size"] == len(whole), str(run)
    assert uefi.in_order(run.stub_lines(), [ANNOUNCE[1], FROM_OPTION, ANNOUNCE[2]]), str(run)
    assert not stub_said(run, FROM_LOAD_FILE2, MEASURED), str(run)


def test_edk2_shell_initrd_file_missing(image, tmp_path):
    """A named file that is not there: the load fails with the open's
    status (EFI_NOT_FOUND), and the kernel starts without one."""
    line = f"{uefi.IMAGE_NAME} initrd=a.img initrd=missing.img"
    run = uefi.edk2_shell(image, str(tmp_path), [line], files={"a.img": blob(4096, "a")})
    assert_booted(run)
    assert run.report["initrd"] == "none", str(run)
    assert uefi.in_order(run.stub_lines(), [
        ANNOUNCE[1], "ERROR: Failed to open file: missing.img",
        "ERROR: Failed to load initrd: 0x8000000e", ANNOUNCE[2]]), str(run)


def test_edk2_shell_tpm_log_after_a_failed_start(image, tmp_path, tis_option):
    """A first start that fails after copying the log (its "dtb=" file is
    missing) makes the firmware keep final events from then on; the second
    start's copy must then say how many bytes of them it already holds."""
    first, second = f"{uefi.IMAGE_NAME} dtb=missing.dtb", f"{uefi.IMAGE_NAME} {tis_option}"
    with uefi.swtpm() as tpm:
        run = uefi.edk2_shell(image, str(tmp_path), [first, "echo %lasterror%", second],
                              extra=tpm)
    assert_booted(run)
    assert "ERROR: Failed to load device tree!" in run.stub_lines(), str(run)
    assert "\n0x80000001\n" in run.console, str(run)      # EFI_LOAD_ERROR
    r = run.report
    log, final = events(r), events(r, "tpm_final_event")
    assert [e["sha256"] for e in tagged(log, TAG_LOAD_OPTIONS)] == [
        sha256(load_options(first)), sha256(load_options(second))], str(run)

    preboot = words(r["tpm_log"])["final_events_preboot_size"]
    before = [e for e in final if e["after_copy"] == 0]
    # What the copy already held: the second start's own events, the last
    # ones of the copied log, in the same order.
    assert preboot == sum(e["size"] for e in before) > 0, str(run)
    key = [(e["pcr"], e["type"], e.get("sha256")) for e in before]
    assert key == [(e["pcr"], e["type"], e.get("sha256")) for e in log[-len(before):]], str(run)
    assert tagged(before, TAG_LOAD_OPTIONS)[-1]["sha256"] == sha256(load_options(second))
    # After the copy only leaving boot services was logged.
    assert [e["type"] for e in final if e["after_copy"] == 1] == [EV_EFI_ACTION] * 2, str(run)
    assert_pcr9_replays(r, log, final)


# ---- the random seed -----------------------------------------------------------------

@pytest.mark.parametrize("rng", [True, False], ids=["rng", "no source"])
def test_edk2_random_seed_from_the_rng(image, tmp_path, rng):
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline="vx.w=1",
                           extra=uefi.RNG if rng else [])
    assert_booted(run)
    r = run.report
    if rng:
        seed = seed_bytes(r)
        assert words(r["random_seed"])["size"] == len(seed) == 32, str(run)
        assert any(seed), str(run)
    else:
        assert r["random_seed"] == "none", str(run)
    assert run.stub_lines() == ANNOUNCE, str(run)


def dmpstore(name="RandomSeed"):
    return f"dmpstore {name} -guid {RANDOM_SEED_GUID}"


@pytest.mark.parametrize("rng", [True, False], ids=["rng and variable", "variable only"])
def test_edk2_random_seed_variable_is_consumed(image, tmp_path, rng):
    variable = blob(24, "variable")
    setvar = f"setvar RandomSeed -guid {RANDOM_SEED_GUID} -nv -bs -rt ={variable.hex()}"
    first = uefi.edk2_shell(image, str(tmp_path / "first"), [setvar, dmpstore(), uefi.IMAGE_NAME],
                            extra=uefi.RNG if rng else [])
    assert_booted(first)
    # The shell saw the variable before the image ran.
    assert "DataSize = 0x18" in first.console, str(first)
    seed = seed_bytes(first.report)
    ahead = 32 if rng else 0
    assert words(first.report["random_seed"])["size"] == len(seed) == ahead + len(variable)
    assert seed[ahead:] == variable, str(first)
    assert any(seed[:ahead]) or not rng, str(first)

    # The next boot on the same store: the variable is gone.
    second = uefi.edk2_shell(image, str(tmp_path / "second"), [dmpstore()],
                             variables=str(tmp_path / "first" / "vars.fd"))
    assert "No matching variables found" in second.console, str(second)
    assert "DataSize" not in second.console, str(second)


# ---- graphics --------------------------------------------------------------------------

# (id, -append, width, height) on ramfb, whose modes are 640x480, 800x600
# (current) and 1024x768, all PixelBlueGreenRedReserved8BitPerColor.
VIDEO_CASES = [
    ("current mode", "vx.w=1", 800, 600),
    ("resolution", "video=efifb:1024x768", 1024, 768),
    ("mode number", "video=efifb:mode=0", 640, 480),
]


def assert_screen_info(run, width, height):
    r = run.report
    info = words(r["screen_info"])
    colours = words(r["screen_info_colours"])
    line_length = width * 4
    assert info == {"type": 0x70, "width": width, "height": height, "depth": 32,
                    "base": info["base"], "size": line_length * height,
                    "line_length": line_length, "flags": 1, "capabilities": 1,
                    "base_high": 0}, str(run)
    # Pixel format 1: blue in the lowest byte, then green, red, reserved.
    assert colours == {"red_size": 8, "red_pos": 16, "green_size": 8, "green_pos": 8,
                       "blue_size": 8, "blue_pos": 0, "reserved_size": 8,
                       "reserved_pos": 24}, str(run)
    # The framebuffer is the memory the firmware set aside for the device.
    assert any(d["type"] == EFI_MEMORY_RESERVED and d["phys"] <= info["base"] and
               info["base"] + info["size"] <= d["phys"] + d["pages"] * 4096
               for d in uefi.memory_map(r)), str(run)


@pytest.mark.parametrize("cmdline,width,height", [c[1:] for c in VIDEO_CASES],
                         ids=[c[0] for c in VIDEO_CASES])
def test_edk2_ramfb_screen_info(image, tmp_path, cmdline, width, height):
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline=cmdline, extra=uefi.RAMFB)
    assert_booted(run)
    assert_screen_info(run, width, height)
    assert run.stub_lines() == ANNOUNCE, str(run)


def test_edk2_ramfb_mode_list_waits_for_a_key(image, tmp_path):
    cmd = uefi.edk2_kernel_command(image, str(tmp_path), "video=efifb:list", extra=uefi.RAMFB,
                                   socket_console=True)
    prompt = "Press any key to continue (or wait 10 seconds)"
    run = uefi.run_console(cmd, [(prompt.replace("(", r"\(").replace(")", r"\)"), " ")],
                           timeout=60)
    ended = time.monotonic()
    assert_booted(run)
    console = [ln.rstrip() for ln in run.console.splitlines()]
    assert uefi.in_order(console, [
        "Available graphics modes are 0-2", "  * = current mode", "  - = unusable mode",
        "Mode   0   : Resolution 640x480-bgr", "Mode   1 * : Resolution 800x600-bgr",
        "Mode   2   : Resolution 1024x768-bgr", "", prompt]), str(run)
    # The key ended the wait: the boot went on well inside its 10 s.
    assert len(cmd.typed_at) == 1 and ended - cmd.typed_at[0] < 8, str(run)
    assert_screen_info(run, 800, 600)


def test_edk2_virtio_gpu_has_no_usable_mode(image, tmp_path):
    run = uefi.edk2_kernel(image, str(tmp_path), cmdline="vx.w=1", extra=uefi.VIRTIO_GPU)
    assert_booted(run)
    assert run.report["screen_info"] == "none", str(run)
    assert run.stub_lines() == ANNOUNCE, str(run)


# ---- U-Boot ------------------------------------------------------------------------------

def test_uboot_random_seed_and_tpm_log(image, tmp_path, tis_option):
    cmdline = f"console=ttyAMA0 vx.w=1 {tis_option}"
    with uefi.swtpm() as tpm:
        run = uefi.uboot(image, str(tmp_path), cmdline=cmdline, extra=tpm + uefi.RNG)
    assert_booted(run)
    r = run.report
    seed = seed_bytes(r)
    assert words(r["random_seed"])["size"] == len(seed) == 32 and any(seed), str(run)
    head, log = words(r["tpm_log"]), events(r)
    assert head["version"] == 2, str(run)
    assert log[-1]["offset"] + log[-1]["size"] == head["size"], str(run)
    # No boot manager, no Load File 2: the load options are all it measures.
    final = events(r, "tpm_final_event")
    assert [(e["tag"], e["sha256"]) for e in log + final if e["type"] == EV_EVENT_TAG] == [
        (TAG_LOAD_OPTIONS, sha256(load_options(cmdline)))], str(run)
    assert_pcr9_replays(r, log, final)
    assert r["initrd"] == "none" and r["screen_info"] == "none", str(run)


def test_uboot_without_devices(image, tmp_path):
    """No RNG, no TPM and no variable: no seed, no log, and nothing said."""
    run = uefi.uboot(image, str(tmp_path), cmdline="vx.w=1")
    assert_booted(run)
    r = run.report
    assert (r["random_seed"], r["tpm_log"], r["initrd"], r["screen_info"]) == ("none",) * 4
    assert run.stub_lines() == ANNOUNCE, str(run)
