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
          bytes([FLOOD, 0]) + end() + bytes([NAME, 0, 1, 5]) + b"Pixel" + bytes([NAME | 0x10, 0, 2, 43]) + bytes(43) + end() +
          bytes([NAME | 0x80, 0, 10, 4]) + b"Tab1" + end(60) + bytes([NAME, 0, 40, 2]) + b"P2" + end() +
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


def ws_frame(opcode, payload, mask=b"\x11\x22\x33\x44", fin=True):
    head = bytes([(0x80 if fin else 0) | opcode, 0x80 | len(payload)])
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_stream_seeds():
    # A flags byte (bit 0: upgrade request first; bits 1-3: receive size;
    # bits 4-7: time-out period), then the stream.
    request = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
    frames = ws_frame(2, frame(1)) + ws_frame(9, b"lnk") + ws_frame(10, b"") + ws_frame(8, b"\x03\xe8")
    write("ws_stream", "handshake_and_frames", b"\x01" + request + b"\r\n" + frames)
    write("ws_stream", "web_origin", b"\x01" + request + b"Origin: https://example.com\r\n\r\n")
    write("ws_stream", "asset_origin", b"\x01" + request + b"Origin: HTTPS://appassets.androidplatform.net\r\n\r\n" + frames)
    write("ws_stream", "frames_cut", bytes([0x34]) + frames + ws_frame(2, bytes(96)))
    write("ws_stream", "unmasked", bytes([0x22]) + b"\x82\x14" + frame(1))
    write("ws_stream", "too_large", bytes([0x10]) + b"\x82\xff" + bytes(200))
    write("ws_stream", "no_key", b"\x01GET / HTTP/1.1\r\n\r\n")


def adb_devices_seeds():
    write("adb_devices", "two", b"List of devices attached\nemulator-5554\tdevice\nR58M20XYZ\tunauthorized\n\n")
    write("adb_devices", "crlf", b"List of devices attached\r\nABC123\tdevice product:x model:y\r\n")
    write("adb_devices", "none", b"List of devices attached\n\n")
    write("adb_devices", "no_heading", b"ABC123\tdevice")
    write("adb_devices", "daemon", b"* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
          b"List of devices attached\n0123456789ABCDEF device\n")


def update_manifest_seeds():
    write("update_manifest", "valid", b'{"pc":{"version":"2.2.0","url":"https://example.com/s.exe","notes":"n",'
          b'"sha256":"' + b"ab" * 32 + b'"}}\n')
    write("update_manifest", "older", b'{"pc":{"version":" 2.1.5 "}}')
    write("update_manifest", "no_pc", b'{"mobile":{"version":"9"}}')
    write("update_manifest", "trailing", b'{"pc":{"version":"3"}} x')
    write("update_manifest", "types", b'{"pc":{"version":3,"url":null,"notes":["a"],"sha256":{}}}')
    write("update_manifest", "versions", b"+2.01.4294967296.x\n2.1.5.0")
    write("update_manifest", "nul", b'{"pc":{"version":"9.0"}}\0{}')
    write("update_manifest", "huge_numbers", b'{"n":1e999999,"pc":{"x":[-1E+400,"1e999",2e-999],"version":"2.2"}}')


def feedback_ticket_seeds():
    write("feedback_ticket", "plain", b"me@example.com\0The left stick drifts after a minute.")
    write("feedback_ticket", "escapes", b" a.b@c.d \0quote \" backslash \\ tab \t nl \n \x01 \xc3\xa9 \xf0\x9f\x8e\xae")
    write("feedback_ticket", "bad_emails", b"a@@b.c\0x")
    write("feedback_ticket", "dot_first", b"a@.b\0")


if __name__ == "__main__":
    dispatch_seeds()
    datagram_seeds()
    device_name_seeds()
    control_data_seeds()
    pairing_key_seeds()
    wlan_restore_seeds()
    command_line_seeds()
    ws_stream_seeds()
    adb_devices_seeds()
    update_manifest_seeds()
    feedback_ticket_seeds()
