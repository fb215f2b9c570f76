"""The packet entries keep the compiled form of recipes they meet again. No caller can tell:
every call answers exactly what the same call on a fresh deep copy of its recipe answers, which
no cache can know, whatever happened to the recipe in between."""

import copy
import random
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from bitloom import pack_parameters, unpack_parameters
from test_hostile import run_threads


# A recipe is compiled on the third call that meets it unchanged (the first notes it, the second
# watches its dicts).
COMPILED_AFTER = 3


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


def outcome(call, recipe, *args):
    """What a call gives: the result, with the type of every value, or the exception's type
    and message."""
    try:
        result = call(*args, recipe) if args else call(recipe)
    except Exception as error:  # every kind of failure is compared, not just ValueError
        return ("raised", type(error), str(error))
    if isinstance(result, dict):
        return ("dict", [(key, type(value), repr(value)) for key, value in result.items()])
    return ("bytes", type(result), result)


def check(call, recipe, *args):
    """The call on the recipe itself (perhaps cached) and on a deep copy of it agree."""
    fresh = copy.deepcopy(recipe)
    expected = outcome(call, fresh, *args)
    assert outcome(call, recipe, *args) == expected
    return expected


# Fields each direction accepts (encoding, widths, values that fit), so that most recipes
# succeed and get compiled; mutations then also draw from wider sets that fail.
PACK_FIELDS = [
    ("unsigned", [4, 8, 16], [0, 1, 7, 200, True]),
    ("twos_complement", [8, 12], [-3, 5, -100, False]),
    ("sign_magnitude", [8], [-7, 7]),
    ("packed_bcd", [8, 16], [12, 99, 0]),
    ("ieee754", [16, 32, 64], [1.5, -0.25, 3, float("inf")]),
    ("us-ascii", [16, 24], ["ab", "xyz", ""]),
    ("latin1", [16], ["é!", "ab"]),
    ("utf-16be", [32], ["ab", "\u20ac"]),
]
UNPACK_FIELDS = [
    ("unsigned", [4, 8, 16, 70]),
    ("twos_complement", [8, 12]),
    ("ones_complement", [8]),
    ("ieee754_f16", [16]),
    ("ieee754_f32", [32]),
    ("ieee754_f64", [64]),
    ("packed_bcd", [8, 16]),
    ("bcd_signed", [16]),
    ("latin1", [16, 8]),
    ("utf8", [8, 16]),
    ("us-ascii", [16]),
]
ODD_VALUES = [256, -1, 2**70, float("nan"), "\ud800", "héllo", IntSub(7), FloatSub(2.5), StrSub("xy"), None,
              b"\x01", [1]]
ODD_BITS = [0, 1, 65, 129, True, -1, IntSub(8), 8.0, None]
NAMES = [f"n{i}" for i in range(6)]


def random_item(rng, direction):
    if direction == "pack":
        encoding, widths, values = rng.choice(PACK_FIELDS)
        value = rng.choice(values)
    else:
        encoding, widths = rng.choice(UNPACK_FIELDS)
        value = rng.choice([0, "unread"])
    item = {
        "name": rng.choice(NAMES),
        "encoding": encoding,
        "bits": rng.choice(widths),
        "byte_order": rng.choice(["big", "big", "little", "Little"]),
        "reverse_bits": rng.choice([False, False, True]),
        "value": value,
    }
    if rng.random() < 0.2:
        item["offset_bits"] = rng.choice([0, 8, 20, 3])
    if rng.random() < 0.1:
        item["note"] = "an extra key"
    return item


def mutate_item(rng, item, direction):
    """One change to an item: most often a new value, as callers that pack streams make."""
    key = rng.choice(["value"] * 6 + ["bits", "encoding", "name", "byte_order", "reverse_bits", "offset_bits",
                                      "extra", "delete", "clear", "update", "same"])
    fields = PACK_FIELDS if direction == "pack" else UNPACK_FIELDS
    if key == "value":
        own = [values for encoding, _, values in PACK_FIELDS if encoding == item.get("encoding")]
        chance = rng.random()
        if chance < 0.5 and own:
            item["value"] = rng.choice(own[0])  # one that fits, as most new values do
        elif chance < 0.8:
            item["value"] = rng.choice(rng.choice(PACK_FIELDS)[2])
        else:
            item["value"] = rng.choice(ODD_VALUES)
    elif key == "bits":
        item["bits"] = rng.choice(rng.choice(fields)[1] + ODD_BITS)
    elif key == "encoding":
        item["encoding"] = rng.choice([field[0] for field in fields] + ["nope", "ti_f32", StrSub("unsigned")])
    elif key == "name":
        item["name"] = rng.choice(NAMES + [StrSub("n0"), 3])
    elif key == "byte_order":
        item["byte_order"] = rng.choice(["big", "little", "BIG", "middle", StrSub("big")])
    elif key == "reverse_bits":
        item["reverse_bits"] = rng.choice([True, False, 1])
    elif key == "offset_bits":
        item["offset_bits"] = rng.choice([0, 5, 16, None, -1, True])
    elif key == "extra":
        item[rng.choice(["note", StrSub("note"), 5])] = rng.choice(ODD_VALUES)
    elif key == "delete":
        item.pop(rng.choice(list(item) or ["value"]), None)
    elif key == "clear":
        item.clear()
    elif key == "update":
        item.update(random_item(rng, direction))
    else:
        item["value"] = item.get("value")  # the same object again: no change at all


def run_sequence(seed, steps):
    rng = random.Random(seed)
    pools = {direction: [random_item(rng, direction) for _ in range(6)] for direction in ("pack", "unpack")}
    recipes = [(direction, [rng.choice(pools[direction]) for _ in range(rng.randint(1, 5))])
               for direction in ("pack", "unpack", "pack", "unpack")]
    packet = bytes(rng.randrange(256) for _ in range(24))
    for _ in range(steps):
        direction, recipe = rng.choice(recipes)
        pool = pools[direction]
        op = rng.randrange(10)
        if op < 4:
            # Calls come in runs, so that recipes are met again unchanged and get compiled.
            for _ in range(rng.randint(1, COMPILED_AFTER + 1)):
                if direction == "pack":
                    check(pack_parameters, recipe)
                else:
                    check(unpack_parameters, recipe, packet[: rng.choice([24, 24, 6, 0])], rng.choice([0, 0, 3, 8]))
        elif op < 7:
            # a few changes before the next call, as a caller packing a stream makes
            for _ in range(rng.randint(1, 3)):
                mutate_item(rng, rng.choice(recipe or pool), direction)
        elif op == 7:
            # list changes: an item replaced, shared (perhaps from the other direction), added or removed
            source = pools[rng.choice([direction] * 4 + ["pack", "unpack"])]
            what = rng.randrange(4)
            if what == 0 and recipe:
                recipe[rng.randrange(len(recipe))] = rng.choice(source)
            elif what == 1:
                recipe.insert(rng.randint(0, len(recipe)), rng.choice(source))
            elif what == 2 and len(recipe) > 1:
                recipe.pop(rng.randrange(len(recipe)))
            else:
                recipe.reverse()
        elif op == 8:
            # a dict freed and a new one made, likely at the freed one's address
            index = rng.randrange(len(pool))
            old = pool[index]
            for _, each in recipes:
                each[:] = [item for item in each if item is not old]
            del old
            pool[index] = None  # the last reference: freed here
            pool[index] = random_item(rng, direction)
            recipe.append(pool[index])
        else:
            # the packet changes, in a few bytes
            data = bytearray(packet)
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            packet = bytes(data)


@settings(max_examples=300)
@given(st.integers(0, 2**32 - 1))
def test_repeated_calls_agree_with_calls_on_a_deep_copy(seed):
    run_sequence(seed, 100)


def repeated(call, *args):
    """The result of a call made often enough for its recipe to be compiled, the same each time."""
    results = [call(*args) for _ in range(COMPILED_AFTER + 1)]
    assert all(result == results[0] for result in results)
    return results[0]


def item(name, encoding="unsigned", bits=8, value=0, **extra):
    return {"name": name, "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False,
            "value": value, **extra}


def test_a_freed_item_is_not_taken_for_a_new_dict_at_its_address():
    """The cache knows items by address; a dict freed between calls must not leave its compiled
    form to the new dict that gets its memory."""
    for _ in range(50):
        recipe = [item("a", bits=8)]
        packet = b"\x12\x34"
        assert repeated(unpack_parameters, packet, 0, recipe) == {"a": 0x12}
        assert repeated(pack_parameters, recipe) == b"\x00"
        address = id(recipe[0])
        recipe[0] = None  # freed
        recipe[0] = item("b", bits=16, value=0x4321)
        if id(recipe[0]) == address:
            break
    assert unpack_parameters(packet, 0, recipe) == {"b": 0x1234}
    assert pack_parameters(recipe) == b"\x43\x21"


def test_a_new_value_replaces_the_kept_one_and_a_changed_key_drops_it():
    recipe = [item("a", value=1), item("b", "twos_complement", value=-1)]
    assert repeated(pack_parameters, recipe) == b"\x01\xff"
    for value, expected in [(2, b"\x02\xff"), (True, b"\x01\xff"), (IntSub(3), b"\x03\xff"), (4, b"\x04\xff")]:
        recipe[0]["value"] = value
        assert check(pack_parameters, recipe) == ("bytes", bytes, expected)
    recipe[0]["value"] = 300  # too large: the compiled form fails and the general path reports it
    assert check(pack_parameters, recipe)[:2] == ("raised", ValueError)
    recipe[1]["encoding"] = "unsigned"  # -1 is no unsigned value
    recipe[0]["value"] = 5
    assert check(pack_parameters, recipe) == check(pack_parameters, recipe) == (
        "raised", ValueError, "OverflowError: can't convert negative int to unsigned")
    recipe[1]["value"] = 255
    assert check(pack_parameters, recipe) == check(pack_parameters, recipe) == ("bytes", bytes, b"\x05\xff")


def test_a_failed_call_leaves_no_field_behind_for_the_next():
    """A compiled packing recipe writes only the fields whose values changed into a copy of the
    last packet: a call that fails after writing some of them must not make them count as
    written."""
    recipe = [item("a", value=1), item("b", value=2)]
    assert repeated(pack_parameters, recipe) == b"\x01\x02"
    recipe[0]["value"] = 3
    recipe[1]["value"] = 300
    assert check(pack_parameters, recipe) == ("raised", ValueError, "ValueError: Value 300 is too large for 8 bits")
    recipe[1]["value"] = 4
    assert check(pack_parameters, recipe) == ("bytes", bytes, b"\x03\x04")


def test_unchanged_fields_keep_their_values_only_while_their_bytes_stay():
    recipe = [item("a", bits=16), item("t", "latin1", bits=16), item("f", "ieee754_f16", bits=16)]
    results = [unpack_parameters(bytes([n // 2, 0, 65, 66, 0x3C, n // 2]), 0, recipe) for n in range(8)]
    assert [r["a"] for r in results[::2]] == [0, 256, 512, 768]
    assert {r["t"] for r in results} == {"AB"}
    assert [r["f"] for r in results[::2]] == [1.0, 1.0009765625, 1.001953125, 1.0029296875]
    results[0]["a"] = "changed by the caller"  # the caller's dict is its own
    assert unpack_parameters(bytes([0, 0, 65, 66, 0x3C, 0]), 0, recipe)["a"] == 0


KEPT_FIELDS = [("unsigned", bits) for bits in (3, 12, 14, 16, 20, 61)] + [
    ("twos_complement", 12), ("twos_complement", 14), ("packed_bcd", 12), ("packed_bcd", 20), ("ieee754_f16", 16),
    # wider than 8 bytes: the value comes from 8 of them (the first for big, the last for little)
    ("unsigned", 70), ("twos_complement", 75)]


@pytest.mark.parametrize("encoding, bits", KEPT_FIELDS)
@pytest.mark.parametrize("byte_order", ["big", "little"])
@pytest.mark.parametrize("reverse_bits", [False, True])
def test_every_bit_of_a_kept_field_is_seen_and_its_padding_is_not(encoding, bits, byte_order, reverse_bits):
    """A compiled recipe keeps a field's value while the bits it reads stay: flipping any bit of
    the field's bytes, one at a time, must give what a fresh recipe gives."""
    recipe = [
        {"name": "lead", "encoding": "unsigned", "bits": 5, "byte_order": "big", "reverse_bits": False},
        {"name": "f", "encoding": encoding, "bits": bits, "byte_order": byte_order, "reverse_bits": reverse_bits},
    ]
    base = bytes([0x5A, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x87, 0x65, 0x43, 0x21, 0xC3, 0x3C])
    for _ in range(COMPILED_AFTER + 1):
        check(unpack_parameters, recipe, base, 0)
    for bit in range(8 * ((5 + bits + 7) // 8 + 1)):
        data = bytearray(base)
        data[bit // 8] ^= 0x80 >> (bit % 8)
        check(unpack_parameters, recipe, bytes(data), 0)
        check(unpack_parameters, recipe, base, 0)  # and back


def test_threads_share_cached_recipes_while_others_change_them():
    """Threads pack and unpack recipes of plain items, which get compiled, while a mutator
    changes their values and keys, swaps items and frees dicts. A thread's own recipe, which
    only it changes, agrees with a deep copy on every call; shared ones return a result or raise
    ValueError."""
    rng = random.Random(5)
    shared = [[random_item(rng, direction) for _ in range(4)] for direction in ("pack", "unpack", "pack")]
    stop = threading.Event()
    problems = []

    def worker(seed):
        local = random.Random(seed)
        own = {direction: [random_item(local, direction) for _ in range(3)] for direction in ("pack", "unpack")}
        try:
            while not stop.is_set():
                for _ in range(3):
                    recipe = local.choice(shared)
                    try:
                        pack_parameters(recipe)
                        unpack_parameters(bytes(range(16)), local.randrange(8), recipe)
                    except ValueError:
                        pass
                for _ in range(COMPILED_AFTER):
                    check(pack_parameters, own["pack"])
                    check(unpack_parameters, own["unpack"], bytes(range(16)), local.randrange(4))
                direction = local.choice(["pack", "unpack"])
                mutate_item(local, local.choice(own[direction]), direction)
        except BaseException as error:  # reported below, not lost in the thread
            problems.append(error)

    def mutator():
        local = random.Random(99)
        try:
            while not stop.is_set():
                recipe = local.choice(shared)
                direction = local.choice(["pack", "unpack"])
                if local.random() < 0.2:
                    recipe[local.randrange(len(recipe))] = random_item(local, direction)  # old one freed
                else:
                    mutate_item(local, local.choice(recipe), direction)
        except BaseException as error:
            problems.append(error)

    run_threads([lambda k=k: worker(k) for k in range(3)] + [mutator], stop)
    assert problems == []


def instance_item(layout, **fields):
    """An object and vars() of it as a recipe item, its attributes set as `layout` says: in the
    object's own storage (inline: set before or after vars() is taken, or deleted and set again),
    or in a dict of their own (too many attributes for the object's storage, or a dict that a
    non-str key has turned into an ordinary one). The object's class is new: CPython shares the
    attribute names of a class's instances, and what one test stores must not shape another's."""

    class Attributes:
        pass

    obj = Attributes()
    if layout == "vars first":
        attributes = vars(obj)
    for key, value in fields.items():
        setattr(obj, key, value)
    if layout == "deleted and set again":
        del obj.value
        obj.value = fields["value"]
    if layout == "many attributes":
        for n in range(40):
            setattr(obj, f"extra{n}", n)
    attributes = vars(obj)
    if layout == "made ordinary":
        attributes[0] = 0
        del attributes[0]
    return obj, attributes


INSTANCE_LAYOUTS = ["inline", "vars first", "deleted and set again", "many attributes", "made ordinary"]
# Attribute stores into a compiled item (pack: new width and value, a new key; unpack: new width,
# a new offset), with what a fresh recipe gives afterwards.
ATTRIBUTE_CHANGES = [
    ("pack", {"bits": 16, "value": 0x1234}, b"\x12\x34"),
    ("pack", {"value": 2**40 + 5, "bits": 48}, b"\x01\x00\x00\x00\x00\x05"),
    ("pack", {"offset_bits": 8}, b"\x00\x01"),
    ("unpack", {"bits": 16}, {"x": 0x1234}),
    ("unpack", {"offset_bits": 8}, {"x": 0x34}),
]


@pytest.mark.parametrize("layout", INSTANCE_LAYOUTS)
@pytest.mark.parametrize("direction, changes, expected", ATTRIBUTE_CHANGES)
def test_attribute_stores_into_an_item_that_is_an_instances_dict(layout, direction, changes, expected):
    """An item may be vars() of an object. An attribute store writes the object's own storage,
    which CPython 3.13 does without a dict event when the attributes live in the object: a
    compiled form of such an item would go on packing and unpacking the old attributes."""
    obj, attributes = instance_item(layout, name="x", encoding="unsigned", bits=8, value=1, byte_order="big",
                                    reverse_bits=False)
    recipe = [attributes]
    if direction == "pack":
        assert repeated(pack_parameters, recipe) == b"\x01"
    else:
        assert repeated(unpack_parameters, b"\x12\x34\x56", 0, recipe) == {"x": 0x12}
    for key, value in changes.items():
        setattr(obj, key, value)
    for _ in range(COMPILED_AFTER + 1):
        if direction == "pack":
            assert check(pack_parameters, recipe) == ("bytes", bytes, expected)
        else:
            assert check(unpack_parameters, recipe, b"\x12\x34\x56", 0) == (
                "dict", [(key, type(value), repr(value)) for key, value in expected.items()])
