#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is laid out in the order its target reads the input (see the
comment at the top of each target). Run again after changing a layout.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame(seq, buttons=0, token=0, sticks=(128, 128, 128, 128), triggers=(0, 0)):
    return struct.pack("<QHBBBBBBI", seq, buttons, triggers[0], triggers[1], *sticks, token)


# dispatch: steps of an op byte, a phone byte, then the op's arguments.
END, HELLO, CONFIRM, DATA, REPLAY, MUTATE, CLEAR, RAW, FLOOD, NAME = range(10)


def end(advance=1):
    return bytes([END, 0, advance])


def data(phone, how=0, amount=0, payload=None):
    return bytes([DATA, phone, how, amount]) + (payload or frame(1, 0x1000))


def handshake(phone):
    return bytes([HELLO, phone]) + end() + bytes([CONFIRM, phone]) + end()


def dispatch_seeds():
    # The first byte: bit 0 starts with a nearly full peer map.
    def write_dispatch(name, steps, full=False):
        write("dispatch", name, bytes([1 if full else 0]) + steps)

    write_dispatch("handshake_and_data",
          handshake(0) + data(0) + end() + data(0) + data(0, 0, 2) + end() + bytes([REPLAY, 0, 1]) + end())
    write_dispatch("replay_and_mutation",
          handshake(1) + data(1) + end() + bytes([REPLAY, 0, 0]) + end() +
          bytes([MUTATE, 0, 0]) + struct.pack("<H", 100) + end() + data(1) + end())
    write_dispatch("wrap_and_window",
          handshake(2) + data(2, 4, 0) + end() + data(2, 0, 0) + end() + data(2, 3, 127) + end() +
          data(2, 3, 200) + end() + data(2, 7) + end())
    write_dispatch("wrong_psk_and_id",
          bytes([HELLO, 4]) + end() + bytes([CONFIRM, 4]) + end() + data(4) + end() +
          bytes([HELLO, 5]) + end())
    write_dispatch("cleartext_rules",
          bytes([CLEAR | 0x00, 0]) + frame(1, 1) + bytes([CLEAR | 0x10, 1]) + frame(2, 2) +
          bytes([CLEAR | 0x20, 2]) + frame(3, 3) + bytes([CLEAR | 0x70, 3]) + frame(4, 4) + end() +
          bytes([CLEAR | 0x30, 3]) + frame(5, 4) + end(250) + end(250))
    write_dispatch("rehello_and_timeout",
          handshake(3) + data(3) + end() + bytes([HELLO, 3]) + end() + end(200) + end(200) +
          bytes([HELLO, 3]) + end() + bytes([CONFIRM, 3]) + end() + data(3) + end())
    write_dispatch("flood_and_names",
          bytes([FLOOD, 0]) + end() + bytes([NAME, 0, 5]) + b"Pixel" + bytes([NAME | 0x10, 0, 43]) + bytes(43) + end() +
          bytes([RAW, 0, 34, 0xE1]) + bytes(33) + bytes([RAW, 1, 48]) + b"KVN\x01\x03abc" + bytes(40) + end())
    write_dispatch("peer_map_full", handshake(0) + data(0) + end() + bytes([FLOOD, 0]) + data(0) + end(), full=True)
    write_dispatch("rng_failure", bytes([HELLO, 0]) + bytes([END | 0xF0, 0, 1]) + handshake(0))


def datagram_seeds():
    # Each datagram: 16-bit length, sender byte, bytes.
    def dg(payload, sender=1, length=None):
        return struct.pack("<HB", len(payload) if length is None else length, sender) + payload
    write("datagram", "inputs", dg(frame(1)) + dg(b"\x01" + bytes(40)) + dg(b"\xe2" + bytes(40), 2))
    write("datagram", "handshakes", dg(b"\xe1" + bytes(33)) + dg(b"\xe3" + bytes(32)) + dg(b"\xe2" + bytes(64)) +
          dg(b"\xe1" + bytes(32)) + dg(b"\xe3" + bytes(31)))
    write("datagram", "names_and_drops", dg(b"KVN\x01\x04Test" + bytes(39)) + dg(b"KVX" + bytes(45)) + dg(b"") +
          dg(bytes(19)) + dg(bytes(21)) + dg(bytes(47)) + dg(bytes(49)))
    write("datagram", "flood", dg(frame(7), 0xF3) + dg(b"\xe1" + bytes(40), 0xF4) + dg(b"KVN\x01\x01A" + bytes(42), 0xF5))
    write("datagram", "largest", dg(b"\xe1" * 16, 9, 2048))


def name_packet(name, version=1, length=None):
    body = b"KVN" + bytes([version, len(name) if length is None else length]) + name
    return body + bytes(48 - len(body))


def device_name_seeds():
    # A mode byte (0: as it stands), then the 48 bytes.
    names = {
        "ascii": b"Pixel 7",
        "tab_and_blanks": b"  My\tPhone  ",
        "long": b"A" * 30,
        "cut_at_blank": b"B" * 23 + b" tail",
        "two_byte": "\u00e9".encode() * 21,
        "nbsp": "\u00a0Name\u00a0".encode(),
        "controls": b"\x01\x02\x7f",
        "invalid_utf8": b"ok\xff",
        "full": b"x" * 43,
    }
    for key, name in names.items():
        write("device_name", key, b"\x00" + name_packet(name[:43]))
    write("device_name", "version_2", b"\x00" + name_packet(b"abc", version=2))
    write("device_name", "length_44", b"\x00" + name_packet(b"abc", length=44))
    write("device_name", "length_0", b"\x00" + name_packet(b"", length=0))


def control_data_seeds():
    def header(length, level, typ):
        return struct.pack("<QiI", length, level, typ)
    win = header(24, 0, 19) + bytes([192, 168, 1, 5]) + struct.pack("<I", 7)
    linux = header(28, 0, 8) + struct.pack("<I", 7) + bytes([192, 168, 1, 5]) + bytes([192, 168, 1, 255]) + bytes(4)
    write("control_data", "windows", bytes([0, 24]) + win)
    write("control_data", "linux", bytes([1, 32]) + linux)
    tos = header(17, 0, 1) + b"\xb8" + bytes(7)
    write("control_data", "windows_after_tos", bytes([0, 48]) + tos + win)
    write("control_data", "broadcast", bytes([0, 24]) + header(24, 0, 19) + bytes([10, 0, 0, 255]) + struct.pack("<I", 3))
    write("control_data", "bad_length", bytes([0, 64]) + header(8, 0, 19) + win)
    write("control_data", "built", bytes([2, 64, 1, 1, 1]) + b"\xb8" + bytes([1, 19, 0]) + bytes(8))
    write("control_data", "built_linux", bytes([3, 64, 0, 5, 0]) + bytes([1, 8, 0]) + bytes(12))


def pairing_key_seeds():
    for key, content in {
        "valid": b"0a1b2c3d",
        "upper_with_blanks": b"  0A1B2C3D\r\n",
        "nbsp": "\u00a00a1b2c3d\u3000".encode(),
        "seven": b"0a1b2c3",
        "nine": b"0a1b2c3d4",
        "not_hex": b"0a1b2c3g",
        "not_utf8": b"0a1b\xff2c3d",
    }.items():
        write("pairing_key_file", key, content)


def wlan_restore_seeds():
    guid = "67452301ab89efcd0123456789abcdef"
    write("wlan_restore_file", "two_interfaces", f"{guid} 1 0\n{guid[::-1]} 0 -\n".encode())
    write("wlan_restore_file", "crlf_and_extra", f"{guid} +1 0 extra\r\n\n{guid}\t-\t1\n".encode())
    write("wlan_restore_file", "malformed", f"{guid[:31]} 1 0\n{guid[:30]}zz 1 0\n{guid} 4294967296 1\n".encode())
    write("wlan_restore_file", "plus_pairs", ("+1" * 16 + " 1 1\n").encode() + bytes(25))
    write("wlan_restore_file", "not_utf8", f"{guid} 1 0\n\xff".encode("latin-1"))
    write("wlan_restore_file", "empty", b"")


def command_line_seeds():
    for key, args in {
        "none": [],
        "all": ["--port", "7778", "--key", "0x0a1b2c3d", "--lan-ip", "192.168.1.5", "--tether-subnet", "10.66.39",
                "--no-ws", "--no-qr", "--no-gui", "--dry-run", "--verbose"],
        "lan_ip_undone": ["--lan-ip", "10.0.0.1", "--lan-ip"],
        "value_looks_like_option": ["--lan-ip", "--verbose"],
        "key_forms": ["--key", "0x0x+ABCDEF01", "--key", "000000000001"],
        "bad_values": ["--port", "65536", "--port", "-1", "--key", "0X1"],
        "joined": ["--port=7777"],
        "help": ["--help"],
    }.items():
        write("command_line", key, b"\x00".join(a.encode() for a in args))


if __name__ == "__main__":
    dispatch_seeds()
    datagram_seeds()
    device_name_seeds()
    control_data_seeds()
    pairing_key_seeds()
    wlan_restore_seeds()
    command_line_seeds()
