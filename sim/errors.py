"""Errors that server methods raise and their JSON-RPC form."""

import errno
import os

# Codes used where no errno fits.
ENOTAUTHENTICATED = 207
_NAMED_CODES = {"ENOTAUTHENTICATED": ENOTAUTHENTICATED}
_NAMED_MESSAGES = {"ENOTAUTHENTICATED": "Not authenticated"}

METHOD_NOT_FOUND = -32601
INVALID_REQUEST = -32600
PARSE_ERROR = -32700


def errname_code(errname):
    if errname in _NAMED_CODES:
        return _NAMED_CODES[errname]
    return getattr(errno, errname, errno.EFAULT)


def errname_message(errname):
    if errname in _NAMED_MESSAGES:
        return _NAMED_MESSAGES[errname]
    code = getattr(errno, errname, None)
    return os.strerror(code) if code is not None else "Method call error"


class CallError(Exception):
    """A failed server method: carries an errno name and a reason text."""

    def __init__(self, errname, text):
        super().__init__(text)
        self.errname = errname
        self.text = text

    @property
    def reason(self):
        return f"[{self.errname}] {self.text}"

    def to_json(self):
        code = errname_code(self.errname)
        return {
            "code": code,
            "message": errname_message(self.errname),
            "data": {
                "errname": self.errname,
                "error": code,
                "reason": self.reason,
                "extra": [],
                "trace": None,
            },
        }


def enoent(text):
    return CallError("ENOENT", text)


def eexist(text):
    return CallError("EEXIST", text)


def einval(text):
    return CallError("EINVAL", text)


def ebusy(text):
    return CallError("EBUSY", text)


def error_object(code, message, errname=None, reason=None):
    """A JSON-RPC error member; ``data`` is present when an errname is given."""
    err = {"code": code, "message": message}
    if errname is not None:
        err["data"] = {
            "errname": errname,
            "error": code,
            "reason": reason if reason is not None else f"[{errname}] {message}",
            "extra": [],
            "trace": None,
        }
    return err


def object_param(params, i, method, optional=False):
    """Parameter i of a call, which must be an object ({} when optional and absent)."""
    if len(params) <= i or params[i] is None:
        if optional:
            return {}
        raise einval(f"{method}: parameter {i + 1} must be an object")
    if not isinstance(params[i], dict):
        raise einval(f"{method}: parameter {i + 1} must be an object")
    return params[i]
