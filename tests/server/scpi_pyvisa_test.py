"""The chassis server's SCPI port driven the way a test engineer drives it:
PyVISA with its pure-Python backend over a raw TCP socket, and a pymeasure
instrument over the same, against a real zyl-sim-server process on free
loopback ports.

    /usr/bin/python3 scpi_pyvisa_test.py PATH_TO_ZYL_SIM_SERVER
"""

import json
import os
import socket
import subprocess
import sys
import unittest

try:
    import pyvisa
    from pymeasure.instruments import Instrument
except ImportError:  # CI installs them (scripts/setup); a silent skip would hide the gap
    sys.stderr.write(
        "scpi_pyvisa_test: PyVISA or pymeasure is missing for %s; install python3-pyvisa, python3-pyvisa-py "
        "and python3-pymeasure (./scripts/setup does)\n" % sys.executable
    )
    sys.exit(1)

SERVER = None
# A cross-built server runs under the emulator ctest names (empty natively).
EMULATOR = os.environ.get("ZYL_TEST_EMULATOR", "").split()


class Server:
    """zyl-sim-server on free loopback ports, ended with the test."""

    def __init__(self, *extra):
        env = dict(os.environ, ZYL_LOOPBACK_ONLY="1")
        self.process = subprocess.Popen(
            [*EMULATOR, SERVER, "--host", "127.0.0.1", "--port", "0", "--scpi-port", "any", "--no-discovery",
             "--log-level", "warn", *extra],
            stdout=subprocess.PIPE, env=env, text=True)
        # "zyl-sim-server listening on 127.0.0.1:PORT", then "zyl-sim-server SCPI on 127.0.0.1:PORT"
        self.json_port = int(self.process.stdout.readline().rsplit(":", 1)[1])
        self.scpi_port = int(self.process.stdout.readline().rsplit(":", 1)[1])

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.process.stdout.close()


class WindowClient:
    """A window's JSON-line connection: the hello first, then requests."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.lines = self.sock.makefile("rw", encoding="utf-8", newline="\n")
        hello = json.loads(self.lines.readline())
        assert hello["type"] == "hello", hello

    def command(self, name, **params):
        self.lines.write(json.dumps({"type": "command", "id": "w1", "name": name, "params": params}) + "\n")
        self.lines.flush()
        while True:  # pushes may come before the reply
            message = json.loads(self.lines.readline())
            if message.get("type") == "reply" and message.get("id") == "w1":
                return message

    def close(self):
        self.lines.close()
        self.sock.close()


def open_instrument(manager, port):
    inst = manager.open_resource("TCPIP::127.0.0.1::%d::SOCKET" % port,
                                 read_termination="\n", write_termination="\n")
    inst.timeout = 10000
    return inst


class ScpiOverPyVisa(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.manager = pyvisa.ResourceManager("@py")
        self.inst = open_instrument(self.manager, self.server.scpi_port)

    def tearDown(self):
        self.inst.close()
        self.manager.close()
        self.server.close()

    def test_identity_cw_round_trips_and_opc(self):
        maker, model, serial, firmware = self.inst.query("*IDN?").split(",")
        self.assertIn("Oltrana", maker)
        self.assertEqual(model, "ZYL-7220")
        self.assertTrue(serial and firmware)

        self.inst.write("FREQ 1500.000001 MHz")
        self.assertEqual(int(self.inst.query("FREQ?")), 1500000001)
        self.inst.write("SOUR:POW:LEV:IMM:AMPL -7.25 DBM")
        self.assertEqual(float(self.inst.query("POW?")), -7.25)
        self.assertEqual(self.inst.query("OUTP ON;*OPC?"), "1")
        self.assertEqual(self.inst.query("OUTP?"), "1")
        self.assertEqual(self.inst.query("SYST:ERR?"), '0,"No error"')
        self.inst.write("OUTP OFF")

        # Out of range: set to the nearest limit, as on every other road,
        # and reported.
        self.inst.write("FREQ 99GHZ")
        code, text = self.inst.query("SYST:ERR?").split(",", 1)
        self.assertEqual(int(code), -222)
        self.assertIn("set to 22000000000 Hz", text)
        self.assertEqual(int(self.inst.query("FREQ?")), 22000000000)

    def test_compound_queries_are_one_response_message(self):
        # One program message, one response message: the next query reads
        # its own answer, not a leftover of this one.
        self.assertEqual(self.inst.query("FREQ?;POW?"), "1000000000;-10")
        maker, model, _, _ = self.inst.query("*IDN?").split(",")
        self.assertEqual(model, "ZYL-7220")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        self.assertEqual(self.inst.query_ascii_values("FREQ?;POW?", separator=";"), [1e9, -10.0])
        self.assertEqual(self.inst.query("FREQ 2.5 GHZ;FREQ?;POW -7.25;POW?"), "2500000000;-7.25")
        # A message without a query sends nothing; a failing query gives no
        # unit, the others of its message still answer.
        self.inst.write("FREQ 3GHZ")
        self.assertEqual(self.inst.query("FREQ?;FREQ? BOGUS;POW?"), "3000000000;-7.25")
        self.assertTrue(self.inst.query("SYST:ERR?").startswith("-224,"))
        self.assertEqual(self.inst.query("SYST:ERR?"), '0,"No error"')

    def test_488_2_details_and_limits(self):
        self.inst.write("*SRE 255")
        self.assertEqual(self.inst.query("*SRE?"), "191")
        self.inst.write("*ESE 35.6")
        self.assertEqual(self.inst.query("*ESE?"), "36")
        self.assertEqual(self.inst.query("*OPT?"), "0")
        self.assertEqual(self.inst.query("FREQ? MAX;FREQ? MIN;POW? MAX;POW? MIN"), "22000000000;20000000;15;-45")
        self.assertEqual(self.inst.query("SWE:DWEL? MIN"), "0.005")
        self.assertEqual(self.inst.query("STAT:OPER:COND?;STAT:QUES:COND?"), "0;0")
        self.assertEqual(self.inst.query("SYST:ERR?"), '0,"No error"')

    def test_a_change_in_a_window_is_what_the_next_query_returns(self):
        window = WindowClient(self.server.json_port)
        try:
            reply = window.command("set_frequency_hz", frequency_hz=2345678901)
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(int(self.inst.query("FREQ?")), 2345678901)
        finally:
            window.close()

    def test_list_sweep_with_bus_triggers(self):
        self.inst.write("FREQ:MODE LIST")
        self.inst.write("LIST:FREQ 1 GHz, 1.5 GHz, 2 GHz, 2.5 GHz")
        self.inst.write("LIST:DWEL 20 MS")
        self.inst.write("TRIG:SOUR BUS;MODE POIN")
        self.inst.write("INIT")
        self.assertEqual(self.inst.query("*OPC?"), "1")
        self.assertEqual(self.inst.query("SYST:ERR?"), '0,"No error"')
        self.assertEqual(self.inst.query("STAT:SWE?"), "ON")
        indexes = []
        for _ in range(3):
            self.inst.write("*TRG")
            self.assertEqual(self.inst.query("*OPC?"), "1")
            indexes.append(int(self.inst.query("STAT:SWE:IND?")))
        self.assertEqual(indexes, [1, 2, 3])
        self.assertEqual(self.inst.query("OUTP?"), "1")
        # Point by point on bus triggers: sweeping, and waiting for the next.
        self.assertEqual(int(self.inst.query("STAT:OPER:COND?")), 8 | 32)
        self.inst.write("ABOR")
        self.assertEqual(self.inst.query("STAT:SWE?;OUTP?;STAT:OPER:COND?"), "OFF;0;0")
        self.assertEqual(self.inst.query("SYST:ERR?"), '0,"No error"')


class RefusedRfOn(unittest.TestCase):
    def test_rf_on_above_the_temperature_limit_is_refused_with_its_reason(self):
        server = Server("--temperature", "75")
        manager = pyvisa.ResourceManager("@py")
        inst = open_instrument(manager, server.scpi_port)
        try:
            inst.write("OUTP ON")
            self.assertEqual(inst.query("OUTP?"), "0")
            self.assertEqual(inst.query("SYST:ERR?"),
                             '-221,"Settings conflict;RF cannot be enabled: internal temperature is 75 C (limit 70 C)"')
            self.assertEqual(float(inst.query("STAT:TEMP?")), 75.0)
            # Questionable: the temperature bit, latched, and its summary
            # in the status byte once enabled.
            self.assertEqual(inst.query("STAT:QUES:COND?"), "16")
            inst.write("STAT:QUES:ENAB 16")
            self.assertEqual(int(inst.query("*STB?")) & 8, 8)
            self.assertEqual(inst.query("STAT:QUES?;STAT:QUES?"), "16;0")
            self.assertEqual(int(inst.query("*STB?")) & 8, 0)
        finally:
            inst.close()
            manager.close()
            server.close()


class ZylSource(Instrument):
    """The chassis as a pymeasure instrument: two settings, written and read
    back through the unit's confirmation."""

    frequency = Instrument.control("FREQ?", "FREQ %d", "CW frequency in Hz")
    power = Instrument.control("POW?", "POW %g", "CW power in dBm")

    def __init__(self, resource):
        super().__init__(resource, "ZYL chassis", visa_library="@py", read_termination="\n",
                         write_termination="\n", timeout=10000)


class ScpiOverPymeasure(unittest.TestCase):
    def test_control_properties_round_trip(self):
        server = Server()
        source = ZylSource("TCPIP::127.0.0.1::%d::SOCKET" % server.scpi_port)
        try:
            self.assertIn("ZYL-7220", source.ask("*IDN?"))
            source.frequency = 2.45e9
            source.power = -12.5
            self.assertEqual(source.frequency, 2.45e9)
            self.assertEqual(source.power, -12.5)
            self.assertEqual(source.values("FREQ?;POW?", separator=";"), [2.45e9, -12.5])
            self.assertEqual(source.values("*STB?"), [0])
            self.assertEqual(source.ask("SYST:ERR?").strip(), '0,"No error"')
        finally:
            source.adapter.connection.close()
            source.adapter.manager.close()
            server.close()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
