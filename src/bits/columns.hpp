// Column loops: a field program run over many records at once, each field into an array of its
// own (a column). No Python here: the columns are plain memory the caller provides (NumPy arrays
// seen through the buffer protocol), so the loops run without the interpreter lock.
//
// Records are read in blocks of about kBlockBytes and field by field within a block, so that
// the block's bytes stay in the first-level cache while every field is taken out of it. A record whose bits are no
// value of a field's codec (a BCD digit above 9, ill-formed UTF-8) stops the loop; the failure
// names the first such record and, within it, the first such field in field order, which is
// where a loop of single-record unpacks would have stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bits/program.hpp"

namespace bitloom::bits {

inline constexpr std::uint64_t kBlockBytes = 16 * 1024;
inline constexpr std::uint64_t kMinBlockRecords = 64;  // records far wider than a block

// The element type of a field's column. Floats of 16 and 32 bits are stored as their bit
// patterns, so NaN payloads come through unchanged.
enum class Element : std::uint8_t {
    U8, U16, U32, U64,
    I8, I16, I32, I64,
    F16, F32, F64,
    Bytes,  // a row of Field::bytes bytes per record (a 2-D uint8 array)
    Text,   // one text per record, kept by a TextStore
};

// The column type of a field: integers in the narrowest type that holds the codec's range,
// IEEE 754 floats in their own width, BCD in 64 bits, the other floats in double.
Element column_element(const Field& f) noexcept;

// The NumPy type code of an element ("u2", "f4", ...); "u1" for Bytes, "T" for Text.
const char* element_dtype(Element e) noexcept;

// Bytes per element (per byte of a row for Bytes; 0 for Text, which a TextStore keeps).
std::uint32_t element_size(Element e) noexcept;

// The elements in one row of the field's column: Field::bytes for Bytes, 1 for the others.
std::uint64_t row_elements(const Field& f, Element e) noexcept;

// Where a text column's values live (NumPy's StringDType, kept by the Python side): the loops
// hand each record's text over in UTF-8 and take it back the same way. Called without the
// interpreter lock.
class TextStore {
public:
    // Keeps `size` bytes of UTF-8 as record i's text; false when memory ran out.
    virtual bool store(std::uint64_t i, const std::uint8_t* utf8, std::size_t size) noexcept = 0;
    // Record i's text in UTF-8, valid until the next call; false for a missing value.
    virtual bool load(std::uint64_t i, const std::uint8_t*& utf8, std::size_t& size) noexcept = 0;

protected:
    ~TextStore() = default;
};

// Equally spaced records in one buffer.
struct Records {
    const std::uint8_t* first = nullptr;  // the first record
    std::uint64_t readable = 0;           // bytes readable from `first` on
    std::uint64_t stride = 0;             // bytes from one record to the next
    std::uint64_t count = 0;

    // Record i, and the bytes readable from its first byte on.
    [[nodiscard]] const std::uint8_t* at(std::uint64_t i) const noexcept { return first + i * stride; }
    [[nodiscard]] std::uint64_t avail(std::uint64_t i) const noexcept { return readable - i * stride; }
    // Bytes a record spans, to size the blocks the loops walk.
    [[nodiscard]] std::uint64_t span() const noexcept { return stride; }
};

// Records at given byte offsets in one buffer, in any order (the packets of one type in a
// stream, read where they lie). The caller checks that each lies whole in the buffer:
// offsets[i] + record_bytes <= size.
struct RecordsAt {
    const std::uint8_t* base = nullptr;
    std::uint64_t size = 0;                  // bytes of the buffer
    const std::uint64_t* offsets = nullptr;  // `count` byte offsets into it
    std::uint64_t count = 0;
    std::uint64_t record_bytes = 0;          // the layout's size
    // The row of the columns that offsets[0] fills: a block of a stream's packets lands in the
    // rows after those of the blocks before it.
    std::uint64_t first_row = 0;

    [[nodiscard]] const std::uint8_t* at(std::uint64_t i) const noexcept { return base + offsets[i - first_row]; }
    [[nodiscard]] std::uint64_t avail(std::uint64_t i) const noexcept { return size - offsets[i - first_row]; }
    [[nodiscard]] std::uint64_t span() const noexcept { return record_bytes; }
};

// One column to fill (unpacking) or to read (packing): `count` rows of row_elements, or for
// Text the store that keeps them.
struct Column {
    const Field* field = nullptr;
    Element element = Element::U8;
    void* data = nullptr;
    TextStore* text = nullptr;
};

// Where a loop stopped: the record and the index (into the span of columns) of the field that
// failed, or record == count when every record succeeded.
struct Stop {
    std::uint64_t record = 0;
    std::size_t column = 0;
};

// Fills every column from the records. Needs no interpreter lock. Throws nothing but
// std::bad_alloc (a codec error's message being built, or a TextStore out of memory).
Stop unpack_columns(const Records& records, std::span<const Column> columns);
// The same loops over records at given offsets.
Stop unpack_columns(const RecordsAt& records, std::span<const Column> columns);
// Fills rows first_row to first_row + count - 1 of every column from the records at given
// offsets, which are few enough to stay in the cache while every field is taken out of them
// (no blocks of their own). The stop's record is a row.
Stop unpack_rows(const RecordsAt& records, std::span<const Column> columns);

// Writes every column into `count` records of `stride` bytes at `out` (zeroed by the caller;
// stride at least the layout's size). Numeric columns may be of any element type from U8 to
// F64, whatever the field's codec: integers are checked by the codec as Layout.pack checks
// them, floats of the field's own format are copied bit for bit. Binary fields take Bytes rows
// of Field::bytes; text fields take Text from a TextStore, encoded in the field's form. Stops
// at the first record whose value the codec refuses (or whose text is missing).
Stop pack_columns(std::uint8_t* out, std::uint64_t stride, std::uint64_t count,
                  std::span<const Column> columns);

}  // namespace bitloom::bits
