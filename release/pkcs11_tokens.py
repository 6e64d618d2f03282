#!/usr/bin/python3
"""The labels of the tokens that a PKCS#11 module finds, asked of the module
itself (C_Initialize, C_GetSlotList, C_GetTokenInfo), so that signing can
name a token store that does not exist or a label that no token has before
osslsigncode, whose words for both are "not on the token", is run.

  pkcs11_tokens.py MODULE    one JSON object on stdout: {"labels": [...]},
                             or {"failed": FUNCTION, "rv": N}; exit 0

It runs in a process of its own: a module that crashes ends only it.
"""

import ctypes
import json
import sys

CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED = 0, 0x191
CKF_TOKEN_INITIALIZED = 0x400
# CK_TOKEN_INFO begins with its 32-byte label, blank-padded; its flags follow
# the label, maker, model and serial number; the rest of it fits in this
# many bytes on every platform.
LABEL_SIZE, FLAGS_AT, TOKEN_INFO_SIZE = 32, 96, 1024
MAX_SLOTS = 256


def labels(module):
    """{"labels": [...]} for the tokens present in the module's slots, or
    {"failed": name, "rv": value} for the call that failed."""
    try:
        lib = ctypes.CDLL(module)
        initialize, slot_list, token_info, finalize = (lib.C_Initialize, lib.C_GetSlotList, lib.C_GetTokenInfo,
                                                       lib.C_Finalize)
    except (OSError, AttributeError):
        return {"failed": "load", "rv": -1}
    ulong = ctypes.c_ulong
    slot_list.argtypes = (ctypes.c_ubyte, ctypes.POINTER(ulong), ctypes.POINTER(ulong))
    token_info.argtypes = (ulong, ctypes.c_char_p)
    initialize.argtypes = finalize.argtypes = (ctypes.c_void_p,)
    rv = initialize(None)
    if rv not in (CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED):
        return {"failed": "C_Initialize", "rv": rv}
    try:
        slots, count = (ulong * MAX_SLOTS)(), ulong(MAX_SLOTS)
        rv = slot_list(1, slots, ctypes.byref(count))
        if rv != CKR_OK:
            return {"failed": "C_GetSlotList", "rv": rv}
        found = []
        for slot in slots[:count.value]:
            info = ctypes.create_string_buffer(TOKEN_INFO_SIZE)
            # A slot's free token that was never given a label is none to sign with.
            if token_info(slot, info) == CKR_OK and \
                    ulong.from_buffer_copy(info.raw, FLAGS_AT).value & CKF_TOKEN_INITIALIZED:
                found.append(info.raw[:LABEL_SIZE].decode("utf-8", "replace").rstrip(" \0"))
        return {"labels": found}
    finally:
        finalize(None)


if __name__ == "__main__":
    print(json.dumps(labels(sys.argv[1])))
