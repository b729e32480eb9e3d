"""The chassis server as a bench instrument, driven by the real clients
unchanged: PyVISA's pure-Python backend over VXI-11 (`TCPIP::127.0.0.1::INSTR`)
and the raw socket (`TCPIP::127.0.0.1::PORT::SOCKET`), lxi-tools in both its
VXI-11 and raw modes, rpcinfo asking the portmapper, and a pymeasure
instrument, all against a real zyl-sim-server process with --vxi11.

    /usr/bin/python3 bench_clients_test.py ZYL_SIM_SERVER RPCINFO

VXI-11 clients ask the portmapper on port 111, so the test runs in a user and
network namespace of its own with only loopback: binding 111 needs no
privilege there and nothing can leave the machine. Where the system allows no
such namespace it is skipped (exit status 77).
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_namespace import run_inside  # noqa: E402

import pyvisa
from pymeasure.instruments import Instrument

SERVER = None
RPCINFO = None
EMULATOR = os.environ.get("ZYL_TEST_EMULATOR", "").split()
HOST = "127.0.0.1"


class Server:
    """zyl-sim-server with SCPI on a free port and VXI-11 with its portmapper."""

    def __init__(self):
        self.process = subprocess.Popen(
            [*EMULATOR, SERVER, "--host", HOST, "--port", "0", "--no-discovery", "--scpi-port", "any", "--vxi11",
             "--log-level", "warn"],
            stdout=subprocess.PIPE, text=True)
        self.scpi_port = self.vxi11_port = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.vxi11_port is None:
            line = self.process.stdout.readline()
            if not line:
                break
            if " SCPI on " in line:
                self.scpi_port = int(line.rsplit(":", 1)[1])
            match = re.search(r"VXI-11 on [\d.]+:(\d+) \(portmapper (\d+)\)", line)
            if match:
                self.vxi11_port, self.portmapper_port = int(match.group(1)), int(match.group(2))
        assert self.scpi_port and self.vxi11_port, "the server did not start"

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def lxi(*arguments):
    return subprocess.run(["lxi", "scpi", "--address", HOST, "--timeout", "5", *arguments], capture_output=True,
                          text=True, timeout=30)


class BenchClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.rm = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        cls.server.close()

    def open(self, resource):
        instrument = self.rm.open_resource(resource)
        instrument.timeout = 5000
        instrument.read_termination = "\n"
        instrument.write_termination = "\n"
        self.addCleanup(instrument.close)
        return instrument

    def vxi11(self):
        return self.open("TCPIP::%s::INSTR" % HOST)

    def socket(self):
        return self.open("TCPIP::%s::%d::SOCKET" % (HOST, self.server.scpi_port))

    def test_compound_queries_answer_as_one_message_on_both_resources(self):
        for instrument in (self.vxi11(), self.socket()):
            instrument.write("*RST;FREQ 1.25GHZ;POW -7")
            self.assertEqual(instrument.query("FREQ?;POW?"), "1250000000;-7")
            # The next answer belongs to the next question: nothing was left over.
            self.assertTrue(instrument.query("*IDN?").startswith("Oltrana,ZYL-"))
            self.assertEqual(instrument.query_ascii_values("FREQ?;POW?", separator=";"), [1250000000.0, -7.0])
            self.assertEqual(instrument.query("SYST:ERR?"), '0,"No error"')

    def test_status_byte_trigger_and_device_clear_over_vxi11(self):
        instrument = self.vxi11()
        instrument.write("*CLS")
        self.assertEqual(instrument.read_stb() & 0x04, 0, "no error queued")
        instrument.write("FREQ 99XYZ")  # an unknown suffix queues an error
        self.assertNotEqual(instrument.read_stb() & 0x04, 0, "the error queue bit")
        self.assertNotEqual(instrument.query("SYST:ERR?").split(",")[0], "0")
        instrument.assert_trigger()  # device_trigger: *TRG, no sweep armed, nothing breaks
        instrument.write("*IDN?")
        instrument.clear()  # device clear gives up the answer not yet read
        self.assertEqual(instrument.query("*OPC?"), "1")

    def test_the_device_lock_is_the_control_lock(self):
        first, second = self.vxi11(), self.vxi11()
        first.lock_excl(timeout=2000)
        try:
            first.write("FREQ 1.5GHZ")
            self.assertEqual(first.query("FREQ?"), "1500000000")
            with self.assertRaises(pyvisa.errors.VisaIOError) as refused:
                second.lock_excl(timeout=100)
            self.assertEqual(refused.exception.error_code, pyvisa.constants.StatusCode.error_resource_locked)
            # Another link may not operate the device while the lock is held.
            # (pyvisa-py reports the refusal, "device locked by another link",
            # as an I/O error.)
            with self.assertRaises(pyvisa.errors.VisaIOError):
                second.write("FREQ 2.5GHZ")
            self.assertEqual(first.query("FREQ?"), "1500000000")
        finally:
            first.unlock()
        second.lock_excl(timeout=2000)
        second.write("FREQ 2.5GHZ")
        self.assertEqual(second.query("FREQ?"), "2500000000")
        second.unlock()

    def test_lxi_in_its_vxi11_and_raw_modes(self):
        for mode in ((), ("--raw", "--port", str(self.server.scpi_port))):
            for frequency in ("1100000000", "1200000000"):
                written = lxi(*mode, "FREQ %s" % frequency)
                self.assertEqual(written.returncode, 0, written.stderr)
                # One call per command, each its own connection: the write is
                # what the next connection reads back.
                read = lxi(*mode, "FREQ?")
                self.assertEqual(read.returncode, 0, read.stderr)
                self.assertEqual(read.stdout.strip(), frequency, mode)
            idn = lxi(*mode, "*IDN?")
            self.assertTrue(idn.stdout.startswith("Oltrana,ZYL-"), idn.stdout + idn.stderr)

    def test_rpcinfo_lists_the_core_channel(self):
        listing = subprocess.run([RPCINFO, "-p", HOST], capture_output=True, text=True, timeout=30)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertRegex(listing.stdout, r"\b395183\s+1\s+tcp\s+%d\b" % self.server.vxi11_port)
        self.assertRegex(listing.stdout, r"\b100000\s+2\s+udp\s+111\b")

    def test_a_pymeasure_instrument_with_control_properties(self):
        class Synthesizer(Instrument):
            frequency = Instrument.control("FREQ?", "FREQ %d", "CW frequency in Hz")
            power = Instrument.control("POW?", "POW %g", "Output power in dBm")

            def __init__(self, adapter, **kwargs):
                super().__init__(adapter, "ZYL synthesizer", visa_library="@py", read_termination="\n",
                                 write_termination="\n", timeout=5000, **kwargs)

        synthesizer = Synthesizer("TCPIP::%s::INSTR" % HOST)
        self.addCleanup(synthesizer.adapter.connection.close)
        synthesizer.frequency = 3_000_000_000
        synthesizer.power = -12.5
        self.assertEqual(synthesizer.frequency, 3_000_000_000)
        self.assertEqual(synthesizer.power, -12.5)
        self.assertTrue(synthesizer.id.startswith("Oltrana,ZYL-"))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: bench_clients_test.py ZYL_SIM_SERVER RPCINFO")
    run_inside("ZYL_BENCH_CLIENTS_NAMESPACE", "bench_clients_test")
    SERVER, RPCINFO = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
