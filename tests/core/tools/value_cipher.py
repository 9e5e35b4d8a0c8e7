#!/usr/bin/python3
"""An independent implementation of the settings-value encryption, used to
check the library's output: salt(8) | iv(16) | AES-256-CBC, key from
PBKDF2-HMAC-SHA1(password, salt, 10000, 32).

usage: value_cipher.py decrypt PASSWORD < blob > plain
       value_cipher.py encrypt PASSWORD < plain > blob
"""
import os
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def key_of(password: bytes, salt: bytes) -> bytes:
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt, iterations=10000).derive(password)


def main() -> int:
    mode, password = sys.argv[1], sys.argv[2].encode()
    data = sys.stdin.buffer.read()
    if mode == "decrypt":
        salt, iv, body = data[:8], data[8:24], data[24:]
        dec = Cipher(algorithms.AES(key_of(password, salt)), modes.CBC(iv)).decryptor()
        padded = dec.update(body) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        sys.stdout.buffer.write(unpadder.update(padded) + unpadder.finalize())
    else:
        salt, iv = os.urandom(8), os.urandom(16)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(data) + padder.finalize()
        enc = Cipher(algorithms.AES(key_of(password, salt)), modes.CBC(iv)).encryptor()
        sys.stdout.buffer.write(salt + iv + enc.update(padded) + enc.finalize())
    return 0


if __name__ == "__main__":
    sys.exit(main())
