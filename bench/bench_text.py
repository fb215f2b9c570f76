"""Text codecs against Python's own codecs doing the same job, at 16 characters and at 4 KiB
(4096 characters), for ASCII text and for text with Greek, CJK and emoji (single-byte
character sets: text of their own repertoire)."""

import bitloom
from harness import Case

ASCII = "Telemetry frame 0042: battery nominal, attitude hold, downlink at 9600 baud. "
MIXED = "Ωμέγα αβγ 漢字かな 😀🚀 ok, "  # Greek, CJK and emoji beside ASCII
LATIN1 = "Grüße aus Köln: café, crème brûlée, señor, ½ × ¾. "
CP1252 = "“Quoted” text — €5 café… ‘fine’ Šž Ÿ ™ Œuvre. "

GOAL_SMALL = "python at 1.00x or more"
GOAL_LARGE = "python at 1.00x or more"


def sized(pattern: str) -> list[tuple[str, str]]:
    """The pattern cut to 16 characters and repeated to 4096 characters."""
    long = (pattern * (4096 // len(pattern) + 1))[:4096]
    return [("16 chars", pattern[:16]), ("4 KiB", long)]


# name -> (python encoder, python decoder) doing the same job as bitloom's pair
UNICODE = {
    "utf8": (lambda s: s.encode("utf-8"), lambda b: b.decode("utf-8")),
    "utf16": (lambda s: b"\xfe\xff" + s.encode("utf-16-be"), lambda b: b.decode("utf-16")),
    "utf16le": (lambda s: s.encode("utf-16-le"), lambda b: b.decode("utf-16-le")),
    "utf16be": (lambda s: s.encode("utf-16-be"), lambda b: b.decode("utf-16-be")),
    "utf32": (lambda s: b"\x00\x00\xfe\xff" + s.encode("utf-32-be"),
              lambda b: b.decode("utf-32")),
    "utf32le": (lambda s: s.encode("utf-32-le"), lambda b: b.decode("utf-32-le")),
    "utf32be": (lambda s: s.encode("utf-32-be"), lambda b: b.decode("utf-32-be")),
}

SINGLE_BYTE = {
    "us_ascii": ("ascii", [("ASCII", ASCII)]),
    "iso_8859_1": ("latin-1", [("ASCII", ASCII), ("Latin-1", LATIN1)]),
    "windows_1252": ("cp1252", [("ASCII", ASCII), ("cp1252", CP1252)]),
}


def pair(title: str, ours, theirs, small: bool) -> Case:
    return Case(title, "bitloom", {"bitloom": ours, "python codec": theirs},
                goal=GOAL_SMALL if small else GOAL_LARGE)


def cases() -> list[Case]:
    out = []
    for name, (py_encode, py_decode) in UNICODE.items():
        encode = getattr(bitloom, f"encode_{name}")
        decode = getattr(bitloom, f"decode_{name}")
        for label, pattern in (("ASCII", ASCII), ("mixed", MIXED)):
            for size, text in sized(pattern):
                data = encode(text)
                assert py_encode(text) == data and py_decode(data) == text
                small = size == "16 chars"
                out.append(pair(f"encode_{name} {label} {size}",
                                lambda f=encode, t=text: f(t),
                                lambda f=py_encode, t=text: f(t), small))
                out.append(pair(f"decode_{name} {label} {size}",
                                lambda f=decode, d=data: f(d),
                                lambda f=py_decode, d=data: f(d), small))
    for name, (codec, patterns) in SINGLE_BYTE.items():
        encode = getattr(bitloom, f"encode_{name}")
        decode = getattr(bitloom, f"decode_{name}")
        for label, pattern in patterns:
            for size, text in sized(pattern):
                data = encode(text)
                assert text.encode(codec) == data and data.decode(codec) == decode(data)
                small = size == "16 chars"
                out.append(pair(f"encode_{name} {label} {size}",
                                lambda f=encode, t=text: f(t),
                                lambda t=text, c=codec: t.encode(c), small))
                out.append(pair(f"decode_{name} {label} {size}",
                                lambda f=decode, d=data: f(d),
                                lambda d=data, c=codec: d.decode(c), small))
    return out
