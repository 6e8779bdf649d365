#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (run again after changing a seed)."""
import os
import struct
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def record(uid, address, mask):
    return struct.pack("<Q", uid) + bytes(12) + bytes(address) + bytes(mask) + bytes(4)


def announcement(records):
    body = b"".join(records)
    return bytes([len(records)]) + body + struct.pack("<I", zlib.crc32(body))


three = [record(0xA0 + i, (198, 18, 0, 10 + i), (255, 254, 0, 0)) for i in range(3)]
put("announcement", "three", announcement(three))
put("announcement", "empty", b"")
put("announcement", "one_byte", b"\x01")
put("announcement", "bad_crc", announcement(three)[:-1] + b"\x00")
put("announcement", "n65", announcement([record(i, (198, 18, 1, i), (255, 255, 0, 0)) for i in range(65)]))
put("announcement", "n128", bytes([128]) + bytes(4200))

UID = 0x0102030405060708


def frame(kind, payload=b"", uid=UID, length=None):
    head = bytes([kind]) + struct.pack("<I", len(payload) if length is None else length) + struct.pack("<Q", uid)
    body = head + payload
    return body + struct.pack("<I", zlib.crc32(body))


order = bytes([0, 0]) + bytes(6) + struct.pack("<Q", UID) + bytes([198, 18, 0, 5, 255, 254, 0, 0])
# First byte: bit 0 receive phase, bits 1-2 the step (0, 2, 4, 6).
put("frame", "data_in_step0", bytes([0b001]) + frame(1, order))
put("frame", "ack_in_step2", bytes([0b010]) + frame(3))
put("frame", "fin_in_step4", bytes([0b101]) + frame(5))
put("frame", "finack_in_step6", bytes([0b110]) + frame(7))
put("frame", "short_data", bytes([0b001]) + frame(1, b"\x00\x03"))
put("frame", "wrong_uid", bytes([0b010]) + frame(3, uid=UID + 1))
put("frame", "huge_length", bytes([0b001]) + frame(1, order, length=0xFFFFFFF0))

ipconfig = ("Ethernet adapter LAN:\r\n   IPv4 Address. . . : 192.168.1.10\r\n"
            "   Subnet Mask . . . : 255.255.255.0\r\n   Default Gateway . : 192.168.1.254\r\n")
put("mask_text", "ipconfig", "192.168.1.10\n" + ipconfig)
put("mask_text", "prefix", "192.168.1.1\n" + ipconfig)
put("mask_text", "posix", "198.51.100.1\nveth0: inet 198.51.100.1 netmask 255.255.255.0\n")

for name, text in [("plain", "192.168.1.100"), ("final_dot", "10.0.0.1."), ("signs", "+1.-2.3.4"),
                   ("empty_part", "1..2.3"), ("huge", "99999999999999999999.1.1.1"), ("letters", "12abc.1.1.1")]:
    put("ipv4_input", name, text)

for name, text in [("mask", "255.255.255.0"), ("carry", "1.2.3.256"), ("five", "1.2.3.4.5"), ("high", "1\xe92")]:
    put("dotted", name, text)

reply = bytes([0, 3]) + bytes(6) + struct.pack("<Q", UID) + bytes(8)
put("reply", "status3", reply)
put("reply", "status_ff", bytes([0, 0xFF]) + reply[2:])
put("reply", "short", b"\x06")

put("plan", "good", "# fleet\nuid,ip,mask,root_ip,root_mask,dhcp\n"
    "a1b2c3d400000001,198.18.5.5,255.255.0.0,,,\n"
    "a1b2c3d400000002,198.18.5.6/16,,198.51.100.200,255.255.255.0,off\n\n"
    "a1b2c3d400000003,198.18.5.7/16,,198.51.100.201/24,,on\r\n")
put("plan", "errors", "uid,ip,mask,dhcp\nxyz,198.18.0.0/15,,maybe\na1,198.18.0.1,255.0.255.0,\n"
    "a1,198.18.0.1/15,,\nb2,\"198.18.0.2\",255.254.0.0,\nb3,1\n")
put("plan", "bad_header", "uid,ip,speed,ip\n")
put("plan", "no_newline", "uid,ip,mask\na1,198.18.0.11/15,")
put("plan", "spreadsheet", "\ufeffUID,IP,Mask,\"dhcp\"\r\n\"a1b2c3d400000001\",\"198.18.5.5\",\"255.255.0.0\",\"\"\r\n"
    "\"a1\"\"b2\",\"198.18.5.6/16\",,\"on,off\"\r\n\"a1b2c3d400000003,198.18.5.7/16,,\r\n")
put("plan", "semicolons", "uid;ip;mask\na1b2c3d400000001;198.18.5.5;255.255.0.0\n")
