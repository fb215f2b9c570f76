"""The fuzz target: one input bytes -> one call of a bitloom function, or a bitloom_layout Layout
and a few calls of it.

The first byte picks the function: pack_parameters, unpack_parameters, one of the codec
functions (every decoder and every encoder) or, for the last few values, a Layout. The rest of
the input draws the arguments. Recipes and field lists are drawn as an attacker would write
them: items with missing, extra and wrongly typed keys, keys that are str subclasses whose
comparison changes other items, and values whose __index__ or __float__ changes the recipe while
the call reads it. A Layout built from them packs drawn values, unpacks drawn buffers (one whose
offset empties the bytearray being read), and packs and unpacks a few records in bulk.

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
    """A number whose conversion changes the recipe (a list of dicts with these keys) first, as
    the input says."""

    def __init__(self, draw, recipe, number, keys=KEYS):
        self.recipe = recipe
        self.number = number
        self.plan = [(draw.below(64), draw.pick(keys), draw.below(5), as_width(draw, plain_value(draw)))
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
    elif choice >> 2 < len(CODEC_FUNCTIONS):
        name, params = CODEC_FUNCTIONS[choice >> 2]
        arguments = [codec_argument(draw, param) for param in params]
        try:
            getattr(bitloom, name)(*arguments)
        except CODEC_EXCEPTIONS:
            pass
    else:
        layout_input(draw)


# -- bitloom_layout: a Layout built from drawn fields, then its pack, unpack, unpack_many and
# pack_many on drawn values and buffers.

# Exceptions Layout and its methods raise for bad fields, values and buffers: ValueError (with
# UnicodeError), TypeError, OverflowError; MemoryError for what cannot be allocated and
# RecursionError through the caller's code.
LAYOUT_EXCEPTIONS = (ValueError, TypeError, OverflowError, MemoryError, RecursionError)
LAYOUT_KEYS = ["name", "encoding", "bits", "byte_order", "reverse_bits", "offset_bits"]
LAYOUT_NAMES = PACK_NAMES + UNPACK_NAMES + [
    "ieee754_f32", "ti_f40", "dec_f64", "ibm_f32", "ibm_f64", "mil_std_1750a_f32", "binary", "bcd",
]
LAYOUT_ORDERS = BYTE_ORDERS + ["3412", "2143", "4321", "21", "12", "1", "123", "87654321", "3312", "0"]
FIELD_NAMES = ["a", "b", "c", "d", "e"]
# A layout is used only while its records are small enough to make and read quickly.
LAYOUT_BYTES = 1 << 12


def layout_field(draw, fields):
    field = {}
    for key in LAYOUT_KEYS:
        what = draw.below(16)
        if what == 0 and key not in ("name", "encoding", "bits"):
            continue  # an optional key left out
        if what == 1:
            continue  # any key missing
        if key == "name":
            value = draw.pick(FIELD_NAMES + [Sub("a"), draw.text(4)]) if what < 14 else plain_value(draw)
        elif key == "encoding":
            value = draw.pick(LAYOUT_NAMES) if what < 14 else plain_value(draw)
        elif key == "bits":
            value = draw.pick([1, 4, 8, 12, 16, 24, 32, 40, 48, 64, 80, 128]) if what < 10 else draw.width()
        elif key == "offset_bits":
            value = draw.width() if what < 13 else as_width(draw, plain_value(draw))
        elif key == "byte_order":
            value = draw.pick(LAYOUT_ORDERS) if what < 14 else plain_value(draw)
        else:
            value = bool(what & 1) if what < 14 else plain_value(draw)
        if what == 15 and key in ("bits", "offset_bits"):
            value = Meddle(draw, fields, draw.width(), LAYOUT_KEYS)
        if draw.below(16) == 0:
            key = hostile_key(draw, fields, key)
        field[key] = value
    if draw.below(16) == 0:
        field[draw.pick(["value", "extra", 1])] = 0
    return field


def layout_value(draw, values, names):
    how = draw.below(8)
    if how < 5:
        return plain_value(draw)
    if how == 5:
        return draw.pick([0, 1, -1, 255, 1 << 63, 0.5, float("nan"), "ab", b"\x01\x02", True])
    if how == 6:
        return Meddle(draw, [values], draw.integer(), names)
    return draw.integer()


def layout_buffer(draw, size):
    """A buffer of about `size` bytes, of the kinds unpack takes (and a few it refuses)."""
    import numpy as np

    data = draw.raw(min(size, 64)) * (1 + draw.below(4))
    data = (data + bytes(size))[:size + draw.below(3) - 1] if draw.below(4) else data
    kind = draw.below(8)
    if kind == 0:
        return bytearray(data)
    if kind == 1:
        return memoryview(data)
    if kind == 2:
        return memoryview(data)[::2]  # not contiguous
    if kind == 3:
        array = np.frombuffer(data[: len(data) // 4 * 4], dtype=draw.pick(["u1", ">u2", "<i4", "f4"]))
        return array.reshape(2, -1) if array.size % 2 == 0 and draw.below(2) else array
    if kind == 4:
        return draw.pick([None, "text", 12, [1, 2]])
    return data


def layout_column(draw, layout, name, count):
    import numpy as np

    values = [layout_value(draw, {}, [name]) for _ in range(count)]
    how = draw.below(6)
    if how == 0:
        return values
    if how == 1:
        return tuple(values)
    try:
        if how == 2:
            return np.array([v if isinstance(v, int) and -(1 << 63) <= v < 1 << 64 else 0 for v in values],
                            dtype=draw.pick(["u1", "i2", "u4", "i8", "u8", "f2", "f4", "f8", "?"]))
        if how == 3:
            return np.array([str(v) for v in values], dtype=np.dtypes.StringDType())
        if how == 4:
            return np.array(values, dtype=object)
        return np.zeros((count, draw.below(5)), dtype="u1")
    except (ValueError, TypeError, OverflowError):
        return values


def layout_input(draw):
    from bitloom_layout import Layout

    fields = []
    for _ in range(draw.below(6)):
        fields.append(layout_field(draw, fields) if draw.below(16) else plain_value(draw))
    source = fields if draw.below(8) else tuple(fields)
    layout = call_layout(Layout, source)
    if layout is None or layout.size_bytes > LAYOUT_BYTES:
        return
    names = list(layout.names)
    for _ in range(1 + draw.below(3)):
        what = draw.below(5)
        if what == 0:
            values = {}
            for name in names:
                if draw.below(16):
                    values[name] = layout_value(draw, values, names)
            if draw.below(8) == 0:
                values[draw.pick(["zz", 1, Sub("a")])] = 0
            arguments = (values,) if draw.below(4) else ()
            keywords = {} if arguments else {k: v for k, v in values.items() if isinstance(k, str)}
            call_layout(layout.pack, *arguments, **keywords)
        elif what == 1:
            buffer = layout_buffer(draw, layout.size_bytes + draw.below(4))
            offset = draw.pick([0, 0, 1, 7, 8, -1, 1 << 64]) if draw.below(8) else Shrink(buffer, draw.below(16))
            call_layout(layout.unpack, buffer, offset)
        elif what == 2:
            count = draw.below(5)
            stride = layout.size_bytes + draw.below(3) if draw.below(4) else draw.pick([None, 0, -1, 1 << 70, "1"])
            offset = draw.below(3) if draw.below(4) else draw.pick([-1, 1 << 40, None])
            number = draw.pick([None, count, count, 0, 1 << 40, -1])
            size = (count * (stride if isinstance(stride, int) and 0 <= stride < LAYOUT_BYTES else layout.size_bytes)
                    + draw.below(4))
            call_layout(layout.unpack_many, layout_buffer(draw, size), stride_bytes=stride,
                        offset_bytes=offset, count=number)
        elif what == 3:
            count = draw.below(5)
            columns = {name: layout_column(draw, layout, name, count + (draw.below(8) == 0)) for name in names
                       if draw.below(16)}
            if draw.below(8) == 0:
                columns[draw.pick(["zz", 1])] = [0] * count
            call_layout(layout.pack_many, columns if draw.below(8) else list(columns.items()))
        else:
            # Its normalised fields build an equal layout; none of this may raise.
            if Layout(layout.fields) != layout or hash(Layout(layout.fields)) != hash(layout):
                raise AssertionError(f"{layout!r} differs from a layout of its own fields")
            if layout.size_bits <= 1024:
                layout.diagram()


class Shrink:
    """An offset whose conversion empties the bytearray being read, if it is not held."""

    def __init__(self, buffer, number):
        self.buffer = buffer
        self.number = number

    def __index__(self):
        if Armed.on and isinstance(self.buffer, bytearray):
            try:
                self.buffer.clear()
            except BufferError:  # held by a view, as it must be
                pass
        return self.number


def call_layout(function, *arguments, **keywords):
    """Calls a Layout function with the meddling of its drawn values armed; its result, or None
    when it raised a documented exception."""
    Armed.on = True
    try:
        return function(*arguments, **keywords)
    except LAYOUT_EXCEPTIONS:
        return None
    finally:
        Armed.on = False


def main():
    import atheris

    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
