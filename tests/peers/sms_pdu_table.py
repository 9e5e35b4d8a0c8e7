#!/usr/bin/python3
"""Makes SMS PDUs with an independent encoder (python3-gammu) for the codec's
tests, and decodes PDUs the codec made.

  sms_pdu_table.py deliver        JSON list of SMS-DELIVER cases on stdout:
                                  name, pdu, smsc, sender, time, text
  sms_pdu_table.py submit PDU...  JSON list of what gammu reads in each
                                  SMS-SUBMIT: number, smsc, text
"""
import datetime
import json
import sys

import gammu

WHEN = datetime.datetime(2024, 5, 6, 7, 8, 9)
SMSC = "+491710760000"


def deliver(number, text, coding="Default_No_Compression", smsc=SMSC, udh=None):
    sms = {
        "Type": "Deliver", "Number": number, "Text": text, "Coding": coding,
        "SMSC": {"Number": smsc, "Location": 0}, "DateTime": WHEN, "SMSCDateTime": WHEN,
        "Folder": 1, "InboxFolder": 1, "State": "UnRead", "Memory": "SM", "Location": 1, "Class": -1,
    }
    if udh is not None:
        sms["UDH"] = udh
    return sms


def split(text, unicode, sixteen_bit):
    entry = "ConcatenatedTextLong16bit" if sixteen_bit else "ConcatenatedTextLong"
    parts = gammu.EncodeSMS({"Class": -1, "Unicode": unicode, "Entries": [{"ID": entry, "Buffer": text}]})
    out = []
    for part in parts:
        sms = deliver("+4915112345678", part["Text"], part["Coding"], udh=part["UDH"])
        out.append(sms)
    return out


def cases():
    yield "7-bit with euro, braces, brackets and Greek", deliver("+4915112345678", "Price 5€ {x} [y] ΔΣΩ ~|^\\")
    yield "7-bit plain", deliver("+4915112345678", "Hello from the network")
    yield "8-bit data", deliver("+4915112345678", b"\x01\x02AZ\xff", "8bit")
    yield "UCS-2 with an emoji", deliver("+79161234567", "Привет 🚁 ok", "Unicode_No_Compression")
    yield "alphanumeric sender", deliver("Vodafone", "Your data plan is used up")
    yield "national short code", deliver("22333", "Top-up code 1234")
    yield "no SMSC", deliver("+4915112345678", "No service centre", smsc="")
    long7 = "Roaming is barred on this SIM. " * 7
    for i, sms in enumerate(split(long7, False, False)):
        yield "concatenated 7-bit part %d (8-bit reference)" % (i + 1), sms
    for i, sms in enumerate(split(long7, False, True)):
        yield "concatenated 7-bit part %d (16-bit reference)" % (i + 1), sms
    longu = "Баланс исчерпан 🚁 " * 6
    for i, sms in enumerate(split(longu, True, False)):
        yield "concatenated UCS-2 part %d" % (i + 1), sms


def expected_text(sms):
    if sms["Coding"] == "8bit":
        return bytes(sms["Text"]).hex().upper()
    return sms["Text"]


def expected_number(number):
    return number


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "submit":
        out = []
        for pdu in sys.argv[2:]:
            sms = gammu.DecodePDU(bytes.fromhex(pdu), SMSC=True)
            out.append({"number": sms["Number"], "smsc": sms["SMSC"]["Number"], "text": sms["Text"]})
        json.dump(out, sys.stdout, ensure_ascii=False)
        return
    table = []
    for name, sms in cases():
        pdu = gammu.EncodePDU(sms, "Deliver").hex().upper()
        table.append({
            "name": name, "pdu": pdu, "smsc": sms["SMSC"]["Number"], "sender": expected_number(sms["Number"]),
            "time": "2024/05/06 07:08:09", "text": expected_text(sms),
        })
    json.dump(table, sys.stdout, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
