"""The fuzz target: one input bytes -> one call of a bitloom function.

The first byte picks the function: pack_parameters, unpack_parameters or one of the codec
functions (every decoder and every encoder). The rest of the input draws the arguments. Recipes
are drawn as an attacker would write them: items with missing, extra and wrongly typed keys,
keys that are str subclasses whose comparison changes other items, and values whose __index__
or __float__ changes the recipe while the call reads it.

`one_input` raises only when bitloom does something it must not: an exception of a kind its
function never raises. A crash shows itself (under the sanitizers, as their report). Run by
scripts/fuzz.sh under atheris; the test suite feeds it every saved input
(tests/test_fuzz_replay.py).
"""

import sys

import bitloom

PACK_NAMES = [
    "unsigned", "twos_complement", "ones-complement", "signmagnitude", "bcd", "bcd_signed",
    "packed_bcd", "packed-bcd-signed", "ieee754", "ieee_754-1985", "mil-std-1750a", "ti", "dec",
    "ibm", "binary", "utf-8", "utf16", "utf_16_le", "utf-16be", "utf32", "utf-32le", "utf_32_be",
    "us-ascii", "iso_8859_1", "windows1252", "UTF-8", "Unsigned", "\u212aelvin", "float",
]
UNPACK_NAMES = [
    "unsigned", "twos_complement", "ones_complement", "sign_magnitude", "ieee754_f16",
    "ieee754-f32", "ieee754_f64", "ieee754_f128", "packed_bcd", "packed-bcd-signed", "bcd",
    "bcd_signed", "utf8", "utf-16", "utf16le", "utf16be", "utf32", "utf-32le", "utf32be",
    "us_ascii", "latin1", "windows-1252", "ti_f32", "ti-f40", "dec_f32", "dec_f64", "ibm_f32",
    "ieee754_1985_f80", "mil_std_1750a_f48", "IEEE754_F32", "binary",
]
KEYS = ["name", "encoding", "bits", "byte_order", "reverse_bits", "offset_bits", "value"]
BYTE_ORDERS = ["big", "little", "BIG", "Little", "middle", "l\u0130ttle", ""]

# Exceptions each function may raise for bad input. The packet entries turn every failure of a
# recipe into ValueError; their own arguments fail as the argument kinds fail (TypeError,
# OverflowError); a packet too large to allocate is a MemoryError; recursion through the
# caller's code a RecursionError.
PACKET_EXCEPTIONS = (ValueError, TypeError, OverflowError, MemoryError, RecursionError)
CODEC_EXCEPTIONS = (ValueError, TypeError, OverflowError, NotImplementedError, MemoryError)


class Draw:
    """Reads numbers from the input, giving zeros once it is used up."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def below(self, n):
        """A number in range(n), from as many bytes as n needs."""
        if n <= 256:
            if self.at >= len(self.data):
                return 0
            self.at += 1
            return self.data[self.at - 1] % n
        value = 0
        for _ in range(max(1, (n - 1).bit_length() + 7 >> 3)):
            value = value << 8 | self.byte()
        return value % n if n > 0 else 0

    def pick(self, options):
        return options[self.below(len(options))]

    def raw(self, limit):
        count = self.below(limit + 1)
        chunk = self.data[self.at:self.at + count]
        self.at += len(chunk)
        return chunk

    def text(self, limit=12):
        kind = self.below(4)
        chunk = self.raw(limit * (1 if kind == 0 else 2))
        if kind == 0:
            return chunk.decode("latin-1")
        if kind == 1:
            return chunk.decode("utf-16-le", "surrogatepass") if len(chunk) % 2 == 0 else chunk.decode("latin-1")
        if kind == 2:
            return "".join(chr(0xD800 + b) if b < 8 else chr(b) for b in chunk)  # lone surrogates
        return "".join(chr(0x10000 + b * 257) for b in chunk)

    def integer(self):
        how = self.below(8)
        if how < 3:
            return self.below(256)
        if how == 3:
            return self.below(1 << 16)
        if how == 4:
            return self.below(1 << 20) - (1 << 19)
        if how == 5:
            return self.pick([0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 129])
        if how == 6:
            return self.pick([-1, -(1 << 63), (1 << 63) - 1, 1 << 63, (1 << 64) - 1, 1 << 64,
                              (1 << 32) - 1, 1 << 32, -(1 << 64), 10**30])
        return int.from_bytes(self.raw(20), "little", signed=True)

    def width(self):
        """A bit width or offset: small ones, and a few that fail conversion. None is so large
        that its packet takes seconds to clear (an offset of 2**32 bits is 512 MiB)."""
        how = self.below(8)
        if how < 5:
            return self.below(72)
        if how == 5:
            return self.below(1 << 12)
        if how == 6:
            return self.pick([1 << 16, 1 << 20, (1 << 16) + 3])
        return self.pick([-1, 1 << 64, 2**70])


class Meddle:
    """A number whose conversion changes the recipe first, as the input says."""

    def __init__(self, draw, recipe, number):
        self.recipe = recipe
        self.number = number
        self.plan = [(draw.below(64), draw.pick(KEYS), draw.below(5), as_width(draw, plain_value(draw)))
                     for _ in range(draw.below(4))]

    def meddle(self):
        change(self.recipe, self.plan)

    def __index__(self):
        self.meddle()
        return self.number

    def __float__(self):
        self.meddle()
        return float(self.number)


class Armed:
    """Changes happen only while bitloom runs, and one at a time: building the recipe, and a
    change's own dict operations, compare hostile keys too."""

    on = False


def change(recipe, plan):
    if not Armed.on:
        return
    Armed.on = False
    try:
        apply(recipe, plan)
    finally:
        Armed.on = True


def apply(recipe, plan):
    for target, key, action, new in plan:
        if not recipe:
            return
        entry = recipe[target % len(recipe)]
        if not isinstance(entry, dict):
            continue
        if action == 0:
            entry.pop(key, None)
        elif action == 1:
            entry[key] = new
        elif action == 2:
            entry.clear()
        elif action == 3:
            recipe.pop(target % len(recipe))
        else:
            recipe.append(dict(entry))


class HostileKey(str):
    """A recipe key whose hashing collides with another key's and whose comparison changes the
    recipe first; it compares equal to the key it spells, or to nothing."""

    def __hash__(self):
        return hash(self.collide)

    def __eq__(self, other):
        change(self.recipe, self.plan)
        return self.equal and str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


def hostile_key(draw, recipe, key):
    made = HostileKey(key)
    made.recipe = recipe
    made.plan = [(draw.below(64), draw.pick(KEYS), draw.below(5), as_width(draw, plain_value(draw)))
                 for _ in range(draw.below(3))]
    made.collide = draw.pick(KEYS)
    made.equal = draw.below(2) == 0
    return made


class Sub(str):
    pass


def plain_value(draw):
    how = draw.below(12)
    if how < 4:
        return draw.integer()
    if how == 4:
        return draw.pick([0.0, -0.0, 1.5, 1e300, -1e-300, float("inf"), float("nan"), 65504.0, 3.4e38])
    if how == 5:
        return draw.text()
    if how == 6:
        return draw.raw(16)
    if how == 7:
        return bytearray(draw.raw(16))
    if how == 8:
        return [draw.integer() for _ in range(draw.below(6))]
    if how == 9:
        return draw.pick([None, True, False, Sub("big"), 1 << 40])
    if how == 10:
        return draw.pick(PACK_NAMES + UNPACK_NAMES + BYTE_ORDERS)
    return draw.width()


def as_width(draw, value):
    """Any value for a width or an offset, but no valid one of a packet that takes seconds."""
    if isinstance(value, int) and (1 << 20) < value < (1 << 64):
        return draw.width()
    return value


def recipe_item(draw, recipe, names):
    entry = {}
    for key in KEYS:
        what = draw.below(16)
        if what == 0:
            continue  # missing
        if key == "name":
            value = draw.pick(["x", "y", Sub("x"), draw.text(4)]) if what < 14 else plain_value(draw)
        elif key == "encoding":
            value = draw.pick(names) if what < 13 else plain_value(draw)
        elif key in ("bits", "offset_bits"):
            value = draw.width() if what < 13 else as_width(draw, plain_value(draw))
        elif key == "byte_order":
            value = draw.pick(BYTE_ORDERS) if what < 14 else plain_value(draw)
        elif key == "reverse_bits":
            value = bool(what & 1) if what < 14 else plain_value(draw)
        else:
            value = plain_value(draw)
        if what == 15 and key in ("bits", "offset_bits", "value"):
            value = Meddle(draw, recipe, draw.width() if key != "value" else draw.integer())
        if draw.below(8) == 0:
            key = hostile_key(draw, recipe, key)
        entry[key] = value
    if draw.below(8) == 0:
        entry[draw.pick([1, "extra", None])] = 0
    return entry


def draw_recipe(draw, names):
    recipe = []
    for _ in range(draw.below(8)):
        recipe.append(recipe_item(draw, recipe, names) if draw.below(16) else plain_value(draw))
    return recipe if draw.below(8) else tuple(recipe)


def codec_argument(draw, name):
    if name in ("bytes",):
        return draw.raw(64)
    if name == "text":
        return draw.text(32)
    if name == "signed":
        return draw.pick([False, True, 1, None])
    if name == "bits":
        return draw.width()
    how = draw.below(8)
    if how == 0:
        return plain_value(draw)
    if how == 1:
        return draw.pick([0.0, -0.0, 1.5, 1e300, -1e-300, float("inf"), float("nan"), 65504.0, 3.4e38])
    return draw.integer()


CODEC_FUNCTIONS = [
    (name, [p.strip().split("=")[0] for p in getattr(bitloom, name).__text_signature__[1:-1].split(",")])
    for name in bitloom.__all__
    if name not in ("pack_parameters", "unpack_parameters")
]


def call_armed(function, *arguments):
    Armed.on = True
    try:
        function(*arguments)
    except PACKET_EXCEPTIONS:
        pass
    finally:
        Armed.on = False


def one_input(data):
    draw = Draw(data)
    choice = draw.byte()
    if choice % 4 == 0:
        call_armed(bitloom.pack_parameters, draw_recipe(draw, PACK_NAMES))
    elif choice % 4 == 1:
        packet = draw.raw(96)
        offset = draw.width()
        call_armed(bitloom.unpack_parameters, packet, offset, draw_recipe(draw, UNPACK_NAMES))
    else:
        name, params = CODEC_FUNCTIONS[(choice >> 2) % len(CODEC_FUNCTIONS)]
        arguments = [codec_argument(draw, param) for param in params]
        try:
            getattr(bitloom, name)(*arguments)
        except CODEC_EXCEPTIONS:
            pass


def main():
    import atheris

    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
