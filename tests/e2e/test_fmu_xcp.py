#!/usr/bin/env python3
"""FMUs made with modelhost fmu --xcp: the FMI layered standard for XCP's files where it puts
them, and the adapter's XCP service while a small ctypes importer runs the FMU (FMI 2.0 and
FMI 3.0): a master connects, uploads the A2L, writes an input that the next step takes, and
its DAQ samples are the rows of `modelhost run` for the same stimulus, one per tick.

    test_fmu_xcp.py --program P --emulator E --library L --fixtures DIR --fixture-suffix .so [TestClass ...]
"""
import ctypes
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_modelhost as base  # noqa: E402
from test_xcp import Master, pyxcp_path  # noqa: E402

LS = "http://fmi-standard.org/fmi-ls-manifest"
XCP = "extra/org.fmi-standard.fmi-ls-xcp/"
ROLES = {"XCPServiceTCPEnable", "XCPServiceTCPPort", "XCPServiceTCPListenAddress", "XCPServiceUDPEnable",
         "XCPServiceUDPPort", "XCPServiceUDPListenAddress"}
TYPES = {"CoSimulation", "ModelExchange", "ScheduledExecution"}
PLATFORMS = {2: "linux64", 3: "x86_64-linux"}
GAIN, SINGAL = 1, 0  # value references (the inputs come first, in table order)
TICKS_PER_STEP, STEPS = 5, 8  # the write comes after STEPS // 2 steps: at tick 20, t = 0.2


def native():
    return not base.CONFIG.emulator and base.CONFIG.fixture_suffix == ".so"


def check_manifest(test, text):
    """The facts of the layered standard's manifest schema (fmi-ls-manifest and fmi-ls-xcp)."""
    root = ET.fromstring(text)
    test.assertEqual(root.tag, "fmiLayeredStandardManifest", "the root element, in no namespace")
    test.assertEqual(root.get(f"{{{LS}}}fmi-ls-name"), "org.fmi-standard.fmi-ls-xcp")
    test.assertRegex(root.get(f"{{{LS}}}fmi-ls-version") or "", r"^\d+\.\d+\.\d+$", "a semantic version")
    test.assertTrue(root.get(f"{{{LS}}}fmi-ls-description"), "a description")
    interfaces = list(root)
    test.assertGreaterEqual(len(interfaces), 1)
    for interface in interfaces:
        test.assertEqual(interface.tag, "Interface")
        allowed = {"definition", "types", "description", "containsXCPService", "supportsDirectMemoryAccess"}
        test.assertLessEqual(set(interface.attrib), allowed)
        definition = interface.get("definition")
        test.assertTrue(definition and not definition.startswith("/") and ":" not in definition)
        test.assertFalse({".", ".."} & set(definition.split("/")), "no dot segments")
        test.assertLessEqual(set((interface.get("types") or "CoSimulation").split()), TYPES)
        for flag in ("containsXCPService", "supportsDirectMemoryAccess"):
            test.assertIn(interface.get(flag, "false"), ("true", "false", "1", "0"))
        test.assertEqual(interface.get("containsXCPService"), "true", "the adapter's own XCP slave")
        roles = []
        for variable in interface:
            test.assertEqual(variable.tag, "Variable")
            test.assertIn(variable.get("role"), ROLES)
            test.assertTrue(variable.get("name"))
            roles.append(variable.get("role"))
        test.assertEqual(len(roles), len(set(roles)), "no role twice in one interface")
    return [interface.get("definition") for interface in interfaces]


class Fmi2:
    """Just enough of an FMI 2.0 co-simulation importer."""

    def __init__(self, folder, description):
        self.lib = ctypes.CDLL(os.path.join(folder, "binaries", "linux64", "Brenvik.so"))
        self.guid = description.get("guid")
        self.folder = folder
        f = self.lib
        f.fmi2Instantiate.restype = ctypes.c_void_p
        f.fmi2Instantiate.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p,
                                      ctypes.c_int, ctypes.c_int]
        for name in ("fmi2SetupExperiment", "fmi2EnterInitializationMode", "fmi2ExitInitializationMode",
                     "fmi2SetReal", "fmi2GetReal", "fmi2DoStep", "fmi2Terminate"):
            getattr(f, name).restype = ctypes.c_int
        f.fmi2SetupExperiment.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                          ctypes.c_int, ctypes.c_double]
        f.fmi2DoStep.argtypes = [ctypes.c_void_p, ctypes.c_double, ctypes.c_double, ctypes.c_int]
        for name in ("fmi2SetReal", "fmi2GetReal"):
            getattr(f, name).argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint), ctypes.c_size_t,
                                         ctypes.POINTER(ctypes.c_double)]
        for name in ("fmi2EnterInitializationMode", "fmi2ExitInitializationMode", "fmi2Terminate", "fmi2FreeInstance"):
            getattr(f, name).argtypes = [ctypes.c_void_p]

    def instantiate(self):
        uri = "file://" + os.path.join(self.folder, "resources")
        self.c = self.lib.fmi2Instantiate(b"fmu", 1, self.guid.encode(), uri.encode(), None, 0, 0)
        return self.c

    def initialize(self):
        assert self.lib.fmi2SetupExperiment(self.c, 0, 0.0, 0.0, 0, 0.0) == 0
        assert self.lib.fmi2EnterInitializationMode(self.c) == 0
        assert self.lib.fmi2ExitInitializationMode(self.c) == 0

    def set(self, vr, value):
        assert self.lib.fmi2SetReal(self.c, (ctypes.c_uint * 1)(vr), 1, (ctypes.c_double * 1)(value)) == 0

    def get(self, vr):
        value = (ctypes.c_double * 1)()
        assert self.lib.fmi2GetReal(self.c, (ctypes.c_uint * 1)(vr), 1, value) == 0
        return value[0]

    def step(self, t, h):
        assert self.lib.fmi2DoStep(self.c, t, h, 1) == 0

    def free(self):
        self.lib.fmi2Terminate(self.c)
        self.lib.fmi2FreeInstance(self.c)


class Fmi3:
    """Just enough of an FMI 3.0 co-simulation importer (Float32 variables)."""

    def __init__(self, folder, description):
        self.lib = ctypes.CDLL(os.path.join(folder, "binaries", "x86_64-linux", "Brenvik.so"))
        self.token = description.get("instantiationToken")
        self.folder = folder
        f = self.lib
        p = ctypes.c_void_p
        f.fmi3InstantiateCoSimulation.restype = p
        f.fmi3InstantiateCoSimulation.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_bool,
                                                  ctypes.c_bool, ctypes.c_bool, ctypes.c_bool, p, ctypes.c_size_t, p,
                                                  p, p]
        f.fmi3EnterInitializationMode.argtypes = [p, ctypes.c_bool, ctypes.c_double, ctypes.c_double, ctypes.c_bool,
                                                  ctypes.c_double]
        for name in ("fmi3SetFloat32", "fmi3GetFloat32"):
            getattr(f, name).argtypes = [p, ctypes.POINTER(ctypes.c_uint), ctypes.c_size_t,
                                         ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
        b = ctypes.POINTER(ctypes.c_bool)
        f.fmi3DoStep.argtypes = [p, ctypes.c_double, ctypes.c_double, ctypes.c_bool, b, b, b,
                                 ctypes.POINTER(ctypes.c_double)]
        for name in ("fmi3ExitInitializationMode", "fmi3Terminate", "fmi3FreeInstance"):
            getattr(f, name).argtypes = [p]

    def instantiate(self):
        resources = os.path.join(self.folder, "resources") + "/"
        self.c = self.lib.fmi3InstantiateCoSimulation(b"fmu", self.token.encode(), resources.encode(), False, False,
                                                      False, False, None, 0, None, None, None)
        return self.c

    def initialize(self):
        assert self.lib.fmi3EnterInitializationMode(self.c, False, 0.0, 0.0, False, 0.0) == 0
        assert self.lib.fmi3ExitInitializationMode(self.c) == 0

    def set(self, vr, value):
        assert self.lib.fmi3SetFloat32(self.c, (ctypes.c_uint * 1)(vr), 1, (ctypes.c_float * 1)(value), 1) == 0

    def get(self, vr):
        value = (ctypes.c_float * 1)()
        assert self.lib.fmi3GetFloat32(self.c, (ctypes.c_uint * 1)(vr), 1, value, 1) == 0
        return value[0]

    def step(self, t, h):
        flags = [ctypes.c_bool() for _ in range(3)]
        last = ctypes.c_double()
        assert self.lib.fmi3DoStep(self.c, t, h, True, *[ctypes.byref(x) for x in flags], ctypes.byref(last)) == 0

    def free(self):
        self.lib.fmi3Terminate(self.c)
        self.lib.fmi3FreeInstance(self.c)


class CapturedStderr:
    """What this process writes to file descriptor 2 meanwhile (the adapter's line)."""

    def __enter__(self):
        self.file = tempfile.TemporaryFile()
        sys.stderr.flush()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode()
        self.file.close()


class FmuTestCase(base.HostTestCase):
    def setUp(self):
        super().setUp()
        if base.sanitized():
            # Python loads the adapter here; a sanitizer build's adapter wants its runtime first.
            self.skipTest("a sanitizer build's FMU adapter cannot be loaded into this Python")

    def make(self, fmi, *extra):
        fmu = self.host.file(f"B{fmi}.fmu")
        self.host.run("fmu", self.host.library, "--fmi", str(fmi), *extra, "-o", fmu, check=0)
        return fmu

    def start_fmu(self, fmi):
        """The FMU made with --xcp, instantiated with MODELHOST_FMU_XCP=0: (importer, its port)."""
        fmu = self.make(fmi, "--xcp")
        folder = self.host.file(f"unzipped{fmi}")
        with zipfile.ZipFile(fmu) as archive:
            archive.extractall(folder)
            description = ET.fromstring(archive.read("modelDescription.xml"))
        importer = (Fmi2 if fmi == 2 else Fmi3)(folder, description)
        os.environ["MODELHOST_FMU_XCP"] = "0"
        try:
            with CapturedStderr() as captured:
                self.assertTrue(importer.instantiate())
        finally:
            del os.environ["MODELHOST_FMU_XCP"]
        found = re.search(r"XCP on TCP 127\.0\.0\.1:(\d+) and UDP 127\.0\.0\.1:(\d+)", captured.text)
        self.assertTrue(found, captured.text)
        self.assertEqual(found.group(1), found.group(2), "TCP and UDP on one port")
        return importer, int(found.group(1))

    def run_fmu(self, fmi):
        """Runs the FMU with a master attached; returns the master's DAQ samples and what it saw."""
        importer, port = self.start_fmu(fmi)
        seen = {}
        master = Master(port)
        try:
            importer.set(SINGAL, 1.0)
            importer.set(GAIN, 1.0)
            importer.initialize()
            master.connect()
            a2l = master.upload_id(4).decode()
            self.assertIn("/begin MODULE Brenvik", a2l)
            self.assertIn(f"/begin XCP_ON_TCP_IP\n        0x0100 {port}\n", a2l, "the A2L of the port it listens on")
            master.start_daq(range(8))
            h = TICKS_PER_STEP * 0.01
            for k in range(STEPS):
                if k == STEPS // 2:
                    self.assertEqual(master.write(GAIN, base.bits(2.0))[0], 0xFF)
                    self.assertEqual(master.read(GAIN), base.bits(2.0), "the master reads what it wrote")
                    seen["gain before the step"] = importer.get(GAIN)
                    self.assertEqual(master.write(5, 0)[:2], b"\xfe\x23", "an output is write protected")
                importer.step(k * h, h)
                if k == STEPS // 2:
                    seen["gain after the step"] = importer.get(GAIN)
            seen["outputs"] = [importer.get(vr) for vr in range(4, 8)]
            seen["daq clock"] = struct.unpack_from("<I", master.ok(0xDC), 4)[0]
            master.pump(0.5)
        finally:
            importer.free()
        seen["samples"] = master.samples()
        try:
            master.ok(0xFD)
            seen["after free"] = "answered"
        except (ConnectionError, OSError, socket.timeout):
            seen["after free"] = "closed"
        master.close()
        with self.assertRaises(ConnectionRefusedError, msg="the server stops with the instance"):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return seen


class FmuXcp(FmuTestCase):
    def test_the_layered_standard_files_lie_where_it_says(self):
        if not native():
            self.skipTest("packaging is native only")
        for fmi in (2, 3):
            with self.subTest(fmi=fmi):
                with zipfile.ZipFile(self.make(fmi, "--xcp")) as fmu:
                    names = fmu.namelist()
                    definitions = check_manifest(self, fmu.read(XCP + "fmi-ls-manifest.xml"))
                    self.assertEqual(definitions, ["Brenvik.a2l"])
                    a2l = XCP + PLATFORMS[fmi] + "/Brenvik.a2l"
                    self.assertIn(a2l, names, "one A2L per binary's platform folder")
                    self.assertEqual([n for n in names if n.endswith(".a2l")], [a2l])
                    text = fmu.read(a2l).decode()
                    self.assertIn("/begin MODULE Brenvik", text)
                    self.assertNotIn("\n/include", text, "the standard forbids A2L includes")
                    self.assertIn("/begin XCP_ON_TCP_IP\n        0x0100 5555\n        ADDRESS \"127.0.0.1\"", text)
                    self.assertIn("MODELHOST_FMU_XCP", fmu.read("documentation/fmi-ls-xcp.txt").decode())
                    # Each Variable of the manifest names a fixed parameter of modelDescription.xml.
                    manifest = ET.fromstring(fmu.read(XCP + "fmi-ls-manifest.xml"))
                    variables = {v.get("name"): v for v in ET.fromstring(fmu.read("modelDescription.xml")).iter()
                                 if v.get("valueReference") is not None}
                    roles = {v.get("role"): v.get("name") for v in manifest.iter("Variable")}
                    self.assertEqual(set(roles), ROLES)
                    for role, name in roles.items():
                        self.assertEqual((variables[name].get("causality"), variables[name].get("variability")),
                                         ("parameter", "fixed"), role)
                    self.assertIn("resources/fmi-ls-xcp.txt", names, "the adapter's marker")
                    # The A2L is the one modelhost a2l writes for the library on the same port.
                    self.host.run("a2l", self.host.library, "--port", "5555", "-o", "lib.a2l", check=0)
                    with open(self.host.file("lib.a2l")) as written:
                        self.assertEqual(text, written.read())

    def test_without_xcp_the_fmu_is_what_it_was(self):
        if not native():
            self.skipTest("packaging is native only")
        for fmi in (2, 3):
            with self.subTest(fmi=fmi):
                with zipfile.ZipFile(self.make(fmi, "--xcp")) as a, zipfile.ZipFile(self.make(fmi)) as b:
                    plain = b.namelist()
                    self.assertFalse([n for n in plain if n.startswith(("extra/", "documentation/"))])
                    self.assertNotIn("resources/fmi-ls-xcp.txt", plain)
                    self.assertEqual([n for n in a.namelist() if n in plain], plain, "the same entries first")
                    for name in plain:
                        if name != "modelDescription.xml":
                            self.assertEqual(a.read(name), b.read(name), name)
                    # The parameters come after the variables, which stay as they were.
                    xcp, without = (ET.fromstring(z.read("modelDescription.xml")) for z in (a, b))
                    self.assertEqual(xcp.attrib, without.attrib, "the GUID and the rest")
                    old = [(v.attrib, [(t.tag, t.attrib) for t in v]) for v in without.find("ModelVariables")]
                    new = [(v.attrib, [(t.tag, t.attrib) for t in v]) for v in xcp.find("ModelVariables")]
                    self.assertEqual(new[:len(old)], old)
                    self.assertEqual(len(new) - len(old), 6)
                    self.assertEqual([(u.tag, u.attrib) for u in xcp.find("ModelStructure").iter()],
                                     [(u.tag, u.attrib) for u in without.find("ModelStructure").iter()])

    def test_a_master_measures_and_calibrates_the_running_fmu(self):
        if not native():
            self.skipTest("the XCP service is in the linux64 adapter")
        ticks = TICKS_PER_STEP * STEPS
        header, rows = self.trace("--ticks", str(ticks), "--set", "Singal=1", "--set", "Gain=step(0.2,1,2)",
                                  "--record", "*", "--hex")
        expected = [[int(value, 16) for value in row[1:]] for row in rows]
        for fmi in (2, 3):
            with self.subTest(fmi=fmi):
                seen = self.run_fmu(fmi)
                self.assertEqual(seen["gain before the step"], 1.0, "a write waits for the step boundary")
                self.assertEqual(seen["gain after the step"], 2.0, "and the next step takes it")
                self.assertEqual(seen["daq clock"], ticks, "the DAQ clock counts ticks")
                samples = seen["samples"]
                self.assertEqual([tick for tick, _ in samples], list(range(ticks)), "one sample per tick, no gap")
                self.assertEqual([values for _, values in samples], expected, "the rows of modelhost run")
                self.assertEqual([base.bits(v) for v in seen["outputs"]], expected[-1][4:])
                self.assertEqual(seen["after free"], "closed")

    def test_a_bad_variable_fails_the_instantiation_and_no_variable_changes_nothing(self):
        if not native():
            self.skipTest("the XCP service is in the linux64 adapter")
        fmu = self.make(2, "--xcp")
        folder = self.host.file("unzipped")
        with zipfile.ZipFile(fmu) as archive:
            archive.extractall(folder)
            description = ET.fromstring(archive.read("modelDescription.xml"))
        importer = Fmi2(folder, description)
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        cases = [("70000", None, "MODELHOST_FMU_XCP=70000: expected the XCP port"),
                 ("12ab", None, "MODELHOST_FMU_XCP=12ab: expected the XCP port"),
                 ("0", "localhost", "MODELHOST_FMU_XCP_BIND=localhost: expected an IPv4 address"),
                 (str(busy.getsockname()[1]), None, f"MODELHOST_FMU_XCP={busy.getsockname()[1]}: xcp: cannot listen")]
        logged = []
        logger = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                  ctypes.c_char_p)(lambda env, name, status, category, message: logged.append(message))
        callbacks = (ctypes.c_void_p * 5)(ctypes.cast(logger, ctypes.c_void_p), None, None, None, None)
        uri = ("file://" + os.path.join(folder, "resources")).encode()
        try:
            for port, bind, message in cases:
                with self.subTest(port=port, bind=bind):
                    os.environ["MODELHOST_FMU_XCP"] = port
                    if bind:
                        os.environ["MODELHOST_FMU_XCP_BIND"] = bind
                    logged.clear()
                    with CapturedStderr():
                        c = importer.lib.fmi2Instantiate(b"fmu", 1, importer.guid.encode(), uri, callbacks, 0, 0)
                    self.assertIsNone(c)
                    self.assertEqual(len(logged), 1)
                    self.assertIn(message, logged[0].decode())
                    os.environ.pop("MODELHOST_FMU_XCP_BIND", None)
            for unset in (None, ""):
                with self.subTest(variable=unset):
                    os.environ.pop("MODELHOST_FMU_XCP", None)
                    if unset is not None:
                        os.environ["MODELHOST_FMU_XCP"] = unset
                    with CapturedStderr() as captured:
                        importer.c = importer.lib.fmi2Instantiate(b"fmu", 1, importer.guid.encode(), uri, callbacks,
                                                                  0, 0)
                        importer.free()
                    self.assertEqual(captured.text, "", "no service, no line")
        finally:
            os.environ.pop("MODELHOST_FMU_XCP", None)
            os.environ.pop("MODELHOST_FMU_XCP_BIND", None)
            busy.close()


class Parameters(FmuTestCase):
    """FMI 2.0: the layered standard's configuration parameters turn the service on."""

    def setUp(self):
        super().setUp()
        if not native():
            self.skipTest("the XCP service is in the linux64 adapter")
        fmu = self.make(2, "--xcp")
        folder = self.host.file("unzipped")
        with zipfile.ZipFile(fmu) as archive:
            archive.extractall(folder)
            description = ET.fromstring(archive.read("modelDescription.xml"))
        self.vr = {v.get("name"): int(v.get("valueReference")) for v in description.iter("ScalarVariable")}
        self.importer = Fmi2(folder, description)
        self.logged = []
        self.logger = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                       ctypes.c_char_p)(lambda e, n, s, c, message: self.logged.append(message.decode()))
        self.callbacks = (ctypes.c_void_p * 5)(ctypes.cast(self.logger, ctypes.c_void_p), None, None, None, None)
        f = self.importer.lib
        f.fmi2SetBoolean.argtypes = f.fmi2SetInteger.argtypes = f.fmi2SetString.argtypes = None
        uri = ("file://" + os.path.join(folder, "resources")).encode()
        self.c = self.importer.c = f.fmi2Instantiate(b"fmu", 1, self.importer.guid.encode(), uri, self.callbacks, 0, 0)
        self.assertTrue(self.c)

    def tearDown(self):
        self.importer.free()
        super().tearDown()

    def set(self, name, value):
        f, vr = self.importer.lib, (ctypes.c_uint * 1)(self.vr[name])
        if isinstance(value, bool):
            return f.fmi2SetBoolean(ctypes.c_void_p(self.c), vr, ctypes.c_size_t(1), (ctypes.c_int * 1)(value))
        if isinstance(value, int):
            return f.fmi2SetInteger(ctypes.c_void_p(self.c), vr, ctypes.c_size_t(1), (ctypes.c_int * 1)(value))
        return f.fmi2SetString(ctypes.c_void_p(self.c), vr, ctypes.c_size_t(1), (ctypes.c_char_p * 1)(value.encode()))

    def setup_experiment(self):
        with CapturedStderr() as captured:
            status = self.importer.lib.fmi2SetupExperiment(self.c, 0, 0.0, 0.0, 0, 0.0)
        return status, captured.text

    def test_tcp_enabled_on_a_free_port_serves_a_master_from_setup_on(self):
        self.assertEqual(self.set("XCPServiceTCPEnable", True), 0)
        self.assertEqual(self.set("XCPServiceTCPPort", 0), 0)
        status, text = self.setup_experiment()
        self.assertEqual(status, 0, self.logged)
        found = re.search(r"XCP on TCP 127\.0\.0\.1:(\d+) \(the FMU's XCP parameters\)\n", text)
        self.assertTrue(found, text)
        master = Master(int(found.group(1)))
        try:
            master.connect()
            self.assertIn("/begin MODULE Brenvik", master.upload_id(4).decode())
        finally:
            master.close()
        self.assertEqual(self.set("XCPServiceTCPPort", 5555), 3, "fixed once the service has started")
        self.assertIn("the XCP parameters are fixed once fmi2SetupExperiment", self.logged[-1])
        self.importer.lib.fmi2EnterInitializationMode(self.c)
        value = (ctypes.c_int * 1)()
        f = self.importer.lib
        self.assertEqual(f.fmi2GetBoolean(ctypes.c_void_p(self.c), (ctypes.c_uint * 1)(self.vr["XCPServiceTCPEnable"]),
                                          ctypes.c_size_t(1), value), 0)
        self.assertEqual(value[0], 1)

    def test_refusals(self):
        cases = [
            ({}, None, ""),  # nothing enabled: no service, no line
            ({"XCPServiceTCPEnable": True, "XCPServiceTCPPort": 70000}, "XCPServiceTCPPort 70000: expected 0 to 65535",
             None),
            ({"XCPServiceTCPEnable": True, "XCPServiceUDPEnable": True, "XCPServiceTCPPort": 0,
              "XCPServiceUDPPort": 1}, "listens on one address and port for TCP and UDP", None),
            ({"XCPServiceUDPEnable": True, "XCPServiceUDPListenAddress": "nowhere"},
             "XCPServiceUDPListenAddress=nowhere: expected an IPv4 address", None),
        ]
        for settings, error, line in cases:
            with self.subTest(settings=settings):
                self.importer.lib.fmi2Reset(ctypes.c_void_p(self.c))
                for name, value in settings.items():
                    self.assertEqual(self.set(name, value), 0)
                status, text = self.setup_experiment()
                if error:
                    self.assertEqual(status, 3)
                    self.assertIn(error, self.logged[-1])
                else:
                    self.assertEqual(status, 0, self.logged)
                    self.assertEqual(text, line)
        self.assertEqual(self.set("Gain", True), 3, "no Boolean there")
        self.assertIn("no Boolean variable has value reference 1 (this FMU's are 8 and 11: its XCP parameters)",
                      self.logged[-1])


    def test_fmi3_parameters_start_the_service_in_initialization_mode(self):
        fmu = self.make(3, "--xcp")
        folder = self.host.file("unzipped3")
        with zipfile.ZipFile(fmu) as archive:
            archive.extractall(folder)
            description = ET.fromstring(archive.read("modelDescription.xml"))
        vr = {v.get("name"): int(v.get("valueReference")) for v in description.find("ModelVariables")}
        importer = Fmi3(folder, description)
        f = importer.lib
        self.assertTrue(importer.instantiate())
        try:
            one = lambda name: (ctypes.c_uint * 1)(vr[name])  # noqa: E731
            c = ctypes.c_void_p(importer.c)
            self.assertEqual(f.fmi3SetBoolean(c, one("XCPServiceTCPEnable"), ctypes.c_size_t(1),
                                              (ctypes.c_bool * 1)(True), ctypes.c_size_t(1)), 0)
            self.assertEqual(f.fmi3SetUInt16(c, one("XCPServiceTCPPort"), ctypes.c_size_t(1),
                                             (ctypes.c_uint16 * 1)(0), ctypes.c_size_t(1)), 0)
            with CapturedStderr() as captured:
                self.assertEqual(f.fmi3EnterInitializationMode(importer.c, False, 0.0, 0.0, False, 0.0), 0)
            found = re.search(r"XCP on TCP 127\.0\.0\.1:(\d+) \(the FMU's XCP parameters\)\n", captured.text)
            self.assertTrue(found, captured.text)
            master = Master(int(found.group(1)))
            try:
                master.connect()
                self.assertIn("/begin MODULE Brenvik", master.upload_id(4).decode())
            finally:
                master.close()
            self.assertEqual(f.fmi3SetUInt16(c, one("XCPServiceTCPPort"), ctypes.c_size_t(1),
                                             (ctypes.c_uint16 * 1)(5555), ctypes.c_size_t(1)), 3, "fixed now")
            value = (ctypes.c_uint16 * 1)()
            self.assertEqual(f.fmi3GetUInt16(c, one("XCPServiceTCPPort"), ctypes.c_size_t(1), value,
                                             ctypes.c_size_t(1)), 0)
            self.assertEqual(value[0], 0)
            self.assertEqual(f.fmi3GetBoolean(c, one("Gain"), ctypes.c_size_t(1), (ctypes.c_bool * 1)(),
                                              ctypes.c_size_t(1)), 3, "a port is no Boolean")
        finally:
            importer.free()


class OutsideMaster(FmuTestCase):
    def test_pyxcp_measures_and_calibrates_the_running_fmu(self):
        if not native():
            self.skipTest("the XCP service is in the linux64 adapter")
        path = pyxcp_path()
        if path is None:
            self.skipTest("pyxcp is not installed (scripts/test.sh installs it from ../shared/tools/xcp)")
        probe = os.environ.get("MODELHOST_PYXCP_PROBE", os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "tools", "xcp", "probe.py"))
        if not os.path.exists(probe):
            self.skipTest("probe.py of ../shared/tools/xcp is not there")
        for fmi, transport in ((2, []), (3, ["--udp"])):
            with self.subTest(fmi=fmi, transport=transport or "TCP"):
                importer, port = self.start_fmu(fmi)
                importer.initialize()
                stop = threading.Event()
                steps = []

                def run():  # a tick per step, about at real time
                    while not stop.is_set():
                        importer.step(len(steps) * 0.01, 0.01)
                        steps.append(importer.get(GAIN))
                        time.sleep(0.01)

                stepping = threading.Thread(target=run)
                stepping.start()
                try:
                    done = subprocess.run(
                        ["/usr/bin/python3", probe, f"127.0.0.1:{port}", *transport, "--read", "Gain:4",
                         "--write-float", "Gain=2.5",
                         "--daq", "0=FilteredSignal,regulator,Model_2FDiscrete_20Filter,Model1_2FSum",
                         "--seconds", "2"], cwd=self.host.folder, capture_output=True, timeout=120,
                        env=dict(os.environ, PYTHONPATH=path))
                finally:
                    stop.set()
                    stepping.join()
                    importer.free()
                out = done.stdout.decode()
                self.assertEqual(done.returncode, 0, out + done.stderr.decode())
                self.assertIn("probe.py: all steps passed", out)
                self.assertRegex(out, r"event 0 .*: [1-9]\d* samples")
                self.assertIn("transport counter gaps in DAQ frames: 0", out)
                self.assertEqual(steps[-1], 2.5, "the FMU took the calibration")


if __name__ == "__main__":
    base.main()
