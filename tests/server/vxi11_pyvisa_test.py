"""The VXI-11 server driven by PyVISA's pure-Python backend with an
unchanged `TCPIP::127.0.0.1::INSTR` resource, against the echo server
process (the fake instrument behind the real server).

    /usr/bin/python3 vxi11_pyvisa_test.py PATH_TO_VXI11_ECHO_SERVER

The backend asks the portmapper on port 111 for the core channel's port, so
the test runs in a namespace of its own (a user and network namespace with
only loopback), where binding that port needs no privilege and nothing can
leave the machine. Where the system allows no such namespace it is skipped
(exit status 77).
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_namespace import run_inside  # noqa: E402

try:
    import pyvisa
except ImportError:  # CI installs it (scripts/setup); a silent skip would hide the gap
    sys.stderr.write("vxi11_pyvisa_test: install python3-pyvisa and python3-pyvisa-py (./scripts/setup does)\n")
    sys.exit(1)

SERVER = None
EMULATOR = os.environ.get("ZYL_TEST_EMULATOR", "").split()
RESOURCE = "TCPIP::127.0.0.1::INSTR"


class EchoServer:
    def __init__(self):
        self.process = subprocess.Popen([*EMULATOR, SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        assert words and words[0] == "ready", words
        self.core_port, self.abort_port, self.portmapper_port = map(int, words[1:])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)
        self.process.stdout.close()


class PyVisaOverVxi11(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = EchoServer()
        cls.rm = pyvisa.ResourceManager("@py")

    @classmethod
    def tearDownClass(cls):
        cls.rm.close()
        cls.server.close()

    def open(self):
        instrument = self.rm.open_resource(RESOURCE)
        instrument.timeout = 2000
        instrument.read_termination = "\n"
        instrument.write_termination = "\n"
        self.addCleanup(instrument.close)
        return instrument

    def test_queries_and_long_answers_come_back_whole(self):
        instrument = self.open()
        self.assertEqual(instrument.query("*IDN?"), "echo *IDN?")
        self.assertEqual(instrument.query("FREQ?;POW?"), "echo FREQ?;POW?")
        # An answer longer than one read chunk of the backend.
        long_query = "LIST:FREQ? " + ",".join(str(1000000 + i) for i in range(3000))
        self.assertEqual(instrument.query(long_query), "echo " + long_query)
        self.assertEqual(instrument.query_ascii_values("COUNTS?"), [0.0, 0.0])

    def test_status_byte_trigger_and_clear(self):
        instrument = self.open()
        self.assertEqual(instrument.read_stb(), 0)
        instrument.write("X?")
        self.assertEqual(instrument.read_stb(), 0x10)
        instrument.clear()
        self.assertEqual(instrument.read_stb(), 0)
        instrument.assert_trigger()
        triggers, clears = instrument.query_ascii_values("COUNTS?")
        self.assertGreaterEqual(triggers, 1)
        self.assertGreaterEqual(clears, 1)

    def test_a_read_with_nothing_to_read_times_out(self):
        instrument = self.open()
        instrument.timeout = 200
        with self.assertRaises(pyvisa.errors.VisaIOError) as caught:
            instrument.read()
        self.assertEqual(caught.exception.error_code, pyvisa.constants.StatusCode.error_timeout)
        instrument.timeout = 2000
        self.assertEqual(instrument.query("AFTER?"), "echo AFTER?")

    def test_lock_keeps_a_second_client_out_until_unlocked(self):
        first = self.open()
        second = self.open()
        first.lock_excl()
        with self.assertRaises(pyvisa.errors.VisaIOError):
            second.lock_excl()
        with self.assertRaises(pyvisa.errors.VisaIOError):
            second.write("FREQ 1")
        self.assertEqual(first.query("MINE?"), "echo MINE?")
        first.unlock()
        self.assertEqual(second.query("NOW?"), "echo NOW?")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    run_inside("ZYL_VXI11_NAMESPACE", "vxi11_pyvisa_test")
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
