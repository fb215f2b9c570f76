"""Recipes that fight back: item keys whose own __eq__/__hash__ change other items while the
call reads them, other threads changing the recipe meanwhile, and Python code that calls the
packet entries again from inside them. Whatever happens, the result is what reading every key
afresh gives, and the interpreter never crashes."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

import bitloom
from bitloom import pack_parameters, unpack_parameters


def item(name, bits=8, value=None, **extra):
    entry = {"name": name, "encoding": "unsigned", "bits": bits, "byte_order": "big", "reverse_bits": False}
    if value is not None:
        entry["value"] = value
    entry.update(extra)
    return entry


def fresh(number):
    """An int object of its own, freed as soon as the dict holding it lets go."""
    return int(str(number))


def hostile_key(collides_with, action):
    """A str subclass key hashed like the recipe key `collides_with`: every lookup of that key
    in its dict compares the two, and the comparison runs `action`."""

    class Key(str):
        def __hash__(self):
            return hash(collides_with)

        def __eq__(self, other):
            action()
            return False

    return Key("hostile")


def value_error(call):
    with pytest.raises(ValueError) as caught:
        call()
    return caught.value.args[0]


def test_the_reported_use_after_free():
    victim = {}
    first = {hostile_key("name", victim.clear): 0}
    first.update(item("a", value=1))
    victim.update(item("".join("vic"), 16, fresh(4660)))
    assert value_error(lambda: pack_parameters([first, victim])) == (
        "KeyError: \"Recipe missing required field: 'name'\""
    )
    assert victim == {}


# Each case: the recipe key whose lookup in the first item runs the hostile comparison, what the
# comparison does to the second item (16 bits of 0x1234), and the outcome of pack_parameters.
MISSING_NAME = "KeyError: \"Recipe missing required field: 'name'\""
PACK_CASES = [
    ("name", lambda victim: victim.clear(), MISSING_NAME),
    ("name", lambda victim: victim.update(value=fresh(0x5678)), b"\x01\x56\x78"),
    ("value", lambda victim: victim.update(value=fresh(0x9ABC)), b"\x01\x9a\xbc"),
    ("value", lambda victim: victim.pop("value", None), "KeyError: \"Recipe item 'b' missing required field: 'value'\""),
    ("encoding", lambda victim: victim.update(encoding="".join("twos_complement"), value=fresh(-2)), b"\x01\xff\xfe"),
    # read in the first pass: the second item is sized and filled as 8 bits
    ("bits", lambda victim: victim.update(bits=fresh(8), value=fresh(0x77)), b"\x01\x77"),
]


@pytest.mark.parametrize("collides_with, change, outcome", PACK_CASES)
@pytest.mark.parametrize("padding", [0, 40], ids=["within-kept-walks", "beyond-kept-walks"])
def test_a_key_comparison_that_changes_a_later_item(collides_with, change, outcome, padding):
    victim = {}
    first = {hostile_key(collides_with, lambda: change(victim)): 0}
    first.update(item("a", value=1))  # building it compares the keys too
    victim.update(item("b", 16, fresh(0x1234)))
    filler = [item(f"z{i}", 0, 0) for i in range(padding)]
    recipe = [first, *filler, victim]
    if isinstance(outcome, bytes):
        assert pack_parameters(recipe) == outcome
    else:
        assert value_error(lambda: pack_parameters(recipe)) == outcome


@pytest.mark.parametrize("call", [pack_parameters, lambda recipe: unpack_parameters(b"\x01\x12\x34", 0, recipe)])
def test_a_key_comparison_that_empties_the_recipe_list(call):
    """The list is the only holder of the later items: emptying it mid-call must not free what
    the call goes on to read."""
    recipe = []
    first = {hostile_key("name", recipe.clear): 0}
    first.update(item("a", value=1))
    recipe += [first, item("".join("b"), 16, fresh(0x1234))]
    expected = call([dict(first), item("b", 16, 0x1234)])
    for _ in range(3):  # met again, as a kept recipe would be
        recipe[:] = [first, item("".join("b"), 16, fresh(0x1234))]
        assert call(recipe) == expected
        assert recipe == []


def test_a_key_comparison_that_changes_its_own_item():
    first = {}
    first[hostile_key("name", lambda: first.pop("value", None))] = 0
    first.update(item("a", value=1))
    assert value_error(lambda: pack_parameters([first])) == (
        "KeyError: \"Recipe item 'a' missing required field: 'value'\""
    )


def test_a_conversion_between_two_reads_of_the_walk_is_seen():
    """reverse_bits converts by its own code when its type passes for NumPy's bool; that code
    moves the item's offset_bits, read after it, beyond the packet the first pass sized."""
    entry = {}
    FakeBool = type("numpy.bool", (), {"__bool__": lambda self: entry.update(offset_bits=fresh(8)) or False})
    entry.update(item("a", 8, 0xAB, offset_bits=0, reverse_bits=FakeBool()))
    assert pack_parameters([entry]) == b"\x00"


@pytest.mark.parametrize(
    "change, outcome",
    [
        (lambda victim: victim.clear(), MISSING_NAME),
        (lambda victim: victim.update(bits=fresh(16)), {"a": 1, "b": 0x0203}),
    ],
)
def test_unpacking_reads_what_a_key_comparison_left(change, outcome):
    victim = {}
    first = {hostile_key("name", lambda: change(victim)): 0}
    first.update(item("a"))
    victim.update(item("b", 8))
    call = lambda: unpack_parameters(b"\x01\x02\x03", 0, [first, victim])  # noqa: E731
    if isinstance(outcome, dict):
        assert call() == outcome
    else:
        assert value_error(call) == outcome


# -- threads ----------------------------------------------------------------------------------


class Yielding(str):
    """A recipe key whose hashing and comparison hand the interpreter lock to other threads."""

    def __hash__(self):
        time.sleep(0)
        return str.__hash__(self)

    def __eq__(self, other):
        time.sleep(0)
        return str.__eq__(self, other)

    __ne__ = str.__ne__


def shared_recipe(index):
    encodings = ["unsigned", "twos_complement", "ieee754", "binary", "utf-8", "packed_bcd"]
    values = [fresh(200), fresh(-3), 1.5, bytearray(b"\x01\x02\x03\x04"), "héllo", fresh(42)]
    widths = [8, 16, 32, 32, 48, 16]
    recipe = []
    for i, (encoding, value, bits) in enumerate(zip(encodings, values, widths)):
        entry = item(f"f{index}_{i}", bits, value, encoding=encoding)
        if i % 2 == 0:
            entry = {Yielding(k): v for k, v in entry.items()}
        recipe.append(entry)
    return recipe


def run_threads(targets, stop, seconds=2.0):
    """Runs the targets in threads that switch every few microseconds, for `seconds`; then sets
    `stop` and waits for them."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    threads = [threading.Thread(target=target) for target in targets]
    try:
        for thread in threads:
            thread.start()
        time.sleep(seconds)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        sys.setswitchinterval(interval)


def test_threads_packing_and_unpacking_while_another_changes_the_recipes():
    """Several threads pack and unpack shared recipes while another thread changes those dicts
    and lists; the hostile keys switch threads in the middle of lookups. Every call returns a
    result or raises ValueError."""
    recipes = [shared_recipe(n) for n in range(3)]
    packet = bytes(range(64))
    stop = threading.Event()
    problems = []
    counts = {"packed": 0, "unpacked": 0, "refused": 0}

    class Hostile(str):
        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            mutate(1)
            return str.__eq__(self, other)

        __ne__ = str.__ne__

    rng_state = [12345]

    def random(n):
        rng_state[0] = (rng_state[0] * 1103515245 + 12345) % 2**31
        return rng_state[0] % n

    def mutate(times):
        for _ in range(times):
            recipe = recipes[random(len(recipes))]
            if not recipe:
                recipe.extend(shared_recipe(random(9)))
                continue
            entry = recipe[random(len(recipe))]
            what = random(8)
            if what == 0:
                entry.clear()
            elif what == 1:
                entry.update(shared_recipe(random(9))[random(6)])
            elif what == 2:
                entry["value"] = fresh(random(300))
            elif what == 3:
                entry["bits"] = fresh(random(40))
            elif what == 4:
                entry.pop("name", None)
            elif what == 5:
                entry[Hostile("offset_bits")] = fresh(random(64))
            elif what == 6:
                recipe.pop(random(len(recipe)))
            else:
                recipe.insert(random(len(recipe) + 1), dict(shared_recipe(random(9))[random(6)]))

    def worker(seed):
        try:
            n = seed
            while not stop.is_set():
                recipe = recipes[n % len(recipes)]
                n += 1
                try:
                    if n % 2:
                        assert isinstance(pack_parameters(recipe), bytes)
                        counts["packed"] += 1
                    else:
                        assert isinstance(unpack_parameters(packet, n % 8, recipe), dict)
                        counts["unpacked"] += 1
                except ValueError:
                    counts["refused"] += 1
        except BaseException as error:  # reported below, not lost in the thread
            problems.append(error)

    def mutator():
        # Bursts of changes, each followed by fresh recipes left alone for a moment, so that
        # calls both fail and succeed.
        try:
            while not stop.is_set():
                burst_end = time.monotonic() + 0.05
                while time.monotonic() < burst_end:
                    mutate(3)
                    time.sleep(0)
                for n, recipe in enumerate(recipes):
                    recipe[:] = shared_recipe(n)
                stop.wait(0.05)
        except BaseException as error:
            problems.append(error)

    run_threads([lambda k=k: worker(k) for k in range(4)] + [mutator], stop)
    assert problems == []
    assert counts["packed"] > 0 and counts["unpacked"] > 0 and counts["refused"] > 0


# -- recursion --------------------------------------------------------------------------------


REENTRIES = {
    "pack through a value's __index__": """
        class Again:
            def __index__(self):
                return bitloom.pack_parameters([item(value=Again())])[0]
        call = lambda: bitloom.pack_parameters([item(value=Again())])
    """,
    "unpack through a width's __index__": """
        class Again:
            def __index__(self):
                bitloom.unpack_parameters(b"\\0", 0, [item(bits=Again())])
                return 8
        call = lambda: bitloom.unpack_parameters(b"\\0", 0, [item(bits=Again())])
    """,
    "pack through the recipe's iteration": """
        class Again:
            def __getitem__(self, index):
                bitloom.pack_parameters(Again())
                raise IndexError
        call = lambda: bitloom.pack_parameters(Again())
    """,
}


@pytest.mark.parametrize("reentry", REENTRIES.values(), ids=list(REENTRIES))
def test_unbounded_recursion_ends_in_recursion_error(reentry):
    """Run in a child interpreter: a failure here is a crash, which must not take the test run
    with it."""
    script = textwrap.dedent("""
        import sys
        import bitloom
        sys.setrecursionlimit(50_000)

        def item(bits=8, value=1):
            return {"name": "x", "encoding": "unsigned", "bits": bits, "value": value,
                    "byte_order": "big", "reverse_bits": False}
    """) + textwrap.dedent(reentry) + textwrap.dedent("""
        for attempt in range(2):  # the second time finds the guard's state as the first left it
            try:
                call()
            except RecursionError:
                print("RecursionError")
    """)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "RecursionError\nRecursionError\n"), child.stderr[-2000:]
    assert bitloom.pack_parameters([item("x", value=1)]) == b"\x01"
