// Which implementation object of kernels.hpp runs: the widest whose instruction sets the CPU
// has, chosen once when the module loads. The requirements of every object are stated here
// and nowhere else.
//
// BITLOOM_BASELINE in the environment (any non-empty value) keeps the codecs to baseline
// x86-64 (SSE2); BITLOOM_KERNELS=sse2|ssse3|avx2 uses at most the named set (never more than
// the CPU has; an unknown name is ignored). Both serve to test the routines that other CPUs
// get; results and failures are the same whichever runs.
#include "codec/text/kernels.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "codec/text/plain_kernels.hpp"
#include "codec/text/x86/x86.hpp"

namespace bitloom::codec {
namespace {

using text::u8;
using text::u16;
using text::u32;

// The instruction sets beyond the baseline that a CPU may report.
enum Feature : unsigned {
    kSsse3 = 1u << 0,
    kAvx2 = 1u << 1,
    kPopcnt = 1u << 2,
};

struct FeatureName {
    std::string_view name;
    unsigned feature;
};

constexpr FeatureName kFeatureNames[] = {
    {"ssse3", kSsse3}, {"avx2", kAvx2}, {"popcnt", kPopcnt},
};

// The objects, widest first, with what each needs of the CPU. The AVX2 object needs SSSE3 as
// well: its UTF-16 decoder hands the rest of its input to SSSE3's, and a CPU may report AVX2
// without SSSE3 (virtual CPU models with masked flags do).
struct Implementation {
    const TextKernels* kernels;
    unsigned needs;
};

#if BITLOOM_X86
constexpr Implementation kImplementations[] = {
    {&text::avx2::kKernels, kSsse3 | kAvx2 | kPopcnt},
    {&text::ssse3::kKernels, kSsse3},
    {&text::sse2::kKernels, 0},
};

unsigned detected_features() noexcept {
    __builtin_cpu_init();
    unsigned features = 0;
    if (__builtin_cpu_supports("ssse3")) features |= kSsse3;
    if (__builtin_cpu_supports("avx2")) features |= kAvx2;
    if (__builtin_cpu_supports("popcnt")) features |= kPopcnt;
    return features;
}
#else
// Elsewhere the scalar code does everything (the compiler vectorises what it can).
constinit const TextKernels kPortable = {
    .name = "portable",
    .utf8_blocks = false,
    .utf8_from_u16 = text::plain::no_utf8_blocks<u16>,
    .utf8_from_u32 = text::plain::no_utf8_blocks<u32>,
    .count_astral = [](const u32*, std::size_t, bool, std::size_t&, u32&) noexcept
        -> std::size_t { return 0; },
    .utf16_from_u32 = {text::plain::no_blocks<u32, u8>, text::plain::no_blocks<u32, u8>},
    .utf32_from_u32 = {[](const u32*, std::size_t, u8*, u32&) noexcept -> std::size_t {
                           return 0;
                       },
                       [](const u32*, std::size_t, u8*, u32&) noexcept -> std::size_t {
                           return 0;
                       }},
    .scan_utf8 = text::plain::no_utf8_scan,
    .utf8_to_u8 = text::plain::no_blocks<u8, u8>,
    .utf8_to_u16 = text::plain::no_blocks<u8, u16>,
    .utf8_to_u32 = text::plain::no_blocks<u8, u32>,
    .utf16_pairs = {text::plain::utf16_pairs<false>, text::plain::utf16_pairs<true>},
    .utf16_to_u32 = {text::plain::no_blocks<u8, u32>, text::plain::no_blocks<u8, u32>},
    .utf32_scan = [](const u8*, std::size_t, u32, u32, u32&, u32&) noexcept -> std::size_t {
        return 0;
    },
    .utf32_swapped_to_u32 = [](const u8*, std::size_t, u32*) noexcept -> std::size_t {
        return 0;
    },
};

constexpr Implementation kImplementations[] = {{&kPortable, 0}};

unsigned detected_features() noexcept { return 0; }
#endif

// The widest object whose requirements are all among `features`.
const TextKernels* widest(unsigned features) noexcept {
    for (const Implementation& implementation : kImplementations) {
        if ((implementation.needs & ~features) == 0) return implementation.kernels;
    }
    return std::end(kImplementations)[-1].kernels;
}

// What the environment leaves of the CPU's features.
unsigned allowed_features(unsigned features) noexcept {
    const char* baseline = std::getenv("BITLOOM_BASELINE");
    if (baseline != nullptr && *baseline != '\0') return 0;
    const char* named = std::getenv("BITLOOM_KERNELS");
    if (named == nullptr) return features;
    for (const Implementation& implementation : kImplementations) {
        if (std::strcmp(named, implementation.kernels->name) == 0) {
            return features & implementation.needs;
        }
    }
    return features;
}

const TextKernels* const kAtLoad = widest(allowed_features(detected_features()));

// Baseline until the choice above is stored, so that any use before it is still correct. The
// tests switch it between conversions; an atomic keeps that sound from any thread.
constinit std::atomic<const TextKernels*> active{std::end(kImplementations)[-1].kernels};
[[maybe_unused]] const bool kStored = (active.store(kAtLoad, std::memory_order_relaxed), true);

}  // namespace

const TextKernels& text_kernels() noexcept {
    return *active.load(std::memory_order_relaxed);
}

}  // namespace bitloom::codec

// For the tests alone: makes the text codecs of this module behave as on a CPU that reports
// just the instruction sets named in `cpu` (comma-separated among "ssse3", "avx2" and
// "popcnt"; never more than this CPU has), or as chosen at load when `cpu` is null. Returns
// the name of the object then used, or null (changing nothing) for an unknown name. Exported
// from each extension module's shared object, which links its own copy of the codecs, and not
// a Python attribute: the tests reach it through ctypes.
extern "C" [[gnu::visibility("default")]] const char* bitloom_set_text_kernels(const char* cpu) {
    using namespace bitloom::codec;
    const TextKernels* kernels = kAtLoad;
    if (cpu != nullptr) {
        unsigned features = 0;
        for (std::string_view rest = cpu; !rest.empty();) {
            const std::size_t comma = rest.find(',');
            const std::string_view name = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (name.empty()) continue;
            unsigned feature = 0;
            for (const FeatureName& known : kFeatureNames) {
                if (known.name == name) feature = known.feature;
            }
            if (feature == 0) return nullptr;
            features |= feature;
        }
        kernels = widest(features & detected_features());
    }
    active.store(kernels, std::memory_order_relaxed);
    return kernels->name;
}
