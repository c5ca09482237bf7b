/*
 * SM4 one block at a time, for single blocks and the chained modes; included
 * by sm4_x86_64.c once for AES-NI and once for GFNI, after it has defined:
 *   SM1_NAME(f)     the instruction set's name for f
 *   SM1_TARGET      the instruction sets the functions are built for
 *   SM1_MAP(v, t)   the byte map t on every byte of v: SM1_IN (IN with its
 *                   constant), SM1_Y (IN without it), SM1_X (IN's inverse)
 *   SM1_INV3(w, u0, u1, u3)  the maps U0, U1, U3 of the inversion of w
 *
 * The words are kept as Y = IN(X), byte by byte, each word in all four
 * 32-bit lanes of a vector (AESENCLAST's ShiftRows then moves nothing). With
 * w a round's inversion input and q = Y2 ^ Y3 ^ IN(rk') (rk' the next round
 * key, IN with its constant), the round is
 *   p = q ^ Y0, w' = p ^ U0(w) ^ rol8(U1(w)) ^ rol16(U1(w)) ^ rol24(U3(w)),
 *   Y4 = w' ^ q,
 * so that only the inversion, one byte shuffle and two exclusive-ors lie
 * between one round's w and the next one's (see sm4_affine.h for the maps).
 */

#define SM1_CONSTANTS                                                                                         \
    const __m128i r8 = LOAD128(sm4_rol8_mask), r16 = LOAD128(sm4_rol16_mask), r24 = LOAD128(sm4_rol24_mask); \
    const __m128i bswap = LOAD128(sm4_bswap32_mask)

/* keeps the compiler from moving other exclusive-ors into the chain */
#define SM1_OPAQUE(v) __asm__("" : "+x"(v))

#define SM1_KEY(i) _mm_set1_epi32((int)kin[(i) ^ rev])

#define SM1_ROUND(a, c, d, i)                                                                  \
    do {                                                                                       \
        __m128i q_ = _mm_xor_si128(_mm_xor_si128(c, d), SM1_KEY(((i) + 1) & 31));              \
        __m128i p_ = _mm_xor_si128(q_, a);                                                     \
        __m128i u0_, u1_, u3_;                                                                 \
        SM1_INV3(w, u0_, u1_, u3_);                                                            \
        SM1_OPAQUE(p_);                                                                            \
        p_ = _mm_xor_si128(_mm_xor_si128(p_, u0_), _mm_shuffle_epi8(u3_, r24));                  \
        SM1_OPAQUE(p_);                                                                            \
        w = _mm_xor_si128(p_, _mm_xor_si128(_mm_shuffle_epi8(u1_, r8), _mm_shuffle_epi8(u1_, r16))); \
        a = _mm_xor_si128(w, q_);                                                              \
    } while (0)

/* 32 rounds on Y0..Y3 in y0..y3; leaves Y32..Y35 in them. */
#define SM1_ROUNDS(y0, y1, y2, y3)                                                     \
    do {                                                                               \
        __m128i w = _mm_xor_si128(_mm_xor_si128(y1, y2), _mm_xor_si128(y3, SM1_KEY(0))); \
        unsigned i_;                                                                   \
        for (i_ = 0; i_ < 32; i_ += 4) {                                               \
            SM1_ROUND(y0, y2, y3, i_);                                                 \
            SM1_ROUND(y1, y3, y0, i_ + 1);                                             \
            SM1_ROUND(y2, y0, y1, i_ + 2);                                             \
            SM1_ROUND(y3, y1, y2, i_ + 3);                                             \
        }                                                                              \
    } while (0)

/* a block's four big-endian words, mapped by t, each into all lanes of y0..y3 */
#define SM1_ENTER(y0, y1, y2, y3, v, t)                 \
    do {                                                \
        __m128i e_ = SM1_MAP(_mm_shuffle_epi8(v, bswap), t); \
        y0 = _mm_shuffle_epi32(e_, 0x00);               \
        y1 = _mm_shuffle_epi32(e_, 0x55);               \
        y2 = _mm_shuffle_epi32(e_, 0xaa);               \
        y3 = _mm_shuffle_epi32(e_, 0xff);               \
    } while (0)

/* the block whose words are X(y0) .. X(y3) */
#define SM1_LEAVE(y0, y1, y2, y3)                                                              \
    _mm_shuffle_epi8(SM1_MAP(_mm_unpacklo_epi64(_mm_unpacklo_epi32(y0, y1), _mm_unpacklo_epi32(y2, y3)), \
                             SM1_X),                                                           \
                     bswap)

/* the round keys mapped by IN with its constant */
SM1_TARGET static void SM1_NAME(keys)(const uint32_t *rk, uint32_t kin[32])
{
    unsigned i;

    for (i = 0; i < 32; i += 4)
        _mm_storeu_si128((__m128i *)(void *)(kin + i), SM1_MAP(LOAD128(rk + i), SM1_IN));
}

SM1_TARGET static void SM1_NAME(block)(const unsigned char *in, unsigned char *out, const uint32_t *rk,
                                       unsigned rev)
{
    SM1_CONSTANTS;
    uint32_t kin[32];
    __m128i y0, y1, y2, y3;

    SM1_NAME(keys)(rk, kin);
    SM1_ENTER(y0, y1, y2, y3, LOAD128(in), SM1_Y);
    SM1_ROUNDS(y0, y1, y2, y3);
    _mm_storeu_si128((__m128i *)(void *)out, SM1_LEAVE(y3, y2, y1, y0));
    OPENSSL_cleanse(kin, sizeof(kin));
}

/*
 * n blocks of a chained mode, encrypting, the IV carried from block to block
 * in the Y form; in and out may be the same buffer. CBC and CFB add the
 * plaintext in that form too (IN is linear), so that a block's output words
 * go into the next block's rounds without leaving the registers.
 */
SM1_TARGET static void SM1_NAME(chain)(const unsigned char *in, unsigned char *out, size_t n, const uint32_t *rk,
                                       unsigned char iv[16], int mode)
{
    SM1_CONSTANTS;
    const unsigned rev = SM4_REV_ENCRYPT;
    uint32_t kin[32];
    __m128i y0, y1, y2, y3, t;
    __m128i p0 = _mm_setzero_si128(), p1 = p0, p2 = p0, p3 = p0;

    SM1_NAME(keys)(rk, kin);
    SM1_ENTER(y0, y1, y2, y3, LOAD128(iv), SM1_Y);
    for (; n > 0; n--, in += 16, out += 16) {
        __m128i pt = LOAD128(in), ct;

        if (mode != SM4_CHAIN_OFB)
            SM1_ENTER(p0, p1, p2, p3, pt, SM1_Y);
        if (mode == SM4_CHAIN_CBC) {
            y0 = _mm_xor_si128(y0, p0);
            y1 = _mm_xor_si128(y1, p1);
            y2 = _mm_xor_si128(y2, p2);
            y3 = _mm_xor_si128(y3, p3);
        }
        SM1_ROUNDS(y0, y1, y2, y3);
        /* the output words are Y35, Y34, Y33, Y32 */
        t = y0, y0 = y3, y3 = t;
        t = y1, y1 = y2, y2 = t;
        if (mode == SM4_CHAIN_CFB) {
            y0 = _mm_xor_si128(y0, p0);
            y1 = _mm_xor_si128(y1, p1);
            y2 = _mm_xor_si128(y2, p2);
            y3 = _mm_xor_si128(y3, p3);
        }
        ct = SM1_LEAVE(y0, y1, y2, y3);
        if (mode == SM4_CHAIN_OFB)
            ct = _mm_xor_si128(ct, pt);
        _mm_storeu_si128((__m128i *)(void *)out, ct);
    }
    _mm_storeu_si128((__m128i *)(void *)iv, SM1_LEAVE(y0, y1, y2, y3));
    OPENSSL_cleanse(kin, sizeof(kin));
}

#undef SM1_CONSTANTS
#undef SM1_OPAQUE
#undef SM1_KEY
#undef SM1_ROUND
#undef SM1_ROUNDS
#undef SM1_ENTER
#undef SM1_LEAVE
