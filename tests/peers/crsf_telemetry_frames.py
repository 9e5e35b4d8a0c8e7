#!/usr/bin/python3
"""Builds CRSF telemetry frames from physical values, as the CRSF protocol
lays them out, and prints one JSON object per frame: the frame in hex and the
values it carries. Used to check the flight link's CRSF-to-MAVLink converter
against an encoder that shares no code with it.

Frame: sync/address 0xC8, length (type + payload + CRC), type, payload, CRC-8
(polynomial 0xD5) over type and payload. Multi-byte fields are big-endian.
  0x08 battery sensor: voltage u16 in 0.1 V, current u16 in 0.1 A,
       capacity used u24 in mAh, remaining u8 in percent.
  0x09 barometric altitude: u16; top bit clear: decimetres + 10000;
       top bit set: whole metres in the low 15 bits.
"""
import json


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0xD5) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def frame(frame_type, payload):
    body = bytes([frame_type]) + payload
    return bytes([0xC8, len(body) + 1]) + body + bytes([crc8(body)])


def battery(volts, amps, used_mah, percent):
    payload = (round(volts * 10).to_bytes(2, "big") + round(amps * 10).to_bytes(2, "big")
               + used_mah.to_bytes(3, "big") + bytes([percent]))
    return {"kind": "battery", "hex": frame(0x08, payload).hex(),
            "volts": volts, "amps": amps, "used_mah": used_mah, "percent": percent}


def altitude(metres):
    decimetres = round(metres * 10) + 10000
    if 0 <= decimetres < 0x8000:
        raw = decimetres
    else:
        raw = 0x8000 | round(metres)
    return {"kind": "altitude", "hex": frame(0x09, raw.to_bytes(2, "big")).hex(), "metres": metres}


CASES = [
    battery(16.8, 12.3, 1500, 80),
    battery(25.2, 0.0, 0, 100),
    battery(3.7, 0.5, 70000, 3),         # capacity past 16 bits
    battery(50.4, 180.0, 16777215, 0),   # the largest capacity the field holds
    battery(22.2, 4000.0, 2200, 45),     # more current than the MAVLink field holds
    altitude(12.3),
    altitude(0.0),
    altitude(-1000.0),                   # the lowest the decimetre form reaches
    altitude(-42.5),
    altitude(2276.7),                    # the highest the decimetre form reaches
    altitude(2500.0),                    # whole metres from here on
    altitude(32767.0),
]

for case in CASES:
    print(json.dumps(case), flush=True)
