/*
 * SM4 on x86-64 through the processor's GF(2^8) instructions: the S-box is
 * an inversion in AES's field between two affine maps (sm4_affine.h),
 * computed either with AESENCLAST (whose SubBytes is that inversion and
 * AES's own affine map) and PSHUFB nibble tables held in registers, or with
 * GFNI's GF2P8AFFINEINVQB and GF2P8AFFINEQB. No memory is read at an address
 * that depends on the key or the data.
 *
 * Four paths, each built for its instruction sets through function
 * attributes and picked at run time:
 *   aesni        AES-NI and SSSE3, 128-bit vectors (8 blocks per batch)
 *   aesni_avx2   AES-NI and AVX2, 256-bit vectors (16 blocks)
 *   gfni_avx2    GFNI and AVX2, 256-bit vectors (16 blocks)
 *   gfni_avx512  GFNI and AVX-512 F/BW/VL, 512-bit vectors (32 blocks)
 * Single blocks (the chained modes) go through a round that keeps the words
 * in the inversion's input basis, so that each round is one inversion deep.
 */
#include "sm4_local.h"

#ifdef SM4_X86_64_PATHS

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include <openssl/crypto.h>

#include "sm4_affine.h"
#include "sm_bytes.h"

/* ---- what the processor and the operating system support ---- */

enum {
    CAP_SSSE3 = 1 << 0,
    CAP_AES = 1 << 1,
    CAP_AVX2 = 1 << 2, /* with AVX and the YMM state enabled */
    CAP_GFNI = 1 << 3,
    CAP_AVX512 = 1 << 4, /* F, BW and VL, with the ZMM state enabled */
};

static unsigned read_caps(void)
{
    unsigned a, b, c, d, caps = 0;
    unsigned long long xcr0 = 0;
    int avx;

    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    if (c & (1u << 9))
        caps |= CAP_SSSE3;
    if (c & (1u << 25))
        caps |= CAP_AES;
    if (c & (1u << 27)) { /* OSXSAVE: XGETBV is there */
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = ((unsigned long long)hi << 32) | lo;
    }
    avx = (c & (1u << 28)) && (xcr0 & 0x6) == 0x6;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return caps;
    if (avx && (b & (1u << 5)))
        caps |= CAP_AVX2;
    if (c & (1u << 8))
        caps |= CAP_GFNI;
    if (avx && (b & (1u << 16)) && (b & (1u << 30)) && (b & (1u << 31)) && (xcr0 & 0xe6) == 0xe6)
        caps |= CAP_AVX512;
    return caps;
}

/* asked only when the library is loaded and when the tests switch paths */
static int has(unsigned want)
{
    return (read_caps() & want) == want;
}

static int usable_aesni(void)
{
    return has(CAP_SSSE3 | CAP_AES);
}

static int usable_aesni_avx2(void)
{
    return has(CAP_SSSE3 | CAP_AES | CAP_AVX2);
}

static int usable_gfni_avx2(void)
{
    return has(CAP_SSSE3 | CAP_GFNI | CAP_AVX2);
}

static int usable_gfni_avx512(void)
{
    return has(CAP_SSSE3 | CAP_GFNI | CAP_AVX2 | CAP_AVX512);
}

/* ---- byte permutations within 32-bit words (PSHUFB masks) ---- */

static const uint8_t sm4_bswap32_mask[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
static const uint8_t sm4_rol8_mask[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
static const uint8_t sm4_rol16_mask[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
static const uint8_t sm4_rol24_mask[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
/* AES's inverse ShiftRows, so that AESENCLAST leaves every byte in place */
static const uint8_t sm4_isr_mask[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

#define TARGET_AESNI __attribute__((target("ssse3,aes")))
#define TARGET_AESNI_AVX2 __attribute__((target("avx2,aes")))
#define TARGET_GFNI_AVX2 __attribute__((target("avx2,gfni")))
#define TARGET_GFNI_AVX512 __attribute__((target("avx2,gfni,avx512f,avx512bw,avx512vl")))

/* ---- AES-NI, one word or one block at a time ---- */

#define LOAD128(p) _mm_loadu_si128((const __m128i *)(const void *)(p))

/* a nibble-table map on every byte of x */
TARGET_AESNI static inline __m128i nib128(__m128i x, int table)
{
    const __m128i m0f = _mm_set1_epi8(0x0f);
    __m128i lo = _mm_and_si128(x, m0f), hi = _mm_and_si128(_mm_srli_epi32(x, 4), m0f);

    return _mm_xor_si128(_mm_shuffle_epi8(LOAD128(SM4_NIB[table][0]), lo),
                         _mm_shuffle_epi8(LOAD128(SM4_NIB[table][1]), hi));
}

/* The S-box on the four bytes of x, copied into all four columns of AES's
 * state so that ShiftRows moves nothing. */
TARGET_AESNI static uint32_t sbox32_aesni(uint32_t x)
{
    __m128i w = nib128(_mm_set1_epi32((int)x), SM4_NIB_IN);

    w = _mm_aesenclast_si128(w, _mm_setzero_si128());
    return (uint32_t)_mm_cvtsi128_si32(nib128(w, SM4_NIB_OUT));
}

TARGET_AESNI static void key_aesni(const uint32_t mk[4], uint32_t rk[32])
{
    sm4_expand_key(mk, rk, sbox32_aesni);
}

#define SM1_NAME(f) f##_aesni
#define SM1_TARGET TARGET_AESNI
#define SM1_IN SM4_NIB_IN
#define SM1_Y SM4_NIB_Y
#define SM1_X SM4_NIB_X
#define SM1_MAP(v, t) nib128(v, t)
#define SM1_INV3(w, u0, u1, u3)                                  \
    do {                                                         \
        __m128i s_ = _mm_aesenclast_si128(w, _mm_setzero_si128()); \
        u0 = nib128(s_, SM4_NIB_U0);                             \
        u1 = nib128(s_, SM4_NIB_U1);                             \
        u3 = nib128(s_, SM4_NIB_U3);                             \
    } while (0)

#include "sm4_x86_64_block.h"

#undef SM1_NAME
#undef SM1_TARGET
#undef SM1_IN
#undef SM1_Y
#undef SM1_X
#undef SM1_MAP
#undef SM1_INV3

/* ---- GFNI, one word or one block at a time ---- */

TARGET_GFNI_AVX2 static uint32_t sbox32_gfni(uint32_t x)
{
    __m128i w = _mm_gf2p8affine_epi64_epi8(_mm_cvtsi32_si128((int)x), _mm_set1_epi64x((long long)SM4_GFNI_IN),
                                           SM4_GFNI_IN_C);

    w = _mm_gf2p8affineinv_epi64_epi8(w, _mm_set1_epi64x((long long)SM4_GFNI_OUT), SM4_GFNI_OUT_C);
    return (uint32_t)_mm_cvtsi128_si32(w);
}

TARGET_GFNI_AVX2 static void key_gfni(const uint32_t mk[4], uint32_t rk[32])
{
    sm4_expand_key(mk, rk, sbox32_gfni);
}

#define SM1_NAME(f) f##_gfni
#define SM1_TARGET TARGET_GFNI_AVX2
#define SM1_IN 1
#define SM1_Y 0
#define SM1_X 2
/* t: 0 IN without its constant, 1 IN with it, 2 IN's inverse */
#define SM1_MAP(v, t)                                                                                 \
    ((t) == 2 ? _mm_gf2p8affine_epi64_epi8(v, _mm_set1_epi64x((long long)SM4_GFNI_X), 0)              \
              : _mm_gf2p8affine_epi64_epi8(v, _mm_set1_epi64x((long long)SM4_GFNI_IN), (t) ? SM4_GFNI_IN_C : 0))
#define SM1_INV3(w, u0, u1, u3)                                                             \
    do {                                                                                    \
        u0 = _mm_gf2p8affineinv_epi64_epi8(w, _mm_set1_epi64x((long long)SM4_GFNI_U0), SM4_GFNI_U0_C); \
        u1 = _mm_gf2p8affineinv_epi64_epi8(w, _mm_set1_epi64x((long long)SM4_GFNI_U1), SM4_GFNI_U1_C); \
        u3 = _mm_gf2p8affineinv_epi64_epi8(w, _mm_set1_epi64x((long long)SM4_GFNI_U3), SM4_GFNI_U3_C); \
    } while (0)

#include "sm4_x86_64_block.h"

#undef SM1_NAME
#undef SM1_TARGET
#undef SM1_IN
#undef SM1_Y
#undef SM1_X
#undef SM1_MAP
#undef SM1_INV3

/* ---- many blocks: the kernel once per path ---- */

/* L on 32-bit lanes by byte shuffles and one rotation by 2:
 * L(s) = s ^ rol24(s) ^ rol2(s ^ rol8(s) ^ rol16(s)). */
#define LXOR_SHUFFLE(x, s)                                                                \
    do {                                                                                  \
        V t_ = V_XOR(V_XOR(s, V_SHUFFLE(s, V_CONST16(sm4_rol8_mask))),                    \
                     V_SHUFFLE(s, V_CONST16(sm4_rol16_mask)));                            \
        t_ = V_OR(V_SLLI32(t_, 2), V_SRLI32(t_, 30));                                     \
        return V_XOR(V_XOR(x, s), V_XOR(V_SHUFFLE(s, V_CONST16(sm4_rol24_mask)), t_));    \
    } while (0)

/* -- aesni -- */
#define SM4K_NAME(f) f##_aesni
#define SM4K_TARGET TARGET_AESNI
#define SM4K_LANES 1
#define V __m128i
#define V_LOAD(p) _mm_loadu_si128((const __m128i *)(const void *)(p))
#define V_STORE(p, v) _mm_storeu_si128((__m128i *)(void *)(p), v)
#define V_XOR _mm_xor_si128
#define V_OR _mm_or_si128
#define V_AND _mm_and_si128
#define V_SLLI32 _mm_slli_epi32
#define V_SRLI32 _mm_srli_epi32
#define V_SET1_32 _mm_set1_epi32
#define V_SET1_8 _mm_set1_epi8
#define V_CONST16(p) LOAD128(p)
#define V_SHUFFLE _mm_shuffle_epi8
#define V_UNPACKLO32 _mm_unpacklo_epi32
#define V_UNPACKHI32 _mm_unpackhi_epi32
#define V_UNPACKLO64 _mm_unpacklo_epi64
#define V_UNPACKHI64 _mm_unpackhi_epi64

/* a nibble-table map on every byte of x, for the vector width in use */
#define NIB(x, table)                                                                         \
    V_XOR(V_SHUFFLE(V_CONST16(SM4_NIB[table][0]), V_AND(x, V_SET1_8(0x0f))),                    \
          V_SHUFFLE(V_CONST16(SM4_NIB[table][1]), V_AND(V_SRLI32(x, 4), V_SET1_8(0x0f))))

TARGET_AESNI static inline __m128i sbox_aesni(__m128i x)
{
    __m128i w = V_SHUFFLE(NIB(x, SM4_NIB_IN), V_CONST16(sm4_isr_mask));

    w = _mm_aesenclast_si128(w, _mm_setzero_si128());
    return NIB(w, SM4_NIB_OUT);
}

TARGET_AESNI static inline __m128i lxor_aesni(__m128i x, __m128i s)
{
    LXOR_SHUFFLE(x, s);
}

#include "sm4_x86_64_kernel.h"

#undef SM4K_NAME
#undef SM4K_TARGET
#undef SM4K_LANES
#include "sm4_x86_64_undef.h"

/* -- 256-bit vectors: aesni_avx2 and gfni_avx2 -- */
#define SM4K_LANES 2
#define V __m256i
#define V_LOAD(p) _mm256_loadu_si256((const __m256i *)(const void *)(p))
#define V_STORE(p, v) _mm256_storeu_si256((__m256i *)(void *)(p), v)
#define V_XOR _mm256_xor_si256
#define V_OR _mm256_or_si256
#define V_AND _mm256_and_si256
#define V_SLLI32 _mm256_slli_epi32
#define V_SRLI32 _mm256_srli_epi32
#define V_SET1_32 _mm256_set1_epi32
#define V_SET1_8 _mm256_set1_epi8
#define V_CONST16(p) _mm256_broadcastsi128_si256(LOAD128(p))
#define V_SHUFFLE _mm256_shuffle_epi8
#define V_UNPACKLO32 _mm256_unpacklo_epi32
#define V_UNPACKHI32 _mm256_unpackhi_epi32
#define V_UNPACKLO64 _mm256_unpacklo_epi64
#define V_UNPACKHI64 _mm256_unpackhi_epi64

#define SM4K_NAME(f) f##_aesni_avx2
#define SM4K_TARGET TARGET_AESNI_AVX2

/* AESENCLAST on each 128-bit half */
TARGET_AESNI_AVX2 static inline __m256i sbox_aesni_avx2(__m256i x)
{
    __m256i w = V_SHUFFLE(NIB(x, SM4_NIB_IN), V_CONST16(sm4_isr_mask));
    __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(w), _mm_setzero_si128());
    __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(w, 1), _mm_setzero_si128());

    w = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    return NIB(w, SM4_NIB_OUT);
}

TARGET_AESNI_AVX2 static inline __m256i lxor_aesni_avx2(__m256i x, __m256i s)
{
    LXOR_SHUFFLE(x, s);
}

#include "sm4_x86_64_kernel.h"

#undef SM4K_NAME
#undef SM4K_TARGET
#define SM4K_NAME(f) f##_gfni_avx2
#define SM4K_TARGET TARGET_GFNI_AVX2

TARGET_GFNI_AVX2 static inline __m256i sbox_gfni_avx2(__m256i x)
{
    __m256i w = _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x((long long)SM4_GFNI_IN), SM4_GFNI_IN_C);

    return _mm256_gf2p8affineinv_epi64_epi8(w, _mm256_set1_epi64x((long long)SM4_GFNI_OUT), SM4_GFNI_OUT_C);
}

TARGET_GFNI_AVX2 static inline __m256i lxor_gfni_avx2(__m256i x, __m256i s)
{
    LXOR_SHUFFLE(x, s);
}

#include "sm4_x86_64_kernel.h"

#undef SM4K_NAME
#undef SM4K_TARGET
#undef SM4K_LANES
#include "sm4_x86_64_undef.h"

/* -- gfni_avx512 -- */
#define SM4K_NAME(f) f##_gfni_avx512
#define SM4K_TARGET TARGET_GFNI_AVX512
#define SM4K_LANES 4
#define V __m512i
#define V_LOAD(p) _mm512_loadu_si512((const void *)(p))
#define V_STORE(p, v) _mm512_storeu_si512((void *)(p), v)
#define V_XOR _mm512_xor_si512
#define V_SET1_32 _mm512_set1_epi32
#define V_CONST16(p) _mm512_broadcast_i32x4(LOAD128(p))
#define V_SHUFFLE _mm512_shuffle_epi8
#define V_UNPACKLO32 _mm512_unpacklo_epi32
#define V_UNPACKHI32 _mm512_unpackhi_epi32
#define V_UNPACKLO64 _mm512_unpacklo_epi64
#define V_UNPACKHI64 _mm512_unpackhi_epi64

TARGET_GFNI_AVX512 static inline __m512i sbox_gfni_avx512(__m512i x)
{
    __m512i w = _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64((long long)SM4_GFNI_IN), SM4_GFNI_IN_C);

    return _mm512_gf2p8affineinv_epi64_epi8(w, _mm512_set1_epi64((long long)SM4_GFNI_OUT), SM4_GFNI_OUT_C);
}

/* rotations and three-way exclusive-ors of AVX-512 */
TARGET_GFNI_AVX512 static inline __m512i lxor_gfni_avx512(__m512i x, __m512i s)
{
    __m512i a = _mm512_ternarylogic_epi32(x, s, _mm512_rol_epi32(s, 2), 0x96);
    __m512i b = _mm512_ternarylogic_epi32(_mm512_rol_epi32(s, 10), _mm512_rol_epi32(s, 18), _mm512_rol_epi32(s, 24),
                                          0x96);

    return _mm512_xor_si512(a, b);
}

#include "sm4_x86_64_kernel.h"

const SM4_PATH sm4_path_aesni = {"aesni", usable_aesni, key_aesni, block_aesni, chain_aesni, blocks_aesni};
const SM4_PATH sm4_path_aesni_avx2 = {"aesni_avx2", usable_aesni_avx2, key_aesni, block_aesni, chain_aesni,
                                      blocks_aesni_avx2};
const SM4_PATH sm4_path_gfni_avx2 = {"gfni_avx2", usable_gfni_avx2, key_gfni, block_gfni, chain_gfni,
                                     blocks_gfni_avx2};
const SM4_PATH sm4_path_gfni_avx512 = {"gfni_avx512", usable_gfni_avx512, key_gfni, block_gfni, chain_gfni,
                                       blocks_gfni_avx512};

#endif /* SM4_X86_64_PATHS */
